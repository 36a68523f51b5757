// The run loop: at most J runs at once, each in a slot, started through the
// loop's context; one poll waits for their output, their ends (SIGCHLD),
// their deadlines and an interrupt.
#include "runs.h"

#include "captured_text.h"
#include "child_process.h"
#include "context.h"
#include "discovery.h"
#include "event_log.h"
#include "file_descriptor.h"
#include "foreign_program.h"
#include "guest.h"
#include "identity.h"
#include "judge.h"
#include "lost_process.h"
#include "process_status.h"
#include "result.h"
#include "run_bounds.h"
#include "run_record.h"
#include "settings.h"
#include "stuck_exec.h"
#include "tally.h"

#include "argument_vector.h"
#include "clock.h"
#include "io.h"
#include "signals.h"
#include "spawn.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace runner {
namespace {

using base::clock;
using std::chrono::milliseconds;

constexpr milliseconds progress_interval(100);
// More at once than this gains nothing and only costs descriptors.
constexpr long max_jobs = 256;
// A run's pipes are watched only once it has run this long. Until then
// its output waits in the pipes, which hold 64 KiB each, and the runner
// sleeps until the run ends: a check that writes one line and exits costs
// the runner one wake-up instead of three. A run that writes more than the
// pipes hold waits at most this long before it is read.
constexpr milliseconds unwatched(20);

// How far the runner has come in stopping a run: its group told to end
// (SIGTERM), then killed (SIGKILL); from then on the run's end is awaited
// for end_bound at the most.
enum class stop_step { none, terminated, killed };

struct slot {
  started_run handles;
  // The next step's time: the run's timeout, then the grace's end, then
  // the end of the wait for its end.
  base::deadline ends_by;
  clock::time_point started;
  clock::time_point watch_from; // when its pipes are first polled
  bool watched = false;         // its pipes are in this poll's list
  stop_step step = stop_step::none;
  clock::time_point killed_at;
  // Opened at the start where the run is the launcher itself, else at the
  // kill: what the kernel says of the process, should its end never come.
  base::file_descriptor pidfd;
  // When both outputs had ended, where the run is the launcher itself.
  std::optional<clock::time_point> outputs_ended;
  bool looked_in_new_image = false;
  // An exec that /proc showed stuck, unchanged since when; and when to
  // look again.
  std::optional<stuck_exec> stuck;
  clock::time_point stuck_since;
  clock::time_point next_stuck_look;
  run_record run;

  [[nodiscard]] bool busy() const { return handles.process.running(); }
};

// The seconds from one moment to another, whole ones.
long whole_seconds(clock::duration span) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::seconds>(span).count());
}

// A signal to the run's process group, when it leads one, else to it. The
// leader is unreaped while this is called: no other group has its number.
void signal_run(const slot &place, int number) {
  if (place.handles.leads_group) {
    (void)::kill(-place.handles.process.pid(), number);
  } else {
    (void)place.handles.process.signal(number);
  }
}

// The next step in stopping a run: SIGTERM to a group, which gets the
// grace to end; SIGKILL to anything else, or to a group whose grace is
// over. Once killed, its end is awaited for end_bound.
void stop_run(slot &place, clock::time_point now, context &way) {
  if (place.step == stop_step::none && place.handles.leads_group) {
    way.stopping();
    signal_run(place, SIGTERM);
    place.run.group_terminated = true;
    place.step = stop_step::terminated;
    place.ends_by = base::deadline(now + wrapper_grace);
    return;
  }
  if (!place.pidfd) {
    base::result<base::file_descriptor> pidfd =
        open_pidfd(place.handles.process.pid());
    if (pidfd) {
      place.pidfd = std::move(*pidfd);
    }
  }
  signal_run(place, SIGKILL);
  place.run.group_killed = place.handles.leads_group;
  place.step = stop_step::killed;
  place.killed_at = now;
  place.ends_by = base::deadline(now + end_bound);
}

void count_run(program_tally &tally, const run_record &run) {
  const std::size_t which = index_of(judge(run));
  ++tally.counts[which];
  ++tally.runs_done;
  tally.verdicts_on_stdout += run.verdict_stream == "stdout" ? 1 : 0;
  if (which != index_of(run_class::ok) && !tally.first[which]) {
    tally.first[which] = run;
  }
}

// A run that never ran: the start or its exec failed with error.
// pid: the child whose exec failed; 0 when no process was made.
void count_not_started(program_tally &tally, int error, pid_t pid = 0) {
  run_record failed;
  failed.pid = pid;
  failed.exec_error = error;
  count_run(tally, failed);
}

// The first run of a pair that fails in the context's own set-up, not for
// want of resources, shows that this machine refuses the context.
void refuse_or_count(program_tally &tally, const base::error &failure) {
  if (tally.runs_done == 0) {
    tally.skip_reason = (tally.context.empty() ? "plain" : tally.context) +
                        " is refused here: " + failure.describe();
  } else {
    count_not_started(tally, failure.number);
  }
}

// A run whose exec failed is counted as one that never ran, or, when the
// first run of a program finds it is for another architecture, makes the
// program a skip.
void count_ended_run(program_tally &tally, const run_record &run,
                     const std::optional<base::error> &start_failure) {
  if (!start_failure) {
    count_run(tally, run);
  } else if (!base::is_exec_failure(*start_failure)) {
    refuse_or_count(tally, *start_failure);
  } else if (start_failure->number == ENOEXEC && tally.runs_done == 0) {
    tally.skip_reason = exec_format_refusal(tally.path);
  } else {
    count_not_started(tally, start_failure->number, run.pid);
  }
}

// What /proc shows of a process that is about to be killed; nothing when
// it cannot be read.
process_status status_of(pid_t pid) {
  const base::result<std::string> text =
      base::read_file("/proc/" + std::to_string(pid) + "/status");
  return text ? process_status_of(*text) : process_status{};
}

// Whether the kernel says, through the pidfd, that the process has ended.
bool pidfd_readable(const base::file_descriptor &pidfd) {
  pollfd ready{pidfd.get(), POLLIN, 0};
  return ::poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN) != 0;
}

// Whether waitid has an end to report for the child, asked without
// reaping it.
bool end_waiting(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info,
                  WEXITED | WNOHANG | WNOWAIT | __WALL) == 0 &&
         info.si_pid == pid;
}

// What the exec broke of the process's identity makes the run unexpected,
// beside whatever the context saw.
void add_identity_findings(run_record &run) {
  identity_findings found = judge_identity(run.identity, run.pid);
  for (std::string &problem : found.problems) {
    run.problem += (run.problem.empty() ? "" : "; ") + problem;
  }
  run.facts.insert(run.facts.end(), found.facts.begin(), found.facts.end());
  run.seen.insert(run.seen.end(), found.seen.begin(), found.seen.end());
}

// Reads what the pipe holds now; closes it at its end.
void drain(base::file_descriptor &fd, captured_text &text) {
  if (fd && !base::read_available(fd.get(), [&text](std::string_view bytes) {
        text.keep(bytes);
      })) {
    fd.reset();
  }
}

class program_runs {
public:
  program_runs(run_loop &loop, const settings &chosen, context &way,
               program_tally &tally)
      : loop_(loop), way_(way), tally_(tally),
        started_path_(tally.launcher.empty() ? tally.path : tally.launcher),
        argv_(tally.launcher.empty()
                  ? base::argument_vector{tally.path}
                  : base::argument_vector{tally.launcher, tally.scenario,
                                          tally.path}),
        timeout_(std::chrono::seconds(chosen.timeout_seconds)),
        slots_(static_cast<std::size_t>(std::min(chosen.jobs, max_jobs))),
        at_once_(slots_.size()), runs_asked_(chosen.runs),
        to_start_(chosen.runs) {
    fds_.reserve(1 + 2 * slots_.size());
  }
  program_runs(const program_runs &) = delete;
  program_runs &operator=(const program_runs &) = delete;
  program_runs(program_runs &&) = delete;
  program_runs &operator=(program_runs &&) = delete;
  ~program_runs() { abandon(); }

  // Fills free slots while runs are left to start, at most at_once_ going;
  // returns whether any run is going. False in fault: not even one run
  // could start for want of the runner's own resources.
  bool start_runs(bool &fault);
  // Waits for output, ended runs, a deadline or a signal.
  bool wait_for_events(bool show_progress);
  [[nodiscard]] bool runs_left() const { return to_start_ > 0; }

private:
  bool start_run(slot &place);
  void runner_fault(const base::error &failure);
  void take_signals();
  void reap_children(bool counted = true);
  void reap_each_run(bool counted);
  void reap_run(slot &place, bool counted);
  void end_run(slot &place, int status);
  slot *ended_run(pid_t pid, int status);
  void kill_overdue(bool counted = true);
  bool exec_stuck(slot &place, clock::time_point now);
  void beat_heart();
  void lose(slot &place, const std::string &why);
  void lose_at_output_end(slot &place);
  void look_in_new_image(slot &place);
  void look_at_end(slot &place);
  void note_outputs(slot &place, clock::time_point now);
  void leave_to_kernel(slot &place);
  void abandon();
  [[nodiscard]] std::size_t busy_count() const;
  [[nodiscard]] int next_timeout(bool show_progress) const;

  run_loop &loop_;
  context &way_;
  program_tally &tally_;
  std::string started_path_; // the program, or its scenario launcher
  base::argument_vector argv_;
  clock::duration timeout_;
  std::vector<pollfd> fds_;
  std::vector<slot> slots_;
  std::size_t at_once_; // lowered when the runner's resources run short
  long runs_asked_;
  long to_start_;
  long started_ = 0; // runs started, each counted once
  // The program's file, as /proc/PID/exe names the new image that runs it
  // natively.
  std::optional<std::string> program_file_ = resolved_path(tally_.path);
  clock::time_point next_beat_ = clock::now() + heartbeat_interval;
};

// The verdict line has come while the process is unreaped: the new image
// runs, or has just ended. Whatever thread /proc lists beside it now lives
// on in the new image.
void program_runs::look_in_new_image(slot &place) {
  place.looked_in_new_image = true;
  identity_looks &looks = place.run.identity;
  looks.in_new_image = read_identity(place.run.pid);
  // Where the new image is not the program's own file, an emulator that
  // binfmt_misc started runs it, with threads of its own beside it.
  if (program_file_ && image_of(place.run.pid) == program_file_) {
    looks.other_threads = other_live_threads(place.run.pid);
  }
}

// The run has ended and is not reaped yet: its zombie still shows what the
// exec left of it, and its end must have reached the pidfd too.
void program_runs::look_at_end(slot &place) {
  identity_looks &looks = place.run.identity;
  looks.at_end = read_identity(place.run.pid);
  if (place.pidfd) {
    looks.pidfd_refusal = pidfd_refusal(place.pidfd);
    looks.pidfd_ended = pidfd_readable(place.pidfd);
  }
}

// Where the run is the launcher itself: a verdict line, whole, on its
// standard error comes from the new image, and the end of both outputs is
// the end of its last thread.
void program_runs::note_outputs(slot &place, clock::time_point now) {
  if (!place.handles.is_launcher) {
    return;
  }
  const std::string_view err = place.run.err.text();
  if (!place.looked_in_new_image && is_verdict_line(err) &&
      err.find('\n') != std::string_view::npos) {
    look_in_new_image(place);
  }
  if (!place.outputs_ended && !place.handles.out && !place.handles.err) {
    place.outputs_ended = now;
  }
}

// A run that failed for want of the runner's own resources is not the
// program's: it is started again once a run in flight has ended, with
// fewer at once from then on.
void program_runs::runner_fault(const base::error &failure) {
  ++to_start_;
  at_once_ = busy_count();
  if (at_once_ == 0) {
    loop_.runner_fault = failure;
  }
}

// False when the run could not start for want of resources.
bool program_runs::start_run(slot &place) {
  place.run = run_record{};
  // The program's own launcher makes its exec worker within the tick of
  // its start: in a guest the first run of each pair is held before its
  // exec, so that a lost start time shows there too (a kernel that loses
  // it loses it at every exec). The scenario launcher holds its exec
  // worker itself.
  const bool held = loop_.guest && tally_.launcher.empty() && started_ == 0;
  ++started_;
  base::result<started_run> started =
      way_.start({started_path_.c_str(), argv_.data(), loop_.null_input,
                  tally_.scenario, held});
  --to_start_;
  if (!started) {
    if (is_resource_error(started.failure().number)) {
      runner_fault(started.failure());
      return false;
    }
    refuse_or_count(tally_, started.failure());
    return true;
  }
  place.handles = std::move(*started);
  place.run.pid = place.handles.process.pid();
  place.step = stop_step::none;
  place.pidfd.reset();
  place.outputs_ended.reset();
  place.looked_in_new_image = false;
  if (place.handles.is_launcher) {
    // The child exists and is unreaped: its number is its own. Its start
    // time, parent, group and session are the launcher's from its fork on.
    place.run.identity.at_start = read_identity(place.run.pid);
    if (base::result<base::file_descriptor> pidfd = open_pidfd(place.run.pid)) {
      place.pidfd = std::move(*pidfd);
    }
  }
  const clock::time_point now = clock::now();
  place.started = now;
  place.ends_by = base::deadline(now + timeout_);
  place.watch_from = now + unwatched;
  return true;
}

std::size_t program_runs::busy_count() const {
  return static_cast<std::size_t>(
      std::count_if(slots_.begin(), slots_.end(),
                    [](const slot &place) { return place.busy(); }));
}

bool program_runs::start_runs(bool &fault) {
  for (slot &place : slots_) {
    if (to_start_ == 0 || busy_count() >= at_once_) {
      break;
    }
    if (!place.busy() && !start_run(place)) {
      break;
    }
  }
  fault = loop_.runner_fault.has_value();
  return busy_count() > 0;
}

// A run is counted once it is reaped and its pipes are drained; the
// context adds what it saw.
void program_runs::end_run(slot &place, int status) {
  place.handles.process.reaped(status);
  place.run.ending = base::exit_state::from_wait_status(status);
  std::optional<base::error> failure =
      base::start_failure(place.handles.exec_report);
  if (failure && !base::is_exec_failure(*failure)) {
    failure = way_.explained(std::move(*failure));
  }
  place.run.exec_error = failure ? failure->number : 0;
  drain(place.handles.out, place.run.out);
  drain(place.handles.err, place.run.err);
  // A descendant could still hold a pipe open: the run is over anyway.
  place.handles.out.reset();
  place.handles.err.reset();
  way_.finish(place.run);
  if (place.handles.is_launcher && !failure) {
    add_identity_findings(place.run);
  }
  if (failure && !base::is_exec_failure(*failure) &&
      is_resource_error(failure->number)) {
    place.run.runner_fault = failure;
  }
  if (place.run.runner_fault) {
    runner_fault(*place.run.runner_fault);
    return;
  }
  count_ended_run(tally_, place.run, failure);
  // In a guest a hung run stops its pair, as a lost one does: a kernel
  // whose exec hung once hangs the next the same way, each for the whole
  // timeout. So does an unexpected one, which only the kernel's fault
  // makes: the pair's answer is already not ok, and the guest's is too.
  if (loop_.guest && !failure && to_start_ > 0) {
    const run_class which = judge(place.run);
    if (which == run_class::hung || which == run_class::unexpected) {
      tally_.stopped_after = which;
      tally_.runs_asked = runs_asked_;
      to_start_ = 0;
    }
  }
}

// The run whose end this wait status is; none for any other status (a
// traced thread's stop or end), which is the context's.
slot *program_runs::ended_run(pid_t pid, int status) {
  if (!WIFEXITED(status) && !WIFSIGNALED(status)) {
    return nullptr;
  }
  const auto place =
      std::find_if(slots_.begin(), slots_.end(), [pid](const slot &one) {
        return one.busy() && one.handles.process.pid() == pid;
      });
  return place != slots_.end() ? &*place : nullptr;
}

// Whether the child is a run's group leader that has ended: what is left
// of its group is killed before the leader is reaped, while its number
// still names the group.
void end_group_of(const std::vector<slot> &slots, const siginfo_t &info) {
  if (info.si_code != CLD_EXITED && info.si_code != CLD_KILLED &&
      info.si_code != CLD_DUMPED) {
    return;
  }
  for (const slot &place : slots) {
    if (place.busy() && place.handles.leads_group &&
        place.handles.process.pid() == info.si_pid) {
      (void)::kill(-info.si_pid, SIGKILL);
    }
  }
}

// Collects every child that has ended, each looked at before it is reaped.
// Every thread of a traced run is the tracer's to reap too (__WALL), and
// its stops come here: they go to the context. Uncounted, an ended run is
// only reaped (the loop has stopped).
void program_runs::reap_children(bool counted) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT | __WALL) != 0 ||
        info.si_pid == 0) {
      return;
    }
    end_group_of(slots_, info);
    if (counted) {
      for (slot &place : slots_) {
        if (place.busy() && place.handles.is_launcher &&
            place.handles.process.pid() == info.si_pid) {
          look_at_end(place);
        }
      }
    }
    int status = 0;
    const pid_t pid = ::waitpid(info.si_pid, &status, WNOHANG | __WALL);
    if (pid <= 0) {
      // A kernel whose exec broke a process can name an end that no wait
      // for that number reaps: every run is asked on its own then, so that
      // the ends of the others still come.
      reap_each_run(counted);
      return;
    }
    slot *place = ended_run(pid, status);
    if (place != nullptr && counted) {
      end_run(*place, status);
    } else if (place != nullptr) {
      place->handles.process.reaped(status);
    } else {
      way_.note_status(pid, status);
    }
  }
}

void program_runs::reap_each_run(bool counted) {
  for (slot &place : slots_) {
    if (place.busy() && end_waiting(place.handles.process.pid())) {
      reap_run(place, counted);
    }
  }
}

// A run whose end a wait for its own PID has to report.
void program_runs::reap_run(slot &place, bool counted) {
  if (counted && place.handles.is_launcher) {
    look_at_end(place);
  }
  int status = 0;
  const pid_t pid =
      ::waitpid(place.handles.process.pid(), &status, WNOHANG | __WALL);
  if (pid <= 0) {
    return;
  }
  if (ended_run(pid, status) == nullptr) {
    way_.note_status(pid, status);
  } else if (counted) {
    end_run(place, status);
  } else {
    place.handles.process.reaped(status);
  }
}

// A run whose timeout has passed is stopped, step by step; one killed whose
// end has not come within end_bound is lost, or, uncounted (the loop has
// stopped), only left to the kernel.
void program_runs::kill_overdue(bool counted) {
  const clock::time_point now = clock::now();
  for (slot &place : slots_) {
    if (counted && exec_stuck(place, now)) {
      place.run.hung = true;
      place.run.hung_status = status_of(place.handles.process.pid());
      place.run.stuck_exec =
          stuck_exec_words(place.handles.process.pid(), *place.stuck);
      stop_run(place, now, way_);
      continue;
    }
    if (counted && place.busy() && place.step == stop_step::none &&
        place.outputs_ended && now >= *place.outputs_ended + output_end_bound) {
      // An end that a wait for its PID reports, but that no wait for any
      // child did within the bound, reached waitid only half.
      if (end_waiting(place.handles.process.pid())) {
        place.run.identity.end_missed_by_any_child_wait = true;
        reap_run(place, counted);
      } else {
        lose_at_output_end(place);
      }
      continue;
    }
    if (!place.busy() || !place.ends_by.passed(now)) {
      continue;
    }
    if (place.step == stop_step::killed && counted) {
      lose(place,
           "the kernel lost the process: killed at " +
               std::to_string(whole_seconds(place.killed_at - place.started)) +
               " s, and no end came within " +
               std::to_string(end_bound.count()) + " s");
    } else if (place.step == stop_step::killed) {
      leave_to_kernel(place);
    } else {
      place.run.hung = true;
      if (place.step == stop_step::none) {
        place.run.hung_status = status_of(place.handles.process.pid());
      }
      stop_run(place, now, way_);
    }
  }
}

// Where the run is the launcher itself and has run a while, /proc is
// looked at once a stuck_look_interval: an exec seen stuck, the same way
// with no CPU time spent, for stuck_exec_bound is stuck.
bool program_runs::exec_stuck(slot &place, clock::time_point now) {
  if (!place.busy() || place.step != stop_step::none ||
      !place.handles.is_launcher || place.outputs_ended ||
      now < place.started + stuck_look_interval ||
      now < place.next_stuck_look) {
    return false;
  }
  place.next_stuck_look = now + stuck_look_interval;
  std::optional<stuck_exec> seen =
      look_for_stuck_exec(place.handles.process.pid());
  if (!seen || seen != place.stuck) {
    place.stuck = std::move(seen);
    place.stuck_since = now;
    return false;
  }
  return now >= place.stuck_since + stuck_exec_bound;
}

// The runner stops waiting for the run: its PID is given up unreaped, and
// whatever is left of it is the kernel's.
void program_runs::leave_to_kernel(slot &place) {
  loop_.left_to_kernel.push_back(place.handles.process.release());
  place.handles.out.reset();
  place.handles.err.reset();
  place.handles.exec_report.reset();
  place.pidfd.reset();
}

// Both outputs of the launcher ended, and its end did not come within
// output_end_bound: lost now, not at the timeout. Whatever is left of it
// is killed and left to the kernel.
void program_runs::lose_at_output_end(slot &place) {
  place.run.lost_at_output_end = true;
  const std::string why =
      "the kernel lost the process: its outputs ended at " +
      std::to_string(whole_seconds(*place.outputs_ended - place.started)) +
      " s, and no end came within " + std::to_string(output_end_bound.count()) +
      " s";
  lose(place, why);
}

// A run killed whose end never came is unexpected: the kernel did not
// report the end it promises. The report says what the kernel still shows
// of it, and the runner goes on.
void program_runs::lose(slot &place, const std::string &why) {
  run_record &run = place.run;
  const pid_t pid = place.handles.process.pid();
  lost_process_view view = look_at_lost_process(pid, place.pidfd);
  if (run.lost_at_output_end) {
    // Looked at first, then killed: whatever is left of it.
    signal_run(place, SIGKILL);
  }
  drain(place.handles.out, run.out);
  drain(place.handles.err, run.err);
  leave_to_kernel(place);
  way_.finish(run);
  run.lost = true;
  run.problem = why;
  run.facts.insert(run.facts.end(), view.facts.begin(), view.facts.end());
  run.seen.push_back(std::move(view.threads));
  count_run(tally_, run);
  // A kernel that lost one run loses the next the same way, each after the
  // timeout and the end bound: the pair's answer is already not ok, and
  // going on would outlast any bound a guest is given.
  if (to_start_ > 0) {
    tally_.stopped_after_loss = true;
    tally_.runs_asked = runs_asked_;
    to_start_ = 0;
  }
}

// Runs in flight when the loop stops are stopped as at a timeout (a group
// gets SIGTERM and the grace, the rest SIGKILL) and reaped, not counted;
// one whose end does not come within end_bound is left to the kernel. A
// traced run's leader is reported only once its threads are reaped, and
// those are reaped only through a wait for any child: so all are waited
// for here, not one by one. A traced thread may stop once more on its way
// out (its exit event): the context resumes it.
void program_runs::abandon() {
  const clock::time_point now = clock::now();
  for (slot &place : slots_) {
    if (place.busy() && place.step == stop_step::none) {
      stop_run(place, now, way_);
    }
  }
  while (busy_count() > 0) {
    std::optional<base::deadline> nearest;
    for (const slot &place : slots_) {
      if (place.busy()) {
        nearest = nearest ? nearest->earliest(place.ends_by) : place.ends_by;
      }
    }
    pollfd ended{loop_.signals.get(), POLLIN, 0};
    if (::poll(&ended, 1, base::poll_timeout(nearest)) < 0 && errno != EINTR) {
      break;
    }
    while (base::next_signal(loop_.signals)) {
    }
    reap_children(false);
    kill_overdue(false);
  }
  // Should the poll fail, nothing is waited for any more.
  for (slot &place : slots_) {
    if (place.busy()) {
      leave_to_kernel(place);
    }
  }
}

void program_runs::take_signals() {
  while (const std::optional<int> number = base::next_signal(loop_.signals)) {
    if (*number == SIGINT || *number == SIGTERM) {
      loop_.interrupt_signal = *number;
    }
  }
  reap_children();
}

int program_runs::next_timeout(bool show_progress) const {
  const clock::time_point now = clock::now();
  std::optional<base::deadline> nearest;
  const auto wait_until = [&nearest](base::deadline when) {
    nearest = nearest ? nearest->earliest(when) : when;
  };
  if (show_progress) {
    wait_until(base::deadline(now + progress_interval));
  }
  if (loop_.heartbeat) {
    wait_until(base::deadline(next_beat_));
  }
  for (const slot &place : slots_) {
    if (place.busy()) {
      wait_until(place.ends_by);
    }
    if (place.busy() && !place.watched) {
      wait_until(base::deadline(place.watch_from));
    }
    if (place.busy() && place.outputs_ended && place.step == stop_step::none) {
      wait_until(base::deadline(*place.outputs_ended + output_end_bound));
    }
    if (place.busy() && place.step == stop_step::none &&
        place.handles.is_launcher && !place.outputs_ended) {
      wait_until(base::deadline(std::max(place.started + stuck_look_interval,
                                         place.next_stuck_look)));
    }
  }
  // Deadlines further off than a minute are looked at again then.
  return base::poll_timeout(nearest, milliseconds(60000), now);
}

bool program_runs::wait_for_events(bool show_progress) {
  fds_.clear();
  fds_.push_back({loop_.signals.get(), POLLIN, 0});
  const clock::time_point now = clock::now();
  for (slot &place : slots_) {
    place.watched = place.busy() && now >= place.watch_from;
    if (!place.watched) {
      continue;
    }
    for (const base::file_descriptor *fd :
         {&place.handles.out, &place.handles.err}) {
      if (*fd) {
        fds_.push_back({fd->get(), POLLIN, 0});
      }
    }
  }
  const std::size_t context_from = fds_.size();
  way_.watch(fds_);
  const int ready =
      ::poll(fds_.data(), fds_.size(), next_timeout(show_progress));
  if (ready < 0 && errno != EINTR) {
    std::perror("exec-tid-check-run: poll");
    return false;
  }
  // Only the descriptors that poll found ready are read, in the order in
  // which they were listed.
  std::size_t at = 1;
  for (slot &place : slots_) {
    if (ready <= 0) {
      break;
    }
    if (!place.watched) {
      continue;
    }
    if (place.handles.out && fds_[at++].revents != 0) {
      drain(place.handles.out, place.run.out);
    }
    if (place.handles.err && fds_[at++].revents != 0) {
      drain(place.handles.err, place.run.err);
    }
    note_outputs(place, clock::now());
  }
  if (ready > 0) {
    way_.read_ready(std::span(fds_).subspan(context_from));
  }
  if (ready > 0 && fds_[0].revents != 0) {
    take_signals();
  }
  kill_overdue();
  beat_heart();
  return true;
}

// As a guest's PID 1, the runner is alive as long as this goes out.
void program_runs::beat_heart() {
  const clock::time_point now = clock::now();
  if (loop_.heartbeat && now >= next_beat_) {
    write_heartbeat();
    next_beat_ = now + heartbeat_interval;
  }
}

void show(const program_tally &tally, long runs) {
  const long failed = tally.runs_done - tally.counts[index_of(run_class::ok)];
  std::fprintf(stderr, "\r%s: %ld/%ld runs, %ld not ok\033[K",
               tally.path.c_str(), tally.runs_done, runs, failed);
}

bool run_all(run_loop &loop, const settings &chosen, context &way,
             program_tally &tally, bool show_progress) {
  program_runs runs(loop, chosen, way, tally);
  clock::time_point shown{};
  bool busy = true;
  bool sound = true;
  while (sound && loop.interrupt_signal == 0 && (runs.runs_left() || busy)) {
    bool fault = false;
    busy = runs.start_runs(fault);
    if (fault) {
      return false;
    }
    if (!busy) {
      continue;
    }
    sound = runs.wait_for_events(show_progress);
    // An event log that cannot be written stops every run: a report
    // without its log would be half the answer.
    if (chosen.events_log && chosen.events_log->failure()) {
      return false;
    }
    if (!tally.skip_reason.empty() || loop.runner_fault) {
      break;
    }
    if (show_progress && clock::now() - shown >= progress_interval) {
      show(tally, chosen.runs);
      shown = clock::now();
    }
  }
  return sound && !loop.runner_fault;
}

} // namespace

std::optional<run_loop> prepare_runs() {
  run_loop loop;
  base::result<base::file_descriptor> signals =
      base::take_signals({SIGCHLD, SIGINT, SIGTERM});
  if (!signals) {
    std::fprintf(stderr, "exec-tid-check-run: %s\n",
                 signals.failure().describe().c_str());
    return std::nullopt;
  }
  loop.signals = std::move(*signals);
  base::result<base::file_descriptor> null_input =
      base::open_file("/dev/null", O_RDONLY);
  if (!null_input) {
    std::fprintf(stderr, "exec-tid-check-run: /dev/null: %s\n",
                 std::strerror(null_input.failure().number));
    return std::nullopt;
  }
  loop.null_input = std::move(*null_input);
  return loop;
}

bool run_program(run_loop &loop, const settings &chosen, context &way,
                 program_tally &tally, bool show_progress) {
  tally.skip_reason = way.refusal(tally.path);
  if (!tally.skip_reason.empty()) {
    return loop.interrupt_signal == 0;
  }
  // Runs in flight when it stops are killed, reaped and not counted.
  const bool sound = run_all(loop, chosen, way, tally, show_progress);
  if (show_progress) {
    std::fputs("\r\033[K", stderr);
  }
  if (sound && loop.interrupt_signal == 0 && tally.skip_reason.empty()) {
    way.end_pair(tally);
  }
  return sound && loop.interrupt_signal == 0;
}

} // namespace runner
