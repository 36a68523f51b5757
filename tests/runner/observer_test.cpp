// --observer: an observer's lines read from bytes, its view of each run
// judged against the kernel's account from fixtures, and observers run by
// the real runner, stand-ins that replay the runner's own event log.
#include "case_name.h"
#include "events/observer_judgement.h"
#include "events/observer_lines.h"
#include "events/observer_point.h"
#include "junit.h"
#include "program.h"
#include "runner_run.h"
#include "tool_paths.h"

#include <utility>

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace exec_tid_check_test {
namespace {

using runner::observed_event;
using runner::observed_kind;
using runner::observer_source;

// What a line gave: its event, every field named, or why it is none.
std::string described(const runner::parsed_observer_line &parsed) {
  if (!parsed.event) {
    return "refused: " + parsed.problem;
  }
  observed_event event = *parsed.event;
  const std::string raw = event.raw;
  event.raw.clear();
  std::string text = runner::shown_event(event);
  if (event.kind == observed_kind::ready) {
    text += event.source == observer_source::connector ? " connector"
                                                       : " tracepoint";
  }
  return raw.empty() ? text : text + " raw=" + raw;
}

struct LineCase {
  std::string name;
  std::string line;
  std::string expected;
};
std::ostream &operator<<(std::ostream &stream, const LineCase &item) {
  return stream << item.name;
}
class ObserverLine : public testing::TestWithParam<LineCase> {};

TEST_P(ObserverLine, IsAnEventOrRefusedWithItsReason) {
  EXPECT_EQ(described(runner::parse_observer_line(GetParam().line)),
            GetParam().expected);
}

const LineCase line_cases[] = {
    {"Ready", R"({"event":"ready"})", "ready tracepoint"},
    {"ReadyOfTheConnector", R"({"event":"ready","source":"connector"})",
     "ready connector"},
    {"ReadyOfAnUnknownSource", R"({"event":"ready","source":"audit"})",
     "refused: a source that is neither tracepoint nor connector"},
    {"ExecWithEveryField",
     R"({"event":"exec","pid":100,"tid":100,"old_tid":101,"ppid":50,)"
     R"("argv":["/p","100"],"time_ns":18446744073709551615,"raw":"r",)"
     R"("comm":"unknown fields are passed over"})",
     "exec pid=100 tid=100 old_tid=101 ppid=50 argv=/p,100 "
     "time_ns=18446744073709551615 raw=r"},
    {"FailedExec", R"({"event":"exec_failed","pid":101,"error":-514})",
     "exec_failed pid=101 error=-514"},
    {"LossWithoutPid", R"({"event":"lost","raw":"nobufs"})", "lost raw=nobufs"},
    {"NoJson", "not json", "refused: no JSON"},
    {"TextAfterTheObject", R"({"event":"ready"} x)", "refused: no JSON"},
    {"NoObject", "[1,2]", "refused: no JSON object"},
    {"NoEvent", R"({"pid":1})", "refused: no event named"},
    {"UnknownEvent", R"({"event":"clone","pid":1})",
     "refused: an unknown event"},
    {"NoPid", R"({"event":"exec","time_ns":5})", "refused: no pid"},
    {"PidAsText", R"({"event":"exit","pid":"7"})",
     "refused: pid is no positive integer"},
    {"PidZero", R"({"event":"fork","pid":0})",
     "refused: pid is no positive integer"},
    {"PidPastAnyPid", R"({"event":"fork","pid":4294967296})",
     "refused: pid is no positive integer"},
    {"NegativeTime", R"({"event":"exec","pid":1,"time_ns":-5})",
     "refused: time_ns is no integer of nanoseconds"},
    {"FractionalTime", R"({"event":"exec","pid":1,"time_ns":1.5})",
     "refused: time_ns is no integer of nanoseconds"},
    {"ArgvWithANumber", R"({"event":"exec","pid":1,"argv":["/p",1]})",
     "refused: argv holds a word that is no string"},
    {"RawNotText", R"({"event":"exec","pid":1,"raw":5})",
     "refused: raw is no string"},
    {"NotUtf8", "{\"event\":\"exec\",\"pid\":1,\"raw\":\"\xff\"}",
     "refused: no JSON"},
    {"LongerThanAnyLine", std::string(65537, ' '),
     "refused: a line longer than 65536 bytes"},
};
INSTANTIATE_TEST_SUITE_P(Observer, ObserverLine, testing::ValuesIn(line_cases),
                         CaseName());

TEST(ObserverLine, ArgvOfMoreThanItsBoundIsRefused) {
  std::string words;
  for (int at = 0; at < 257; ++at) {
    words += std::string(at == 0 ? "" : ",") + "\"w\"";
  }
  EXPECT_EQ(described(runner::parse_observer_line(
                R"({"event":"exec","pid":1,"argv":[)" + words + "]}")),
            "refused: argv is no array of at most 256 strings");
}

// Lines come whole however the bytes are cut; one longer than the bound is
// kept only to its bound, and the line after it is whole again.
TEST(ObserverLineCutter, GivesWholeLinesEachBounded) {
  runner::observer_line_cutter cutter;
  std::vector<std::string> lines;
  const auto take = [&lines](std::string_view line, bool cut) {
    lines.push_back(std::to_string(line.size()) + (cut ? " cut " : " ") +
                    std::string(line.substr(0, 3)));
  };
  cutter.take("ab", take);
  cutter.take("c\nde\n", take);
  cutter.take(std::string(70000, 'x'), take);
  cutter.take(std::string(70000, 'y') + "\nlast", take);
  cutter.end(take);
  EXPECT_EQ(lines, (std::vector<std::string>{"3 abc", "2 de", "65537 cut xxx",
                                             "4 las"}));
}

// The fixture's runs: P 100, W 101, parent 50, window [1000, 2000], both
// accounts with the old leader's exit and the last.
runner::run_truth run(long number = 1, std::uint64_t start = 1000,
                      std::uint64_t end = 2000, pid_t pid = 100,
                      pid_t thread = 101) {
  runner::run_truth truth;
  truth.number = number;
  truth.start_ns = start;
  truth.end_ns = end;
  truth.pid = pid;
  truth.exec_tid = thread;
  truth.parent = 50;
  truth.argv = {"/p", std::to_string(pid)};
  truth.execs = 2;
  truth.tracepoint_exits = 2;
  truth.connector_exits = 2;
  return truth;
}

observed_event event(observed_kind kind, std::optional<pid_t> pid,
                     std::optional<std::uint64_t> time,
                     std::optional<pid_t> tid = std::nullopt,
                     std::optional<pid_t> old_tid = std::nullopt) {
  observed_event made;
  made.kind = kind;
  made.pid = pid;
  made.time_ns = time;
  made.tid = tid;
  made.old_tid = old_tid;
  return made;
}
observed_event exec(pid_t pid, std::optional<std::uint64_t> time,
                    std::optional<pid_t> old_tid = std::nullopt) {
  return event(observed_kind::exec, pid, time, std::nullopt, old_tid);
}
observed_event exit_of(pid_t pid, std::uint64_t time,
                       std::optional<pid_t> tid = std::nullopt) {
  return event(observed_kind::exit, pid, time, tid);
}
observed_event received(observed_event made, std::uint64_t when) {
  made.received_ns = when;
  return made;
}
observed_event with_fields(observed_event made, std::optional<pid_t> ppid,
                           std::optional<std::vector<std::string>> argv) {
  made.ppid = ppid;
  made.argv = std::move(argv);
  return made;
}

// What bpftrace on the tracepoints tells of the fixture's run.
std::vector<observed_event> exact_view() {
  return {exec(100, 1100, 100), event(observed_kind::fork, 100, 1200, 101),
          with_fields(exec(100, 1500, 101), 50,
                      std::vector<std::string>{"/p", "100"}),
          exit_of(100, 1500, 100), exit_of(100, 1900, 100)};
}

std::vector<observed_event> plus(std::vector<observed_event> events,
                                 const std::vector<observed_event> &more) {
  events.insert(events.end(), more.begin(), more.end());
  return events;
}

struct JudgementCase {
  std::string name;
  std::vector<runner::run_truth> truth;
  std::vector<observed_event> events;
  std::string classes; // each run's, in order
  observer_source source = observer_source::tracepoint;
};
std::ostream &operator<<(std::ostream &stream, const JudgementCase &item) {
  return stream << item.name;
}
class ObserverJudgement : public testing::TestWithParam<JudgementCase> {};

TEST_P(ObserverJudgement, GivesEachRunTheFirstClassThatApplies) {
  const std::vector<runner::observed_run> judged = runner::judge_observer(
      GetParam().truth, GetParam().events, GetParam().source);
  std::string classes;
  for (const runner::observed_run &one : judged) {
    classes += (classes.empty() ? "" : " ") +
               std::string(runner::observer_class_name(one.which));
  }
  EXPECT_EQ(classes, GetParam().classes);
}

const JudgementCase judgement_cases[] = {
    {"ExactView", {run()}, exact_view(), "ok"},
    {"ReadyLinesAreNoEvents",
     {run()},
     plus({event(observed_kind::ready, std::nullopt, std::nullopt)},
          exact_view()),
     "ok"},
    // A reader without old_tid: the last of as many execs of P as the
    // kernel's.
    {"ExecsWithoutTheirCaller", {run()}, {exec(100, 1100), exec(100, 1500)},
     "ok"},
    {"OnlyTheStart", {run()}, {exec(100, 1100)}, "missed"},
    {"OnlyTheStartWithItsCaller", {run()}, {exec(100, 1100, 100)}, "missed"},
    {"Nothing", {run()}, {}, "missed"},
    {"TheExecOutsideTheWindow",
     {run()},
     {exec(100, 1100, 100), exec(100, 2001, 101)},
     "missed"},
    {"UnderTheThread",
     {run()},
     {exec(100, 1100, 100), exec(101, 1500, 101)},
     "misattributed"},
    {"TheThreadsExecUnderAnotherPid",
     {run()},
     {exec(100, 1100, 100), exec(999, 1500, 101)},
     "misattributed"},
    {"UnderTheThreadBeforeAFailedExec",
     {run()},
     {exec(101, 1500, 101),
      event(observed_kind::exec_failed, 100, 1400)},
     "misattributed"},
    {"OnlyAFailedExec",
     {run()},
     {exec(100, 1100), event(observed_kind::exec_failed, 100, 1500)},
     "phantom"},
    {"AFailedExecBesideTheExec",
     {run()},
     plus({event(observed_kind::exec_failed, 101, 1400)}, exact_view()),
     "ok"},
    {"TheThreadNeverEnds",
     {run()},
     {exec(100, 1100), event(observed_kind::fork, 100, 1200, 101),
      exec(100, 1500)},
     "ghost"},
    {"TheThreadsExitEndsIt",
     {run()},
     {exec(100, 1100), event(observed_kind::fork, 100, 1200, 101),
      exec(100, 1500), exit_of(100, 1500, 101)},
     "ok"},
    {"AGhostBeforeADoubleExit",
     {run()},
     {exec(100, 1100), event(observed_kind::fork, 100, 1200, 101),
      exec(100, 1500), exit_of(100, 1600), exit_of(100, 1700),
      exit_of(100, 1800)},
     "ghost"},
    {"ThreeExitsOfTheProcess",
     {run()},
     plus(exact_view(), {exit_of(100, 1950)}),
     "double_exit"},
    // The connector named the old leader's exit with W's TID: one exit of
    // P in its account, which a connector's reader is judged against.
    {"TwoExitsWhereTheConnectorHoldsOne",
     {[] {
       runner::run_truth truth = run();
       truth.connector_exits = 1;
       return truth;
     }()},
     exact_view(),
     "double_exit",
     observer_source::connector},
    {"TwoExitsWhereTheTracepointsHoldTwo",
     {[] {
       runner::run_truth truth = run();
       truth.connector_exits = 1;
       return truth;
     }()},
     exact_view(),
     "ok"},
    {"ADoubleExitBeforeAStaleParent",
     {run()},
     plus({with_fields(exec(100, 1500, 101), 51, std::nullopt)},
          plus(exact_view(), {exit_of(100, 1950)})),
     "double_exit"},
    {"AnotherParent",
     {run()},
     {exec(100, 1100, 100), with_fields(exec(100, 1500, 101), 51, std::nullopt)},
     "stale"},
    {"AnotherProgramsArguments",
     {run()},
     {exec(100, 1100, 100),
      with_fields(exec(100, 1500, 101), 50,
                  std::vector<std::string>{"/p", "99"})},
     "stale"},
    {"ALossInTheWindow",
     {run()},
     plus({event(observed_kind::lost, std::nullopt, 1500)}, exact_view()),
     "lost"},
    {"ALossBeforeNothingElse",
     {run()},
     {event(observed_kind::lost, std::nullopt, 1500)},
     "lost"},
    {"ALossOutsideTheWindow",
     {run()},
     plus({event(observed_kind::lost, std::nullopt, 2500)}, exact_view()),
     "ok"},
    // The same PID in two windows: each event goes to the run whose window
    // holds it.
    {"APidReusedInALaterWindow",
     {run(1, 1000, 2000, 100, 101), run(2, 3000, 4000, 100, 102)},
     {exec(100, 3100, 100), exec(100, 3500, 102)},
     "missed ok"},
    // Without time_ns an event goes to the last run with its PID that had
    // started when the runner read it.
    {"WithoutTimesToTheRunStartedByThen",
     {run(1, 1000, 2000, 100, 101), run(2, 3000, 4000, 100, 102)},
     {received(exec(100, std::nullopt, 100), 2500),
      received(exec(100, std::nullopt, 101), 2500)},
     "ok missed"},
    {"WithoutTimesToTheLaterRun",
     {run(1, 1000, 2000, 100, 101), run(2, 3000, 4000, 100, 102)},
     {received(exec(100, std::nullopt, 100), 4500),
      received(exec(100, std::nullopt, 102), 4500)},
     "missed ok"},
    // A loss without a time spoils the runs that ended after the event
    // before it with a time, and had started when it was read.
    {"ALossWithoutTimeAfterTheFirstRun",
     {run(1, 1000, 2000, 100, 101), run(2, 3000, 4000, 200, 201)},
     plus(exact_view(),
          {exec(200, 3100, 200),
           received(event(observed_kind::lost, std::nullopt, std::nullopt),
                    4500)}),
     "ok lost"},
    {"ALossWithoutTimeReadBeforeTheSecondRun",
     {run(1, 1000, 2000, 100, 101), run(2, 3000, 4000, 200, 201)},
     plus({received(event(observed_kind::lost, std::nullopt, std::nullopt),
                    2500)},
          plus(exact_view(), {exec(200, 3100, 200), exec(200, 3500, 201)})),
     "lost ok"},
    // A run whose image came from its main thread has no thread's exec to
    // miss.
    {"NoExecFromAThread",
     {[] {
       runner::run_truth truth = run();
       truth.exec_tid = 100;
       return truth;
     }()},
     {exec(100, 1100, 100), exec(100, 1500, 100)},
     "ok"},
};
INSTANTIATE_TEST_SUITE_P(Observer, ObserverJudgement,
                         testing::ValuesIn(judgement_cases), CaseName());

// The stand-in observer of the tests, which replays the runner's own log.
std::string replay_observer() {
  return setting("EXEC_TID_CHECK_SOURCE_DIR") +
         "/tests/scripts/replay-observer";
}

// Each "    pid: P" and "    exec_tid: W" of a report's blocks, and every
// whole P and W in the block, as {pid} and {tid}; then the times and the
// marker's PID as without_varying_numbers has them.
std::string with_task_placeholders(std::string text) {
  for (const auto &[key, placeholder] :
       {std::pair<std::string, std::string>{"    pid: ", "{pid}"},
        std::pair<std::string, std::string>{"    exec_tid: ", "{tid}"}}) {
    for (std::size_t at = text.find(key); at != std::string::npos;
         at = text.find(key, at + 1)) {
      const std::size_t start = at + key.size();
      const std::string number =
          text.substr(start, text.find('\n', start) - start);
      const std::size_t block_start = text.rfind("  ---\n", at);
      const std::size_t block_end =
          std::min(text.find("  ...\n", at), text.size());
      std::string block = text.substr(block_start, block_end - block_start);
      for (std::size_t found = block.find(number); found != std::string::npos;
           found = block.find(number, found + 1)) {
        const auto digit = [&block](std::size_t place) {
          return block[place] >= '0' && block[place] <= '9';
        };
        if ((found == 0 || !digit(found - 1)) &&
            (found + number.size() == block.size() ||
             !digit(found + number.size()))) {
          block.replace(found, number.size(), placeholder);
        }
      }
      text.replace(block_start, block_end - block_start, block);
    }
  }
  return without_varying_numbers(text);
}

// The counts of an observer's point, all classes, each as given.
std::string counts_block(long lost, long misattributed, long ok) {
  return "  counts:\n    lost: " + std::to_string(lost) +
         "\n    missed: 0\n    misattributed: " +
         std::to_string(misattributed) +
         "\n    phantom: 0\n    ghost: 0\n    double_exit: 0\n    "
         "stale: 0\n    ok: " +
         std::to_string(ok) + "\n";
}

struct ReplayCase {
  std::string name;
  std::string mode;
  int status;
  std::string point; // after the pair's, {program} for the program
  // The runner in a PID namespace of its own: the kernel's numbers, the
  // log's and the observer's, are the first namespace's.
  bool in_pid_namespace = false;
};
std::ostream &operator<<(std::ostream &stream, const ReplayCase &item) {
  return stream << item.name;
}
class ReplayedLog : public testing::TestWithParam<ReplayCase> {};

// An observer that tells the runner's own account back is ok in every run;
// one that tells the exec from the thread under the thread's number is
// misattributed in every run, and makes the runner's status 1; lines it
// cannot read are counted and quoted, and the runs it lost are not judged.
TEST_P(ReplayedLog, IsJudgedRunByRunAgainstTheEvents) {
  const std::string log =
      testing::TempDir() + "observed-" + GetParam().name + ".jsonl";
  std::remove(log.c_str());
  const std::string program = program_path();
  const std::vector<std::string> arguments{
      "--runs",     "3",
      "--jobs",     "1",
      "--context",  "events",
      "--events",   log,
      "--observer", replay_observer() + " " + log + " " + GetParam().mode,
      program};
  Result result;
  if (GetParam().in_pid_namespace) {
    if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) {
      GTEST_SKIP() << "a PID namespace of the runner's own needs root and "
                      "unshare";
    }
    Invocation request;
    request.path = "/usr/bin/unshare";
    request.argv = std::vector<std::string>{"/usr/bin/unshare", "--pid",
                                            "--fork", "--mount-proc", runner()};
    request.argv->insert(request.argv->end(), arguments.begin(),
                         arguments.end());
    result = run(request);
  } else {
    result = run_runner(arguments);
  }
  std::remove(log.c_str());
  if (result.out.find("ok 1 " + program + " (events) # SKIP ") !=
      std::string::npos) {
    GTEST_SKIP() << result.out;
  }
  std::string point = GetParam().point;
  for (std::size_t at = point.find("{program}"); at != std::string::npos;
       at = point.find("{program}")) {
    point.replace(at, 9, program);
  }
  EXPECT_EQ(with_task_placeholders(result.out),
            "TAP version 13\n1..2\nok 1 " + program +
                " (events) 3 runs: 3 ok\n" + point +
                "# 1 program in 1 context (1 point), 0 skipped, 3 runs: 3 "
                "ok, 0 fail, 0 error, 0 signal, 0 hung, 0 unexpected; "
                "{seconds} s\n")
      << result.describe();
  EXPECT_EQ(result.exit_status, GetParam().status) << result.describe();
}

const ReplayCase replay_cases[] = {
    {"Right", "right", 0,
     "ok 2 - observer replay-observer: {program} (events): 3 ok\n  ---\n"
     "  source: tracepoint\n  marker_pid: {pid}\n" +
         counts_block(0, 0, 3) + "  ...\n"},
    {"RightInAPidNamespace", "right", 0,
     "ok 2 - observer replay-observer: {program} (events): 3 ok\n  ---\n"
     "  source: tracepoint\n  marker_pid: {pid}\n" +
         counts_block(0, 0, 3) + "  ...\n",
     true},
    {"UnderTheThread", "under-thread", 1,
     "not ok 2 - observer replay-observer: {program} (events): 3 "
     "misattributed\n  ---\n  source: tracepoint\n  marker_pid: {pid}\n" +
         counts_block(0, 3, 0) +
         "  first_misattributed:\n    run: 1\n    pid: {pid}\n"
         "    exec_tid: {tid}\n    lines:\n"
         "      - \"exec pid={pid} old_pid={pid}\"\n"
         "      - \"exec pid={tid} old_pid={tid}\"\n  ...\n"},
    {"GarbageAndALoss", "garbage-and-loss", 0,
     "ok 2 - observer replay-observer: {program} (events): 2 ok, 1 lost\n"
     "  ---\n  source: tracepoint\n  marker_pid: {pid}\n" +
         counts_block(1, 0, 2) +
         "  first_lost:\n    run: 1\n    pid: {pid}\n    exec_tid: {tid}\n"
         "    lines:\n      - \"lost 1 event\"\n      - \"lost 1 event\"\n"
         "  unreadable: 4\n  unreadable_lines:\n"
         "    - \"no JSON: not json\"\n"
         "    - \"no pid: {\\\"event\\\":\\\"exec\\\"}\"\n"
         "    - \"no JSON object: [1,2]\"\n"
         "  losses: 2\n  loss_reports:\n    - \"lost 1 event\"\n"
         "    - \"lost 1 event\"\n  ...\n"},
};
INSTANTIATE_TEST_SUITE_P(Observer, ReplayedLog, testing::ValuesIn(replay_cases),
                         CaseName());

struct UsageCase {
  std::string name;
  std::vector<std::string> arguments;
  std::string error;
};
std::ostream &operator<<(std::ostream &stream, const UsageCase &item) {
  return stream << item.name;
}
class ObserverUsage : public testing::TestWithParam<UsageCase> {};

TEST_P(ObserverUsage, IsRefusedWithStatus2) {
  const Result result = run_runner(GetParam().arguments);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "exec-tid-check-run: " + GetParam().error +
                            "usage: exec-tid-check-run [OPTION...] "
                            "[PROGRAM...]\n       exec-tid-check-run --list "
                            "| --help | --version\n");
  EXPECT_EQ(result.exit_status, 2) << result.describe();
}

const UsageCase usage_cases[] = {
    {"WithoutTheEventsContext",
     {"--observer", "true", "--context", "plain,ptrace"},
     "--observer goes with the events context only, not plain,ptrace\n"},
    {"InTheDefaultContext",
     {"--observer", "true"},
     "--observer goes with the events context only, not plain\n"},
    {"AnUnclosedQuote",
     {"--context", "events", "--observer", "sh -c 'sleep 1"},
     "--observer: an unclosed single quote, at byte 7:\n  sh -c 'sleep 1\n"
     "        ^\n"},
    {"NoCommand",
     {"--context", "events", "--observer", "  "},
     "--observer names no command:   \n"},
    {"NoSuchCommand",
     {"--context", "events", "--observer", "no-such-observer -f"},
     "no such command for --observer: no-such-observer in no-such-observer "
     "-f\n"},
};
INSTANTIATE_TEST_SUITE_P(Observer, ObserverUsage,
                         testing::ValuesIn(usage_cases), CaseName());

struct SkipCase {
  std::string name;
  std::string observer;
  std::string reason;
};
std::ostream &operator<<(std::ostream &stream, const SkipCase &item) {
  return stream << item.name;
}
class ObserverSkip : public testing::TestWithParam<SkipCase> {};

// An observer that is never ready, or ends before the runner stops it, is
// no account of the runs: its point is a SKIP that quotes it, and the runs
// are judged as ever.
TEST_P(ObserverSkip, QuotesTheObserverAndJudgesTheRunsAsEver) {
  const std::string program = program_path();
  const auto start = std::chrono::steady_clock::now();
  const Result result =
      run_runner({"--runs", "2", "--jobs", "2", "--context", "events",
                  "--observer", GetParam().observer, program});
  const auto took = std::chrono::steady_clock::now() - start;
  // The pair's own point skips where the events context cannot run here.
  if (result.out.find("ok 1 " + program + " (events) # SKIP ") !=
      std::string::npos) {
    GTEST_SKIP() << result.out;
  }
  EXPECT_EQ(without_varying_numbers(result.out),
            "TAP version 13\n1..2\nok 1 " + program +
                " (events) 2 runs: 2 ok\nok 2 - observer sh: " + program +
                " (events) # SKIP " + GetParam().reason +
                "\n# 1 program in 1 context (1 point), 0 skipped, 2 runs: 2 "
                "ok, 0 fail, 0 error, 0 signal, 0 hung, 0 unexpected; "
                "{seconds} s\n")
      << result.describe();
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  // 20 s for the ready line and 2 s for each step of the stop, with a
  // wide margin.
  EXPECT_LT(took, std::chrono::seconds(90));
}

const SkipCase skip_cases[] = {
    {"NeverReady", "sh -c 'echo starting up >&2; exec sleep 600'",
     "the observer did not become ready within 20 s: starting up"},
    {"EndedBeforeReady", "sh -c 'echo no tracefs here >&2; exit 1'",
     "the observer ended before it was ready: no tracefs here (exit status "
     "1)"},
    {"SilentAndEnded", "sh -c 'exit 0'",
     "the observer ended before it was ready: it wrote nothing (exit status "
     "0)"},
    {"EndedAfterReady",
     "sh -c 'echo \"{\\\"event\\\":\\\"ready\\\"}\"; echo dying >&2; exit 3'",
     "the observer ended while the runs went on: dying (exit status 3)"},
};
INSTANTIATE_TEST_SUITE_P(Observer, ObserverSkip, testing::ValuesIn(skip_cases),
                         CaseName());

// In JUnit XML an observer's point is named as its line is without TAP's
// dash and its counts, which change from run to run, as a pair's is.
TEST(ObserverPoint, IsNamedInJUnitWithoutItsCounts) {
  const base::result<std::string> xml = tap::junit_xml(
      "TAP version 13\n1..3\nok 1 /p (events) 3 runs: 3 ok\n"
      "not ok 2 - observer a: /p (events): 2 ok, 1 double_exit\n"
      "  ---\n  counts:\n    ok: 2\n  ...\n"
      "ok 3 - observer b: /p (events) # SKIP the observer ended before it "
      "was ready: it wrote nothing (exit status 0)\n",
      "exec-tid-check-run", 1.5);
  ASSERT_TRUE(xml) << xml.failure().describe();
  EXPECT_EQ(*xml,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<testsuites name=\"exec-tid-check-run\" tests=\"3\" "
            "failures=\"1\" errors=\"0\" skipped=\"1\" time=\"1.500\">\n"
            "  <testsuite name=\"exec-tid-check-run\" tests=\"3\" "
            "failures=\"1\" errors=\"0\" skipped=\"1\" time=\"1.500\">\n"
            "    <testcase name=\"/p (events)\" "
            "classname=\"exec-tid-check-run\" />\n"
            "    <testcase name=\"observer a: /p (events)\" "
            "classname=\"exec-tid-check-run\">\n"
            "      <failure message=\"not ok 2 - observer a: /p (events): 2 "
            "ok, 1 double_exit\">  ---\n  counts:\n    ok: 2\n  ...\n"
            "</failure>\n    </testcase>\n"
            "    <testcase name=\"observer b: /p (events)\" "
            "classname=\"exec-tid-check-run\">\n"
            "      <skipped message=\"the observer ended before it was "
            "ready: it wrote nothing (exit status 0)\" />\n"
            "    </testcase>\n  </testsuite>\n</testsuites>\n");
}

// An observer that writes more than the runner reads of one pair: the
// first 64 MiB are read, the rest counted and said; a line past the
// longest is no event, quoted by its first bytes.
TEST(ObserverOutput, IsReadToItsBoundAndTheRestCounted) {
  const std::string program = program_path();
  const Result result =
      run_runner({"--runs", "1", "--context", "events", "--observer",
                  "sh -c 'echo {\\\"event\\\":\\\"ready\\\"}; head -c 68000000 "
                  "/dev/zero | tr \\\\0 x; exec sleep 600'",
                  program});
  if (result.out.find("ok 1 " + program + " (events) # SKIP ") !=
      std::string::npos) {
    GTEST_SKIP() << result.out;
  }
  // The ready line's 18 bytes and 68000000 after it, of which 64 MiB are
  // read.
  EXPECT_EQ(
      with_task_placeholders(result.out),
      "TAP version 13\n1..2\nok 1 " + program +
          " (events) 1 runs: 1 ok\nnot ok 2 - observer sh: " + program +
          " (events): 1 missed\n  ---\n  source: tracepoint\n"
          "  marker_pid: {pid}\n  counts:\n    lost: 0\n    missed: 1\n"
          "    misattributed: 0\n    phantom: 0\n    ghost: 0\n"
          "    double_exit: 0\n    stale: 0\n    ok: 0\n"
          "  first_missed:\n    run: 1\n    pid: {pid}\n"
          "    exec_tid: {tid}\n    lines: []\n  unreadable: 1\n"
          "  unreadable_lines:\n    - \"a line longer than 65536 bytes: " +
          std::string(1024, 'x') +
          "\"\n  bytes_left_out: 891154\n  ...\n"
          "# 1 program in 1 context (1 point), 0 skipped, 1 runs: 1 ok, "
          "0 fail, 0 error, 0 signal, 0 hung, 0 unexpected; {seconds} "
          "s\n")
      << result.describe();
  EXPECT_EQ(result.exit_status, 1) << result.describe();
}

} // namespace
} // namespace exec_tid_check_test
