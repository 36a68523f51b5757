// The events context: the kernel's own account of each run, read from its
// sched tracepoints. The runner opens sched_process_fork, exit and exec,
// and sched_prepare_exec where the kernel has it, once, one event per CPU
// and tracepoint, the ones of a CPU writing into that CPU's own ring
// buffer. Where it may, it makes a cgroup of its own for the runs, each
// run is made in it (clone3), and the events are the cgroup's: whatever a
// task of the cgroup does on that CPU. Where it may not, the events are
// on the runner itself with inherit, and each run it forks, and every
// thread that run creates, inherits them as it is made. Inherited events
// cost each new thread a copy of all of them, under one mutex of the whole
// kernel, which makes a run several times dearer when many run at once;
// and Linux 6.1 ends a task's inherited events before its
// sched_process_exit. The records name their thread group, which sorts
// them by run. Opening the events for each run instead would cost some
// sixty perf_event_open calls a run, more than the check itself. Each
// record is read with the offsets that the tracepoint's format file gives,
// and the records of all CPUs are ordered by CLOCK_MONOTONIC, which all
// CPUs share. Once a run has ended, its events must show what the kernel
// promises of an exec from a thread other than the main one.
#include "events/events_context.h"

#include "context.h"
#include "context_plain.h"
#include "event_log.h"
#include "events/event_checks.h"
#include "events/event_lines.h"
#include "events/kernel_files.h"
#include "events/observer_judgement.h"
#include "events/observer_point.h"
#include "events/observer_process.h"
#include "events/perf_records.h"
#include "events/perf_ring.h"
#include "events/proc_connector.h"
#include "events/runs_cgroup.h"
#include "events/tracefs.h"
#include "events/tracepoint_format.h"
#include "judge.h"
#include "observations.h"
#include "run_record.h"
#include "scenarios.h"
#include "settings.h"
#include "tally.h"

#include "argument_vector.h"
#include "child_process.h"
#include "clock.h"
#include "file_descriptor.h"
#include "io.h"
#include "paths.h"
#include "result.h"
#include "spawn.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace runner {
namespace {

// A run writes under a kilobyte of records; a CPU's buffer holds some
// sixty runs' worth, and is read at every run's end and once it is a
// quarter full.
constexpr std::size_t ring_data_pages = 16;
constexpr std::uint32_t ring_wakeup_bytes = 16384;

std::string errno_text(int number) { return std::strerror(number); }

struct tracepoint_entry {
  event_kind kind;
  const char *name;
  bool optional; // sched_prepare_exec: Linux 6.10 and later
};
constexpr std::array tracepoints{
    tracepoint_entry{event_kind::fork, "sched_process_fork", false},
    tracepoint_entry{event_kind::exit, "sched_process_exit", false},
    tracepoint_entry{event_kind::exec, "sched_process_exec", false},
    tracepoint_entry{event_kind::prepare_exec, "sched_prepare_exec", true},
};

// Whether the runner is in the first namespace of a kind, whose numbers
// the tracepoints' fields and the proc connector give: the kernel gives
// each first namespace a fixed inode number. Without /proc, as a guest's
// PID 1 may be, the runner is taken to be there.
bool in_first_namespace(const char *path, ino_t first) {
  struct stat facts {};
  return ::stat(path, &facts) != 0 || facts.st_ino == first;
}

constexpr ino_t first_pid_namespace_inode = 0xEFFFFFFCU;
constexpr ino_t first_user_namespace_inode = 0xEFFFFFFDU;

bool in_first_pid_namespace() {
  return in_first_namespace("/proc/self/ns/pid", first_pid_namespace_inode);
}

bool in_first_user_namespace() {
  return in_first_namespace("/proc/self/ns/user", first_user_namespace_inode);
}

std::string refusal_of(int number) {
  if (number == EACCES || number == EPERM) {
    return "not privileged: reading the kernel's tracepoints needs root, "
           "CAP_PERFMON or kernel.perf_event_paranoid -1: "
           "perf_event_open: " +
           errno_text(number);
  }
  return "perf_event_open is refused here: " + errno_text(number);
}

// What the rings gave of one run so far.
struct run_events {
  long number = 0; // the run's number within its pair, from 1
  std::string scenario;
  std::uint64_t start_ns = 0; // CLOCK_MONOTONIC, the events' clock
  std::vector<kernel_event> events;
  std::vector<connector_event> connector;
  bool lost = false; // the kernel lost records while it ran
};

class events_context final : public context {
public:
  events_context(const settings &chosen, std::size_t data_pages,
                 bool read_while_running)
      : log_(chosen.events_log), observer_commands_(chosen.observers),
        data_pages_(data_pages), read_while_running_(read_while_running) {}

  std::string refusal(const std::string &program) override {
    build_ = program;
    std::string problem;
    const std::string tracefs = find_tracefs(problem);
    if (tracefs.empty()) {
      return problem;
    }
    problem = read_formats(tracefs);
    if (problem.empty()) {
      problem = missing_field(formats_);
    }
    if (problem.empty() && !first_pid_namespace_) {
      problem = missing_own_field(formats_);
      if (!problem.empty()) {
        problem = "the tracepoints' PIDs cannot be matched with this PID "
                  "namespace's: " +
                  problem;
      }
    }
    // Before the events are opened: no ring, and no connector socket,
    // fills while the runner waits for them to be ready, and on the
    // runner's own events (without a cgroup) they would inherit them.
    if (problem.empty()) {
      start_observers(program);
    }
    if (problem.empty() && !open_for_cgroup()) {
      problem = open_events(0, 0);
    }
    // Linux takes a request to listen to the proc connector only from the
    // first PID and user namespaces, and ignores the others'.
    if (problem.empty() && first_pid_namespace_ && in_first_user_namespace()) {
      connector_ = listen_to_connector();
    }
    return problem;
  }

  base::result<started_run> start(const run_request &request) override {
    base::spawn_request spawn;
    spawn.cgroup = runs_cgroup_descriptor();
    // Before the fork, so that each of the run's events comes after it.
    const std::uint64_t start_ns = base::monotonic_ns();
    base::result<started_run> started = start_spawned(request, spawn);
    if (started) {
      run_events &seen = runs_[started->process.pid()];
      seen.number = ++runs_started_;
      seen.scenario =
          request.scenario.empty() ? main_waits : std::string(request.scenario);
      seen.start_ns = start_ns;
    }
    return started;
  }

  void watch(std::vector<pollfd> &fds) override {
    if (read_while_running_) {
      for (const cpu_ring &ring : rings_) {
        fds.push_back({ring.descriptor(), POLLIN, 0});
      }
      if (connector_) {
        fds.push_back({connector_.get(), POLLIN, 0});
      }
    }
    // The observers' outputs last, each its own count of them.
    const std::size_t before = fds.size();
    observer_counts_.assign(observers_.size(), 0);
    for (std::size_t at = 0; at < observers_.size(); ++at) {
      const std::size_t from = fds.size();
      observers_[at].watch(fds);
      observer_counts_[at] = fds.size() - from;
    }
    observer_watched_ = fds.size() - before;
  }

  void read_ready(std::span<const pollfd> ready) override {
    const std::size_t own = ready.size() - observer_watched_;
    if (std::any_of(ready.begin(), ready.begin() + static_cast<long>(own),
                    [](const pollfd &entry) { return entry.revents != 0; })) {
      drain();
    }
    std::size_t from = own;
    for (std::size_t at = 0; at < observers_.size(); ++at) {
      observers_[at].read_ready(ready.subspan(from, observer_counts_[at]));
      from += observer_counts_[at];
    }
  }

  void note_status(pid_t pid, int status) override {
    for (observer_process &observer : observers_) {
      if (observer.note_reaped(pid, status)) {
        return;
      }
    }
  }

  void end_pair(program_tally &tally) override {
    if (observers_.empty()) {
      return;
    }
    for (observer_process &observer : observers_) {
      observer.note_end_of_runs();
    }
    std::uint64_t last_end = 0;
    for (const run_truth &run : truth_) {
      last_end = std::max(last_end, run.end_ns);
    }
    const std::optional<pid_t> marker = run_marker();
    // In the order of the runs, which ended in any order.
    std::stable_sort(truth_.begin(), truth_.end(),
                     [](const run_truth &one, const run_truth &other) {
                       return one.number < other.number;
                     });
    drain_observers(observers_, last_end, marker.value_or(0));
    for (observer_process &observer : observers_) {
      observer.stop();
      tally.observers.push_back(point_of(observer, marker));
    }
    observers_.clear();
  }

  void finish(run_record &run) override {
    drain();
    const auto found = runs_.find(run.pid);
    if (found == runs_.end()) {
      return;
    }
    run_events &seen = found->second;
    std::stable_sort(seen.events.begin(), seen.events.end(),
                     [](const kernel_event &one, const kernel_event &other) {
                       return one.time_ns < other.time_ns;
                     });
    if (seen.lost) {
      // Judged from a partial log, a run could be blamed for the
      // runner's loss: it is started again.
      run.runner_fault = base::error{
          ENOBUFS, "the kernel's ring buffers or the proc connector lost "
                   "records"};
    }
    seen_item listed{"events", {}};
    for (const kernel_event &event : seen.events) {
      listed.texts.push_back(describe_event(event));
    }
    run.seen = {std::move(listed)};
    if (connector_) {
      seen_item messages{"proc_connector", {}};
      for (const connector_event &event : seen.connector) {
        messages.texts.push_back(describe_connector(event));
      }
      run.seen.push_back(std::move(messages));
    }
    if (run.exec_error == 0 && !run.runner_fault) {
      run.problem = judged(seen, run.pid);
    }
    const std::uint64_t end_ns = base::monotonic_ns();
    // A run whose program could not start (a build this machine cannot
    // run, whose pair is then skipped) has nothing to match in the log.
    if (!seen.lost && run.exec_error == 0) {
      write_log(seen.number, run, seen, end_ns);
    }
    if (!observers_.empty() && !seen.lost && run.exec_error == 0) {
      add_truth(run, seen, end_ns);
    }
    runs_.erase(found);
  }

private:
  // Each observer started for this pair, in the runner's mount namespace
  // (tracefs there), and waited for until it is ready.
  void start_observers(const std::string &program) {
    observers_.reserve(observer_commands_.size());
    for (const observer_command &command : observer_commands_) {
      observers_.emplace_back(command, program);
    }
    wait_until_ready(observers_);
  }

  // The kernel's account of a run, as the observers are judged against
  // it: in the first PID namespace's numbers.
  void add_truth(const run_record &run, const run_events &seen,
                 std::uint64_t end_ns) {
    if (first_pid_namespace_) {
      add_truth_of(run, seen, end_ns, seen.events, run.pid);
      return;
    }
    std::vector<kernel_event> renumbered = seen.events;
    const std::optional<pid_t> first = in_first_numbering(renumbered, run.pid);
    // Without the exec of its start there is nothing to match it by.
    if (first) {
      add_truth_of(run, seen, end_ns, renumbered, *first);
    }
  }

  // The same, from the run's events numbered as the first PID namespace
  // numbers them, pid its PID there.
  void add_truth_of(const run_record &run, const run_events &seen,
                    std::uint64_t end_ns, std::span<const kernel_event> events,
                    pid_t pid) {
    run_truth truth;
    truth.number = seen.number;
    truth.start_ns = seen.start_ns;
    truth.end_ns = end_ns;
    truth.pid = pid;
    if (first_pid_namespace_) {
      truth.parent = ::getpid();
    }
    for (const kernel_event &event : events) {
      if (event.kind == event_kind::exec && event.pid == pid) {
        ++truth.execs;
        truth.exec_tid = event.old_pid;
        // The program's exec from its thread: its own path, and its PID
        // as it sees it, which is the runner's numbering.
        truth.argv = {event.filename.value_or(""), std::to_string(run.pid)};
      }
      if (event.kind == event_kind::exit && event.pid == pid) {
        ++truth.tracepoint_exits;
      }
    }
    if (truth.exec_tid == pid) {
      truth.argv.clear(); // no exec from a thread: no arguments of one
    }
    if (connector_) {
      truth.connector_exits = static_cast<long>(
          std::count_if(seen.connector.begin(), seen.connector.end(),
                        [pid](const connector_event &event) {
                          return event.kind == connector_kind::exit &&
                                 event.pid == pid && event.tgid == pid;
                        }));
    }
    truth_.push_back(std::move(truth));
  }

  // After the last run, the runner's probe helper runs once: an exec
  // whose PID the observers name once they have come this far. None
  // where it cannot run.
  static std::optional<pid_t> run_marker() {
    std::vector<std::string> words;
    if (const std::optional<std::string> helper =
            base::installed_file("exec-tid-check-run-probe")) {
      words = {*helper};
    } else if (const base::result<std::string> runner =
                   base::read_link("/proc/self/exe")) {
      words = {*runner, "--version"};
    } else {
      return std::nullopt;
    }
    const base::result<base::file_descriptor> null =
        base::open_file("/dev/null", O_RDWR);
    if (!null) {
      return std::nullopt;
    }
    base::argument_vector argv(words);
    base::spawn_request request;
    request.path = argv.words().front().c_str();
    request.argv = argv.data();
    request.input = null->get();
    request.output = null->get();
    request.error = null->get();
    base::result<base::child_process> child = base::spawn(request);
    if (!child) {
      return std::nullopt;
    }
    const pid_t pid = child->pid();
    // It prints a line and ends; past the bound it is killed as it is
    // dropped.
    (void)child->wait_until(base::deadline::after(observer_drain_bound));
    return pid;
  }

  observer_point point_of(const observer_process &observer,
                          std::optional<pid_t> marker) const {
    observer_point point;
    point.name = observer.command().name;
    point.source = observer.source();
    point.marker = marker;
    std::string quoted = observer.first_lines();
    if (quoted.empty()) {
      quoted = "it wrote nothing";
    }
    switch (observer.state()) {
    case observer_state::not_started:
      point.skip_reason = observer.failure();
      return point;
    case observer_state::starting:
    case observer_state::never_ready:
      point.skip_reason = "the observer did not become ready within " +
                          std::to_string(observer_ready_bound.count()) +
                          " s: " + quoted;
      return point;
    case observer_state::ended_before_ready:
      point.skip_reason = "the observer ended before it was ready: " + quoted +
                          observer.ending_words();
      return point;
    case observer_state::ended_while_running:
      point.skip_reason =
          "the observer ended while the runs went on: " + quoted +
          observer.ending_words();
      return point;
    case observer_state::ready:
    case observer_state::stopped:
      break;
    }
    count_runs(point, truth_, observer.events());
    point.unreadable_count = observer.unreadable_count();
    for (const unreadable_line &line : observer.unreadable()) {
      point.unreadable.push_back(line.problem + ": " + line.text);
    }
    point.bytes_left_out = observer.bytes_left_out();
    return point;
  }

  std::string judged(const run_events &seen, pid_t pid) const {
    if (!problem_.empty()) {
      return "the events could not be read: " + problem_;
    }
    std::string problem;
    if (first_pid_namespace_) {
      problem = check_events(seen.events, pid, has_prepare_exec());
    } else {
      // Judged in the first namespace's numbers, which the fields hold.
      std::vector<kernel_event> renumbered = seen.events;
      const std::optional<pid_t> first = in_first_numbering(renumbered, pid);
      problem = first ? check_events(renumbered, *first, has_prepare_exec())
                      : check_events({}, pid, has_prepare_exec());
    }
    if (problem.empty() && connector_) {
      // The threads of the image that execed: those created before the
      // last exec. The new image's own (a sanitizer's runtime makes one)
      // are none of the exec's business.
      const auto last_exec =
          std::find_if(seen.events.rbegin(), seen.events.rend(),
                       [](const kernel_event &event) {
                         return event.kind == event_kind::exec;
                       });
      const std::vector<pid_t> forks = threads_made(
          std::span<const kernel_event>(seen.events.begin(), last_exec.base()));
      problem = check_connector(seen.connector, pid, forks);
    }
    return problem;
  }

  // What the connector holds now; a socket that overflowed (ENOBUFS) lost
  // messages, of any run.
  bool drain_connector(std::vector<connector_event> &messages) {
    if (!connector_) {
      return true;
    }
    // Each connector message is well under a hundred bytes; a read takes
    // as many whole datagrams as fit.
    constexpr std::size_t datagram_bytes = 65536;
    datagram_.resize(datagram_bytes);
    for (;;) {
      const ssize_t count = ::recv(connector_.get(), datagram_.data(),
                                   datagram_.size(), MSG_TRUNC);
      if (count < 0 && errno == EINTR) {
        continue;
      }
      if (count < 0) {
        return errno != ENOBUFS;
      }
      const auto size = static_cast<std::size_t>(count);
      if (size > datagram_.size()) {
        return false; // cut: taken for a loss
      }
      std::string problem = decode_connector(
          std::span<const std::byte>(datagram_).first(size), messages);
      if (!problem.empty() && problem_.empty()) {
        problem_ = problem;
      }
    }
  }

  std::string read_formats(const std::string &tracefs) {
    for (const tracepoint_entry &entry : tracepoints) {
      const std::string path =
          tracefs + "/events/sched/" + entry.name + "/format";
      base::result<std::string> bytes = base::read_file(path);
      if (!bytes && entry.optional && bytes.failure().number == ENOENT) {
        continue;
      }
      if (!bytes && (bytes.failure().number == EACCES ||
                     bytes.failure().number == EPERM)) {
        std::string reason = "not privileged to read the tracepoint formats: ";
        reason += path + ": ";
        return reason + errno_text(bytes.failure().number);
      }
      if (!bytes) {
        return std::string("no such tracepoint sched:") + entry.name + ": " +
               path + ": " + errno_text(bytes.failure().number);
      }
      std::string problem;
      std::optional<tracepoint_format> format = parse_format(*bytes, problem);
      if (!format) {
        return path + " is no tracepoint format: " += problem;
      }
      formats_.push_back({entry.kind, std::move(*format)});
    }
    return {};
  }

  // The events of a cgroup of the runs, where the runner may make one,
  // open it for perf events and start a process in it whose exit the
  // events show; false, with nothing kept, where it may not.
  bool open_for_cgroup() {
    base::result<runs_cgroup> made = make_runs_cgroup();
    if (!made) {
      return false;
    }
    cgroup_.emplace(std::move(*made));
    if (open_events(cgroup_->descriptor(), PERF_FLAG_PID_CGROUP).empty()) {
      return true;
    }
    rings_.clear();
    cgroup_.reset();
    return false;
  }

  // The rings on target, and a process that ends seen in them; the first
  // reason why not.
  std::string open_events(int target, unsigned long flags) {
    std::string problem = open_rings(target, flags);
    return problem.empty() ? probe_exit_events() : problem;
  }

  // Where the runs are made: the cgroup's directory, or -1 for the
  // runner's own cgroup.
  [[nodiscard]] int runs_cgroup_descriptor() const {
    return cgroup_ ? cgroup_->descriptor() : -1;
  }

  // One ring per CPU that takes a perf event, each tracepoint's event on
  // the cgroup of the runs, or (target 0) on the runner, inherited by every
  // run. The first refusal says whether the kernel lets the runner read
  // tracepoints at all.
  std::string open_rings(int target, unsigned long flags) {
    const long configured = ::sysconf(_SC_NPROCESSORS_CONF);
    for (int cpu = 0; cpu < std::max(configured, 1L); ++cpu) {
      cpu_ring ring;
      for (const known_format &known : formats_) {
        perf_event_attr attributes =
            attributes_of(known.format.id, (flags & PERF_FLAG_PID_CGROUP) == 0,
                          ring_wakeup_bytes);
        const long fd = perf_event_open(attributes, target, cpu, -1,
                                        flags | PERF_FLAG_FD_CLOEXEC);
        if (fd < 0 && errno == ENODEV && !rings_.empty()) {
          break; // an offline CPU
        }
        if (fd < 0) {
          return refusal_of(errno);
        }
        const base::result<void> added =
            ring.add(base::file_descriptor(static_cast<int>(fd)), data_pages_);
        if (!added) {
          return "perf_event_open is refused here: " +
                 added.failure().describe();
        }
      }
      if (ring.descriptor() >= 0) {
        rings_.push_back(std::move(ring));
      }
    }
    return rings_.empty() ? "no CPU takes a perf event" : std::string();
  }

  // Whether a process that ends shows its sched_process_exit: Debian's
  // Linux 6.1 gives an inherited per-task event none at all (seen in its
  // guests), and every run would be blamed for the kernel's silence. A
  // child that only exits, made where the runs are, shows it.
  std::string probe_exit_events() {
    base::spawn_request request;
    request.cgroup = runs_cgroup_descriptor();
    base::result<base::child_process> child = base::spawn_exiting(request);
    if (!child) {
      return child.failure().describe();
    }
    const pid_t pid = child->pid();
    runs_[pid] = run_events{};
    // It only exits, in microseconds; past this wide bound it is killed and
    // reaped as it is dropped.
    constexpr std::chrono::seconds exit_bound(10);
    const base::result<int> ended =
        child->wait_until(base::deadline::after(exit_bound));
    drain();
    const run_events seen = std::move(runs_[pid]);
    runs_.erase(pid);
    if (!ended && ended.failure().number == ETIMEDOUT) {
      return "a process that only exits was still running after " +
             std::to_string(exit_bound.count()) + " s";
    }
    if (!ended) {
      return ended.failure().describe();
    }
    const bool exited = std::any_of(seen.events.begin(), seen.events.end(),
                                    [](const kernel_event &event) {
                                      return event.kind == event_kind::exit;
                                    });
    return exited ? std::string()
                  : "this kernel gives a per-task perf event no "
                    "sched_process_exit of a process that ends";
  }

  [[nodiscard]] bool has_prepare_exec() const {
    return std::any_of(formats_.begin(), formats_.end(), [](const auto &known) {
      return known.kind == event_kind::prepare_exec;
    });
  }

  // Every ring's new records, each to its run by thread group; a loss
  // spoils every run in flight, for it may have been any one's.
  void drain() {
    ring_records records;
    bool full = false;
    for (cpu_ring &ring : rings_) {
      std::string problem = ring.read_records(bytes_, full);
      if (problem.empty()) {
        problem = decode_records(bytes_, formats_, records);
      }
      if (!problem.empty() && problem_.empty()) {
        problem_ = problem;
      }
    }
    for (kernel_event &event : records.events) {
      const auto run = runs_.find(event.group);
      if (run != runs_.end()) {
        run->second.events.push_back(std::move(event));
      }
    }
    std::vector<connector_event> messages;
    const bool whole = drain_connector(messages);
    for (const connector_event &message : messages) {
      const auto run = runs_.find(message.group);
      if (run != runs_.end()) {
        run->second.connector.push_back(message);
      }
    }
    if (records.lost != 0 || full || !whole) {
      for (auto &run : runs_) {
        run.second.lost = true;
      }
    }
  }

  // The run's events of both sources in one time order, then its own
  // record.
  void write_log(long number, const run_record &run, const run_events &seen,
                 std::uint64_t end_ns) {
    if (!log_) {
      return;
    }
    const line_origin origin{build_, seen.scenario, number, run.pid};
    std::vector<std::pair<std::uint64_t, std::string>> lines;
    run_summary summary{seen.start_ns, end_ns, std::nullopt, 0,
                        class_name(judge(run))};
    std::set<pid_t> threads;
    for (const kernel_event &event : seen.events) {
      lines.emplace_back(event.time_ns, event_line(origin, event));
      threads.insert(event.thread);
      if (event.kind == event_kind::exec && event.old_pid) {
        summary.exec_tid = event.old_pid;
      }
    }
    for (const connector_event &event : seen.connector) {
      lines.emplace_back(event.time_ns, connector_line(origin, event));
    }
    std::stable_sort(lines.begin(), lines.end(),
                     [](const auto &one, const auto &other) {
                       return one.first < other.first;
                     });
    for (auto &line : lines) {
      log_->write_line(std::move(line.second));
    }
    summary.threads = threads.size();
    log_->write_line(run_line(origin, summary));
  }

  std::shared_ptr<event_log> log_;
  std::vector<observer_command> observer_commands_;
  std::vector<observer_process> observers_;  // of this pair, while it runs
  std::vector<std::size_t> observer_counts_; // each one's descriptors watched
  std::size_t observer_watched_ = 0;         // all of theirs
  std::vector<run_truth> truth_;             // each run's, for the observers
  std::size_t data_pages_;
  bool read_while_running_;
  std::string build_;
  std::vector<known_format> formats_;
  // Declared before the rings, so that the events close before the cgroup
  // goes.
  std::optional<runs_cgroup> cgroup_; // none: the events are inherited
  std::vector<cpu_ring> rings_;
  std::map<pid_t, run_events> runs_; // by the run's PID
  std::vector<std::byte> bytes_;
  std::string problem_; // why a ring or the connector could not be read
  base::file_descriptor connector_; // none: the runner may not listen
  std::vector<std::byte> datagram_;
  long runs_started_ = 0;
  bool first_pid_namespace_ = in_first_pid_namespace();
};

} // namespace

std::unique_ptr<context> make_events(const settings &chosen,
                                     std::string_view /*name*/) {
  return std::make_unique<events_context>(chosen, ring_data_pages, true);
}

std::unique_ptr<context> make_events_with_ring(const settings &chosen,
                                               std::size_t data_pages) {
  return std::make_unique<events_context>(chosen, data_pages, false);
}

} // namespace runner
