// The ptrace context: the runner traces each run and follows all its
// threads. The kernel reports a thread's exec in a special way: the exec
// stop comes on the thread-group leader's PID, and its event message is the
// former thread ID of the thread that called execve. A run is ok only when
// the tracer saw exactly that once after the run's own start, naming a
// thread it saw created, other than the PID.
//
// The stop a wait reports need not be the stop the thread is in when the
// tracer acts: an exec in another thread kills the leader in its stop and
// puts the execing thread, under the leader's ID, in the exec stop. So the
// tracer asks the thread which stop it is in (PTRACE_GETSIGINFO) before it
// reads an event message, reads the message from that stop only, and acts on
// the stop the thread is really in. That the resume which follows cannot end
// an exec stop no wait reported, the kernel sees to: a thread killed in its
// stop stops again at its exit event, and the exec waits for it (older Linux,
// gVisor), or a ptrace call on the leader's ID fails until a wait has
// reported the exec stop (Linux 5.13 and later).
#include "context.h"

#include "context_plain.h"
#include "result.h"
#include "run_record.h"
#include "settings.h"
#include "spawn.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <sys/ptrace.h>
#include <sys/wait.h>

namespace runner {
namespace {

// Set at the stop of the run's own exec; EXITKILL: a dead runner leaves no
// tracee. TRACEEXIT: a thread killed in a stop stops once more before it
// ends, so that, where the kernel waits for that, no exec can end a stop
// between the tracer's look at it and its resume.
constexpr long trace_options = PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC |
                               PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL;

// The stop a thread is in, as its signal information says: an event stop
// names its event, any other stop its signal.
struct stop_state {
  int event = 0;  // PTRACE_EVENT_*; 0: a signal stop
  int signal = 0; // the signal of a signal stop
};

// What the tracer saw of one run.
struct trace {
  bool started = false;       // the stop at the run's own exec came
  std::vector<pid_t> created; // thread IDs from clone events, in order
  std::vector<pid_t> exec_pids;
  std::vector<pid_t> exec_messages;
  std::string failure; // a ptrace call that failed
};

int event_of(int status) { return status >> 16; }

// What the kernel promises, or what differs from it.
std::string check_trace(const trace &seen, pid_t pid) {
  if (!seen.failure.empty()) {
    return "the tracer failed: " + seen.failure;
  }
  if (!seen.started) {
    return "the tracer saw no stop at the run's own exec";
  }
  if (seen.exec_pids.size() != 1) {
    return std::to_string(seen.exec_pids.size()) +
           " exec events after the run's own start, not 1";
  }
  if (seen.exec_pids[0] != pid) {
    return "the exec event stopped on " + std::to_string(seen.exec_pids[0]) +
           ", not on the run's PID";
  }
  const pid_t former = seen.exec_messages[0];
  if (former == pid) {
    return "the exec came from the main thread: its event message is the PID";
  }
  if (std::find(seen.created.begin(), seen.created.end(), former) ==
      seen.created.end()) {
    return "the exec event's message " + std::to_string(former) +
           " names no thread the tracer saw created";
  }
  return {};
}

class ptrace_context final : public context {
public:
  base::result<started_run> start(const run_request &request) override {
    base::spawn_request spawn;
    spawn.traced = true;
    spawn.die_with_parent = true;
    base::result<started_run> started = start_spawned(request, spawn);
    if (started) {
      const pid_t pid = started->process.pid();
      traces_[pid] = trace{};
      threads_[pid] = pid;
    }
    return started;
  }

  void note_status(pid_t tid, int status) override {
    if (!WIFSTOPPED(status)) {
      // A thread of a traced run ended: a leader's end is the run's.
      threads_.erase(tid);
      held_.erase(tid);
      fresh_.erase(tid);
      return;
    }
    const auto thread = threads_.find(tid);
    if (thread == threads_.end() && event_of(status) == PTRACE_EVENT_EXIT) {
      // A thread about to end cannot exec: it goes on even before its
      // clone event named it, for an exec waits until it has ended.
      held_.erase(tid);
      (void)::ptrace(PTRACE_CONT, tid, nullptr, 0);
      return;
    }
    if (thread == threads_.end()) {
      // A new thread can stop before its creator's clone event names it:
      // it waits until then, so that an exec of its own cannot end the
      // creator's stop unseen.
      held_.insert(tid);
      return;
    }
    handle_stop(traces_[thread->second], thread->second, tid);
  }

  void finish(run_record &run) override {
    const auto found = traces_.find(run.pid);
    if (found == traces_.end()) {
      return;
    }
    const trace &seen = found->second;
    run.seen = {{"threads_created", seen.created},
                {"exec_event_pids", seen.exec_pids},
                {"exec_event_messages", seen.exec_messages}};
    if (run.exec_error == 0) {
      run.problem = check_trace(seen, run.pid);
    }
    std::erase_if(threads_, [&run](const auto &entry) {
      return entry.second == run.pid;
    });
    traces_.erase(found);
  }

private:
  void handle_stop(trace &seen, pid_t leader, pid_t tid) {
    if (tid == leader && !seen.started) {
      seen.started = true;
      call(seen, leader, "PTRACE_SETOPTIONS", PTRACE_SETOPTIONS, tid,
           trace_options);
      resume(seen, leader, tid, 0);
      return;
    }
    std::optional<stop_state> now = look(seen, leader, tid);
    if (now && now->event == PTRACE_EVENT_CLONE) {
      // The message counts only if the thread is still in the clone stop
      // once it is read: an exec that ended the stop meanwhile left its own.
      const std::optional<pid_t> created = event_message(seen, leader, tid);
      const std::optional<stop_state> after = look(seen, leader, tid);
      if (after && after->event != PTRACE_EVENT_CLONE) {
        now = after;
      } else {
        if (created) {
          note_created(seen, leader, *created);
        }
        if (after) {
          resume(seen, leader, tid, 0);
        }
        return;
      }
    }
    if (!now) {
      // Killed in its stop: what comes next, a wait reports.
      return;
    }
    int signal_to_pass = 0;
    if (now->event == PTRACE_EVENT_EXEC) {
      // Also where the wait reported another stop of the leader: the
      // group's exec ended it, and this stop is the exec's.
      note_exec(seen, leader, tid);
    } else if (now->event == 0 && now->signal == SIGSTOP &&
               fresh_.erase(tid) != 0) {
      // A new thread's first stop, after its clone event.
    } else if (now->event == 0) {
      // A signal for the tracee: handed on.
      signal_to_pass = now->signal;
    }
    resume(seen, leader, tid, signal_to_pass);
  }

  void note_exec(trace &seen, pid_t leader, pid_t tid) {
    if (const std::optional<pid_t> former = event_message(seen, leader, tid)) {
      seen.exec_pids.push_back(tid);
      seen.exec_messages.push_back(*former);
      if (*former != tid) {
        threads_.erase(*former);
      }
    }
  }

  // The stop the thread is in, as its signal information says; none when
  // it was killed in it.
  std::optional<stop_state> look(trace &seen, pid_t leader, pid_t tid) {
    siginfo_t information{};
    if (::ptrace(PTRACE_GETSIGINFO, tid, nullptr, &information) != 0) {
      if (errno != ESRCH) {
        fail(seen, leader, "PTRACE_GETSIGINFO");
      }
      return std::nullopt;
    }
    constexpr int event_shift = 8;
    const int event = information.si_code >> event_shift;
    if (information.si_signo == SIGTRAP && event != 0) {
      return stop_state{event, 0};
    }
    return stop_state{0, information.si_signo};
  }

  void note_created(trace &seen, pid_t leader, pid_t created) {
    seen.created.push_back(created);
    threads_[created] = leader;
    if (held_.erase(created) != 0) {
      resume(seen, leader, created, 0);
    } else {
      fresh_.insert(created);
    }
  }

  // None when the thread is gone: an exec in another thread kills every
  // other thread, even one stopped at its event.
  std::optional<pid_t> event_message(trace &seen, pid_t leader, pid_t tid) {
    unsigned long message = 0;
    if (::ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &message) != 0) {
      if (errno != ESRCH) {
        fail(seen, leader, "PTRACE_GETEVENTMSG");
      }
      return std::nullopt;
    }
    return static_cast<pid_t>(message);
  }

  void resume(trace &seen, pid_t leader, pid_t tid, int signal_to_pass) {
    // ESRCH: it was killed meanwhile (its process's exec, or a timeout).
    if (::ptrace(PTRACE_CONT, tid, nullptr, signal_to_pass) != 0 &&
        errno != ESRCH) {
      fail(seen, leader, "PTRACE_CONT");
    }
  }

  void call(trace &seen, pid_t leader, const char *name,
            __ptrace_request request, pid_t tid, long data) {
    if (::ptrace(request, tid, nullptr, data) != 0 && errno != ESRCH) {
      fail(seen, leader, name);
    }
  }

  // A tracer that lost track of the run judges nothing: the run is killed.
  static void fail(trace &seen, pid_t leader, const char *call) {
    if (seen.failure.empty()) {
      seen.failure = std::string(call) + ": " + std::strerror(errno);
    }
    ::kill(leader, SIGKILL);
  }

  std::map<pid_t, trace> traces_;  // by the run's PID
  std::map<pid_t, pid_t> threads_; // every thread known, to its run's PID
  std::set<pid_t> held_;           // stopped before a clone event named them
  std::set<pid_t> fresh_;          // named by a clone event, first stop to come
};

} // namespace

std::unique_ptr<context> make_ptrace(const settings & /*chosen*/,
                                     std::string_view /*name*/) {
  return std::make_unique<ptrace_context>();
}

} // namespace runner
