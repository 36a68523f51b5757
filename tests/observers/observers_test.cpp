// The shipped observers on this machine's readers, each started as the
// runner starts one (its own process group, standard input /dev/null, in a
// private mount namespace with tracefs): ready before the first run, what
// it says of one run of the static build, and nothing of it left once it
// is stopped; then through the runner's --observer, where each comes out
// as its reader is known to: the negative controls.
#include "program.h"
#include "runner_run.h"
#include "scratch_directory.h"
#include "tool_paths.h"

#include "process_group.h"
#include "spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

namespace exec_tid_check_test {
namespace {

using namespace std::chrono_literals;

std::string observer(const std::string &name) {
  return setting("EXEC_TID_CHECK_OBSERVER_DIR") + "/" + name;
}

// A line the observer writes of the run, as normalised() gives it, and how
// often it may come: the kernel's own races (whether the sleep worker was
// created before the exec, a reader's look in /proc at a task that has
// ended) decide some, never a rate.
struct Expected {
  std::string line;
  int least;
  int most;
};

struct ObserverCase {
  const char *name;
  const char *reader; // the program it runs, on PATH
  std::vector<Expected> lines;
  int least_lines; // of the run, all together
  int most_lines;
};

std::ostream &operator<<(std::ostream &stream, const ObserverCase &adapter) {
  return stream << adapter.name;
}

// The run's PID as {pid}, its parent's (this test) as {parent}, the
// program's path as {program}, every address as {address} and every other
// number as {n}; runs of blanks as one. A process that forkstat names after
// it ended is "<unknown>" to it, and a duration it could not take
// "unknown"; perf trace's time of a call, and its duration, "? ( )" where
// it did not match the call's entry.
std::string normalised(const std::string &line, pid_t run, pid_t parent) {
  const std::string text =
      with_marker(with_marker(line, static_build(), "{program}"), "<unknown>",
                  "exec-tid-check-");
  std::string result;
  for (size_t at = 0; at < text.size();) {
    if (text.compare(at, 2, "0x") == 0) {
      size_t end = at + 2;
      while (end < text.size() &&
             isxdigit(static_cast<unsigned char>(text[end]))) {
        ++end;
      }
      result += "{address}";
      at = end;
    } else if (isdigit(static_cast<unsigned char>(text[at]))) {
      size_t end = at;
      while (end < text.size() &&
             isdigit(static_cast<unsigned char>(text[end]))) {
        ++end;
      }
      const std::string number = text.substr(at, end - at);
      result += number == std::to_string(run)      ? "{pid}"
                : number == std::to_string(parent) ? "{parent}"
                                                   : "{n}";
      at = end;
    } else if (text[at] == ' ' && !result.empty() && result.back() == ' ') {
      ++at;
    } else {
      result += text[at++];
    }
  }
  for (const std::string time :
       {"\"raw\":\"{n}.{n} ( {n}.{n} ms):", "\"raw\":\"{n}.{n} ( ):",
        "\"raw\":\" ? ( ):"}) {
    result = with_marker(result, time, "\"raw\":\"{time} ({duration}):");
  }
  return with_marker(result, " unknown exec-tid-check-\"",
                     " {n}.{n}s exec-tid-check-\"");
}

// The observer running, its output in a file that is read as it grows.
class Observed {
public:
  static std::optional<Observed> start(const std::string &path,
                                       const std::string &directory) {
    Observed observed;
    observed.output_ = directory + "/observer.out";
    observed.errors_ = directory + "/observer.err";
    const int output =
        open(observed.output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int errors =
        open(observed.errors_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int input = open("/dev/null", O_RDONLY);
    std::vector<char *> argv{const_cast<char *>(path.c_str()), nullptr};
    base::spawn_request request;
    request.path = path.c_str();
    request.argv = argv.data();
    request.input = input;
    request.output = output;
    request.error = errors;
    base::result<base::process_group> group =
        base::process_group::start(std::move(request), 2000ms);
    close(output);
    close(errors);
    close(input);
    if (!group) {
      return std::nullopt;
    }
    observed.group_ = std::move(*group);
    return observed;
  }

  std::string output() const { return ScratchDirectory::read_file(output_); }
  std::string errors() const { return ScratchDirectory::read_file(errors_); }
  pid_t group() const { return group_.id(); }

  // Its ready line, first, within the time.
  bool ready_within(std::chrono::seconds time) const {
    const auto until = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < until) {
      const std::string text = output();
      if (text.find('\n') != std::string::npos) {
        return text.rfind("{\"event\":\"ready\",\"source\":\"", 0) == 0;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // SIGINT to its group, as the runner stops it first; whether the leader
  // ended within the time.
  bool ends_on_interrupt(std::chrono::seconds time) {
    kill(-group_.id(), SIGINT);
    const auto until = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < until) {
      if (group_.leader_ended()) {
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Whether any process of its group is left after the time, the leader
  // (ended, not yet reaped) aside.
  bool group_left_after(std::chrono::seconds time) const {
    const auto until = std::chrono::steady_clock::now() + time;
    do {
      bool left = false;
      for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (!std::all_of(name.begin(), name.end(), isdigit) ||
            name == std::to_string(group_.id())) {
          continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ppid pgrp: the comm may hold blanks.
        const size_t close = line.rfind(')');
        std::istringstream fields(
            close == std::string::npos ? "" : line.substr(close + 1));
        std::string state;
        long parent = 0;
        long group = 0;
        if (fields >> state >> parent >> group && group == group_.id() &&
            state != "Z") {
          left = true;
        }
      }
      if (!left) {
        return false;
      }
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < until);
    return true;
  }

  void end() { group_.end(false); }

private:
  std::string output_;
  std::string errors_;
  base::process_group group_;
};

// Why a test of a reader cannot run here, or "".
std::string what_is_missing(const char *reader) {
  if (geteuid() != 0) {
    return "the readers need root";
  }
  if (!base::on_path(reader)) {
    return std::string(reader) + " is not installed";
  }
  if (access(static_build().c_str(), X_OK) != 0) {
    return "no static build: " + static_build();
  }
  return "";
}

class Observer : public ScratchDirectory,
                 public testing::WithParamInterface<ObserverCase> {
protected:
  void SetUp() override {
    const std::string missing = what_is_missing(GetParam().reader);
    if (!missing.empty()) {
      GTEST_SKIP() << missing;
    }
    // tracefs, as the runner mounts it, in this test's own private mount
    // namespace.
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    if (access("/sys/kernel/tracing/events/sched", F_OK) != 0 &&
        mount("tracefs", "/sys/kernel/tracing", "tracefs", 0, nullptr) != 0) {
      GTEST_SKIP() << "no tracefs: " << strerror(errno);
    }
    ScratchDirectory::SetUp();
    directory = scratch.string();
  }

  std::string directory;
};

// The lines that name the run (its PID as pid), normalised, and whether
// the observer said it lost events after its ready line.
struct OfTheRun {
  std::map<std::string, int> lines;
  bool lost = false;
  std::vector<long long> times;
};

OfTheRun lines_of(const std::string &output, pid_t run) {
  OfTheRun found;
  std::istringstream lines(output);
  std::string line;
  std::getline(lines, line); // the ready line
  while (std::getline(lines, line)) {
    const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
    EXPECT_TRUE(event.is_object()) << line;
    if (!event.is_object()) {
      continue;
    }
    if (event.value("event", "") == "lost") {
      found.lost = true;
    }
    if (event.contains("pid") && event["pid"] == run) {
      ++found.lines[normalised(line, run, getpid())];
      if (event.contains("time_ns")) {
        found.times.push_back(event["time_ns"].get<long long>());
      }
    }
  }
  return found;
}

long long monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Started, ready, one run of the static build, then SIGINT: the run's
// lines are the ones the reader gives, each as often as it may come, every
// time inside the run on CLOCK_MONOTONIC, and no process of the
// observer's group is left. A run in which the reader said it lost events
// is not judged, as the runner judges none; it is tried again, up to three
// times.
TEST_P(Observer, ReportsOneRunAsItsReaderSeesIt) {
  const ObserverCase &adapter = GetParam();
  for (int attempt = 1; attempt <= 3; ++attempt) {
    std::optional<Observed> observed =
        Observed::start(observer(adapter.name), directory);
    ASSERT_TRUE(observed.has_value());
    // Attaching its probes takes a reader seconds on a loaded machine: a
    // minute is a wide bound.
    ASSERT_TRUE(observed->ready_within(60s))
        << "output:\n"
        << observed->output().substr(0, 2000) << "\nerrors:\n"
        << observed->errors().substr(0, 2000);
    const long long before = monotonic_ns();
    Invocation request;
    request.path = static_build();
    request.argv = std::vector<std::string>{static_build()};
    const Result result = run(request);
    const long long after = monotonic_ns();
    ASSERT_EQ(result.exit_status, 0) << result.describe();
    ASSERT_EQ(result.err, ok_line(result.pid)) << result.describe();
    // What the reader has yet to print of the run reaches its output
    // within a second, and a lingering reader is stopped after 30.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(observed->ends_on_interrupt(30s)) << observed->errors();
    EXPECT_FALSE(observed->group_left_after(5s));
    observed->end();
    const std::string output = observed->output();
    const OfTheRun found = lines_of(output, result.pid);
    if (found.lost) {
      continue;
    }
    std::string differences;
    for (const Expected &expected : adapter.lines) {
      const auto seen = found.lines.find(expected.line);
      const int count = seen == found.lines.end() ? 0 : seen->second;
      if (count < expected.least || count > expected.most) {
        differences +=
            std::to_string(count) + " times: " + expected.line + "\n";
      }
    }
    for (const auto &[line, count] : found.lines) {
      if (std::none_of(adapter.lines.begin(), adapter.lines.end(),
                       [&](const Expected &expected) {
                         return expected.line == line;
                       })) {
        differences +=
            "unexpected, " + std::to_string(count) + " times: " + line + "\n";
      }
    }
    int total = 0;
    for (const auto &[line, count] : found.lines) {
      total += count;
    }
    if (total < adapter.least_lines || total > adapter.most_lines) {
      differences += std::to_string(total) + " lines of the run in all\n";
    }
    EXPECT_EQ(differences, "")
        << "the run's PID " << result.pid << "; the observer wrote:\n"
        << output.substr(0, 20000);
    for (const long long time : found.times) {
      EXPECT_LE(before, time);
      EXPECT_LE(time, after);
    }
    return;
  }
  GTEST_SKIP() << "the reader said it lost events in each of three runs";
}

constexpr char bpftrace_exec_start[] =
    "{\"event\":\"exec\",\"pid\":{pid},\"old_tid\":{pid},\"ppid\":{parent},"
    "\"time_ns\":{n},\"raw\":\"{n} sched_process_exec pid={pid} old_pid={pid} "
    "ppid={parent}\"}";
constexpr char bpftrace_exec_thread[] =
    "{\"event\":\"exec\",\"pid\":{pid},\"old_tid\":{n},\"ppid\":{parent},"
    "\"time_ns\":{n},\"raw\":\"{n} sched_process_exec pid={pid} old_pid={n} "
    "ppid={parent}\"}";
constexpr char bpftrace_exit_leader[] =
    "{\"event\":\"exit\",\"pid\":{pid},\"tid\":{pid},\"time_ns\":{n},"
    "\"raw\":\"{n} sched_process_exit pid={pid} tid={pid}\"}";
constexpr char bpftrace_exit_thread[] =
    "{\"event\":\"exit\",\"pid\":{pid},\"tid\":{n},\"time_ns\":{n},"
    "\"raw\":\"{n} sched_process_exit pid={pid} tid={n}\"}";

constexpr char forkstat_fork[] =
    "{\"event\":\"fork\",\"pid\":{pid},\"tid\":{pid},\"ppid\":{parent},"
    "\"raw\":\"{n}:{n}:{n} fork {pid} child exec-tid-check-\"}";
constexpr char forkstat_clone[] =
    "{\"event\":\"fork\",\"pid\":{pid},\"tid\":{n},"
    "\"raw\":\"{n}:{n}:{n} clone {n} thread exec-tid-check-\"}";
constexpr char forkstat_exec[] =
    "{\"event\":\"exec\",\"pid\":{pid},"
    "\"raw\":\"{n}:{n}:{n} exec {pid} exec-tid-check-\"}";
constexpr char forkstat_exit_leader[] =
    "{\"event\":\"exit\",\"pid\":{pid},\"tid\":{pid},"
    "\"raw\":\"{n}:{n}:{n} exit {pid} {n} {n}.{n}s exec-tid-check-\"}";
constexpr char forkstat_exit_thread[] =
    "{\"event\":\"exit\",\"pid\":{pid},\"tid\":{n},"
    "\"raw\":\"{n}:{n}:{n} exit {n} {n} {n}.{n}s exec-tid-check-\"}";

constexpr char execsnoop_exec[] =
    "{\"event\":\"exec\",\"pid\":{pid},\"ppid\":{parent},"
    "\"raw\":\"{n}:{n}:{n} exec-tid-check- {pid} {parent} {n} {program} \"}";

constexpr char perf_trace_exec[] =
    "{\"event\":\"exec\",\"pid\":{pid},\"tid\":{pid},\"raw\":\"{time} "
    "({duration}): exec-tid-check/{pid} execve(filename: {address}, argv: "
    "{address}, envp: {address}, __filename_val: \\\"\\\") = {n}\"}";
constexpr char perf_trace_continued[] =
    "{\"event\":\"exec\",\"pid\":{pid},\"tid\":{pid},\"raw\":\"{time} "
    "({duration}): exec-tid-check/{pid} ... [continued]: execve()) = {n}\"}";

// bpftrace: both execs, with the thread's ID; both exits of P (the old
// leader's and the last), and the sleep worker's where the main thread
// created it before the exec. forkstat: the fork of P, both execs without
// the thread, the threads' clones (forkstat calls a thread whose /proc it
// no longer finds a process of its own, which names no P), both exits of
// P (one named by the thread's ID, as the connector sometimes does) and
// the sleep worker's. execsnoop: the run's own start only. perf trace: the
// start, and P's "[continued]" line of the thread's exec; the start too is
// a "[continued]" line where perf trace took the call's return before its
// entry, and the thread's exec may have no line at all where it took W's
// entry after P's return.
INSTANTIATE_TEST_SUITE_P(
    ShippedReaders, Observer,
    testing::Values(
        ObserverCase{"bpftrace",
                     "bpftrace",
                     {{bpftrace_exec_start, 1, 1},
                      {bpftrace_exec_thread, 1, 1},
                      {bpftrace_exit_leader, 2, 2},
                      {bpftrace_exit_thread, 0, 1}},
                     4,
                     5},
        ObserverCase{"forkstat",
                     "forkstat",
                     {{forkstat_fork, 1, 1},
                      {forkstat_clone, 0, 2},
                      {forkstat_exec, 2, 2},
                      {forkstat_exit_leader, 1, 2},
                      {forkstat_exit_thread, 0, 2}},
                     4,
                     9},
        ObserverCase{"execsnoop", "execsnoop", {{execsnoop_exec, 1, 1}}, 1, 1},
        ObserverCase{"perf-trace",
                     "perf",
                     {{perf_trace_exec, 0, 1}, {perf_trace_continued, 0, 2}},
                     1,
                     2}),
    [](const testing::TestParamInfo<ObserverCase> &param) {
      std::string name = param.param.name;
      name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
      return name;
    });

// SIGTERM and SIGKILL to the group, as the runner sends them to an
// observer that outlives SIGINT, leave none of its processes either: the
// command a reader was given follows the reader's PID.
TEST_P(Observer, LeavesNothingWhenItsGroupIsKilled) {
  for (const int signal_number : {SIGTERM, SIGKILL}) {
    std::optional<Observed> observed =
        Observed::start(observer(GetParam().name), directory);
    ASSERT_TRUE(observed.has_value());
    ASSERT_TRUE(observed->ready_within(60s)) << observed->errors();
    kill(-observed->group(), signal_number);
    EXPECT_FALSE(observed->group_left_after(5s)) << strsignal(signal_number);
    observed->end();
  }
}

// What an observer comes out as through the runner, in every scenario: the
// classes a judged run of each may have (the rest of the scenarios: those
// of "*"), and those that must each be seen at least once in the report,
// or the control is blind. A lost run is never judged, in any scenario, as
// the protocol has it, nor a pair whose observer missed the runner's 20 s
// to become ready; a report in which the reader lost every run judges
// nothing and skips.
struct ControlCase {
  const char *name;
  const char *reader;
  std::map<std::string, std::set<std::string>> allowed;
  std::vector<std::string> needed;
};

std::ostream &operator<<(std::ostream &stream, const ControlCase &control) {
  return stream << control.name;
}

class NegativeControl : public testing::TestWithParam<ControlCase> {
protected:
  void SetUp() override {
    const std::string missing = what_is_missing(GetParam().reader);
    if (!missing.empty()) {
      GTEST_SKIP() << missing;
    }
  }
};

constexpr const char *scenarios[] = {"main-waits", "leader-exited",
                                     "many-threads", "racing-execs",
                                     "creating-threads"};

// "5 ok" or "1 missed, 4 phantom": each class with its count.
std::map<std::string, long> counts_of(const std::string &text) {
  std::map<std::string, long> counts;
  std::istringstream items(text);
  for (std::string item; std::getline(items, item, ',');) {
    std::istringstream words(item);
    long count = 0;
    std::string name;
    if (words >> count >> name) {
      counts[name] += count;
    }
  }
  return counts;
}

// Five runs of the static build in every scenario, one at a time, with the
// observer: each observer point (the one after its pair's) is a line of the
// runner's own form with only the classes the reader may give, ok exactly
// where every judged run is, and the runner's status says whether any
// point is not ok.
TEST_P(NegativeControl, ComesOutAsItsReaderIsKnownTo) {
  const ControlCase &control = GetParam();
  const Result result = run_runner({"--context", "events", "--scenario", "all",
                                    "--runs", "5", "--jobs", "1", "--observer",
                                    observer(control.name), static_build()});
  std::map<std::string, std::string> points;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    const std::string marker =
        " - observer " + std::string(control.name) + ": ";
    const size_t at = line.find(marker);
    const size_t scenario = line.find("(events, scenario ");
    if (at != std::string::npos && scenario != std::string::npos) {
      const size_t name = scenario + 18;
      points[line.substr(name, line.find(')', name) - name)] = line;
    }
  }
  ASSERT_EQ(points.size(), std::size(scenarios)) << result.describe();
  bool any_failed = false;
  long judged = 0;
  std::map<std::string, long> seen;
  int number = 2;
  for (const char *scenario : scenarios) {
    const std::string line = points[scenario];
    const std::string pair =
        static_build() + " (events, scenario " + scenario + ")";
    // A reader slow to attach its probes on a loaded machine misses the
    // runner's bound: nothing of that pair is judged.
    const std::string slow = "ok " + std::to_string(number) + " - observer " +
                             control.name + ": " + pair +
                             " # SKIP the observer did not become ready "
                             "within 20 s: ";
    if (line.rfind(slow, 0) == 0) {
      number += 2;
      continue;
    }
    const size_t counts_at = line.find(pair + ": ");
    ASSERT_NE(counts_at, std::string::npos) << line;
    const std::string text = line.substr(counts_at + pair.size() + 2);
    const std::map<std::string, long> counts = counts_of(text);
    const auto allowed = control.allowed.count(scenario) != 0
                             ? control.allowed.at(scenario)
                             : control.allowed.at("*");
    bool failed = false;
    long runs = 0;
    for (const auto &[name, count] : counts) {
      runs += count;
      EXPECT_TRUE(name == "lost" || allowed.count(name) != 0)
          << scenario << ": " << line;
      if (name != "lost") {
        judged += count;
        failed = failed || name != "ok";
      }
      seen[name] += count;
    }
    EXPECT_EQ(runs, 5) << line;
    any_failed = any_failed || failed;
    EXPECT_EQ(line, (failed ? "not ok " : "ok ") + std::to_string(number) +
                        " - observer " + control.name + ": " + pair + ": " +
                        text);
    number += 2;
  }
  EXPECT_EQ(result.exit_status, any_failed ? 1 : 0) << result.describe();
  if (judged == 0) {
    GTEST_SKIP() << control.reader
                 << " lost every run or was never ready: nothing was judged";
  }
  for (const std::string &name : control.needed) {
    EXPECT_GT(seen[name], 0) << "no " << name << " run:\n" << result.out;
  }
}

// bpftrace reads the exec's pid and old_pid: clean. forkstat sees the
// thread created and never ended (the connector names the process at the
// exec, never the thread): ghost, and ok where the connector named the old
// leader's exit by the thread's ID, which ends it. execsnoop prints
// nothing of the exec from a thread: missed, and in racing-execs the
// loser's failed exec under P, phantom. perf trace names P at the exec's
// return: ok, and missed where it printed no return of it.
INSTANTIATE_TEST_SUITE_P(
    ShippedReaders, NegativeControl,
    testing::Values(
        ControlCase{"bpftrace", "bpftrace", {{"*", {"ok"}}}, {"ok"}},
        ControlCase{
            "forkstat", "forkstat", {{"*", {"ghost", "ok"}}}, {"ghost"}},
        ControlCase{
            "execsnoop",
            "execsnoop",
            {{"*", {"missed"}}, {"racing-execs", {"missed", "phantom"}}},
            {"missed", "phantom"}},
        ControlCase{"perf-trace", "perf", {{"*", {"ok", "missed"}}}, {"ok"}}),
    [](const testing::TestParamInfo<ControlCase> &param) {
      std::string name = param.param.name;
      name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
      return name;
    });

} // namespace
} // namespace exec_tid_check_test
