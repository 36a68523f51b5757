// The process's whole identity across its exec, as the runner checks it
// at every run: the stat fields it reads, the judgement of what it saw,
// and stand-ins that break each property a process can break on its own;
// and a run whose outputs ended but whose end never came, lost at once.
#include "case_name.h"
#include "identity.h"
#include "observations.h"
#include "process_status.h"
#include "program.h"
#include "runner_run.h"
#include "tool_paths.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace exec_tid_check_test {
namespace {

// Fields 4 to 6 and 22 of a stat line, whatever the name between its
// parentheses holds; a line without every field gives nothing.
TEST(ProcessIdentity, TakesParentGroupSessionAndStartTimeFromAStatLine) {
  struct Case {
    std::string text;
    std::optional<runner::process_identity> found;
  };
  const std::string tail = " 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 3 0 ";
  const Case cases[] = {
      {"42 (exec-tid-check) S 7 8 9" + tail + "5123 1 2 3\n",
       runner::process_identity{'S', 7, 8, 9, 5123}},
      // A name with blanks and a closing parenthesis of its own.
      {"42 (a) Z 1 2 3 (b) R 10 11 12" + tail + "77\n",
       runner::process_identity{'R', 10, 11, 12, 77}},
      {"42 (z) Z 10 0 0" + tail + "18446744073709551615 9\n",
       runner::process_identity{'Z', 10, 0, 0, 18446744073709551615ULL}},
      {"42 (short) S 7 8 9 0 -1\n", std::nullopt},
      {"42 (x) S -7 8 9" + tail + "5123\n", std::nullopt},
      {"42 (x) S 7 8 9" + tail + "51x23\n", std::nullopt},
      {"42 (x) S 7 8  9" + tail + "5123\n", std::nullopt},
      {"42 (x) SS 7 8 9" + tail + "5123\n", std::nullopt},
      {"42 x S 7 8 9" + tail + "5123\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case &item : cases) {
    EXPECT_EQ(runner::process_identity_of(item.text), item.found) << item.text;
  }
}

// What the runner saw: the stat fields at each look, the threads beside
// the new image (none: not looked at), the pidfd at the end.
struct Looks {
  std::optional<runner::process_identity> at_start;
  std::optional<runner::process_identity> in_new_image;
  std::optional<runner::process_identity> at_end;
  bool threads_looked = false;
  std::vector<pid_t> other_threads;
  std::optional<int> pidfd_refusal;
  std::optional<bool> pidfd_ended;

  [[nodiscard]] runner::identity_looks taken() const {
    runner::identity_looks looks;
    looks.at_start = at_start;
    looks.in_new_image = in_new_image;
    looks.at_end = at_end;
    if (threads_looked) {
      looks.other_threads = other_threads;
    }
    looks.pidfd_refusal = pidfd_refusal;
    looks.pidfd_ended = pidfd_ended;
    return looks;
  }
};

struct IdentityCase {
  std::string name;
  Looks looks;
  std::vector<std::string> problems;
  std::vector<std::pair<std::string, std::string>> facts;
  std::vector<pid_t> threads; // threads_in_new_image; empty: none
};

std::ostream &operator<<(std::ostream &stream, const IdentityCase &item) {
  return stream << item.name;
}

class IdentityJudgement : public testing::TestWithParam<IdentityCase> {};

constexpr pid_t run_pid = 4000;
constexpr runner::process_identity launcher{'S', 100, 100, 90, 5000};

runner::process_identity with_start(unsigned long long start_time) {
  runner::process_identity changed = launcher;
  changed.start_time = start_time;
  return changed;
}

runner::process_identity with_ids(pid_t parent, pid_t group, pid_t session) {
  return runner::process_identity{'S', parent, group, session,
                                  launcher.start_time};
}

TEST_P(IdentityJudgement, NamesEachBrokenPropertyWithItsValues) {
  const IdentityCase &row = GetParam();
  const runner::identity_findings found =
      runner::judge_identity(row.looks.taken(), run_pid);
  EXPECT_EQ(found.problems, row.problems);
  std::vector<std::pair<std::string, std::string>> facts;
  for (const runner::seen_fact &fact : found.facts) {
    facts.emplace_back(fact.key, fact.text);
  }
  EXPECT_EQ(facts, row.facts);
  if (row.threads.empty()) {
    EXPECT_TRUE(found.seen.empty());
  } else {
    ASSERT_EQ(found.seen.size(), 1u);
    EXPECT_EQ(found.seen[0].key, "threads_in_new_image");
    EXPECT_EQ(found.seen[0].numbers, row.threads);
  }
}

const IdentityCase identity_cases[] = {
    {"KeptIdentityIsNoProblem",
     {launcher, launcher, launcher, true, {}, 0, true},
     {},
     {},
     {}},
    // Nothing seen, nothing judged: a look that /proc could not answer.
    {"NothingSeenIsNoProblem", {}, {}, {}, {}},
    {"ThreadBesideTheNewImage",
     {launcher, launcher, launcher, true, {4003}, 0, true},
     {"the new image is not the process's only thread: /proc/4000/task "
      "lists 2 threads while it runs"},
     {},
     {4000, 4003}},
    // The start time of a zombie, seen only at the end, counts as much.
    {"StartTimeOfTheWorker",
     {launcher, std::nullopt, with_start(5003), false, {}, 0, true},
     {"the start time changed across the exec: /proc/4000/stat field 22 was "
      "5000, then 5003"},
     {{"start_time_before", "5000"}, {"start_time_after", "5003"}},
     {}},
    {"StartTimeChangedWhileTheNewImageRuns",
     {launcher, with_start(5002), with_start(5002), false, {}, 0, true},
     {"the start time changed across the exec: /proc/4000/stat field 22 was "
      "5000, then 5002"},
     {{"start_time_before", "5000"}, {"start_time_after", "5002"}},
     {}},
    {"ParentGroupAndSessionEachNamed",
     {launcher,
      with_ids(1, 4000, 4000),
      with_ids(1, 4000, 4000),
      false,
      {},
      0,
      true},
     {"the parent changed across the exec: was 100, then 1",
      "the process group changed across the exec: was 100, then 4000",
      "the session changed across the exec: was 90, then 4000"},
     {{"parent_before", "100"},
      {"parent_after", "1"},
      {"process_group_before", "100"},
      {"process_group_after", "4000"},
      {"session_before", "90"},
      {"session_after", "4000"}},
     {}},
    {"PidfdReferringToNoProcess",
     {launcher, launcher, launcher, false, {}, ESRCH, true},
     {"the runner's pidfd of the launcher no longer refers to the process: "
      "a signal 0 through it gives ESRCH (No such process)"},
     {{"pidfd_signal", "ESRCH (No such process)"}},
     {}},
    {"EndThatReachedOnlyWaitid",
     {launcher, launcher, launcher, false, {}, 0, false},
     {"the process's end reached waitid but not the runner's pidfd of the "
      "launcher"},
     {{"pidfd_at_end",
       "not readable: the kernel says the process has not ended"}},
     {}},
    // Without a look at the start there is nothing to compare with.
    {"NoStartNoComparison",
     {std::nullopt,
      with_start(1),
      with_ids(1, 2, 3),
      false,
      {},
      std::nullopt,
      std::nullopt},
     {},
     {},
     {}},
};
INSTANTIATE_TEST_SUITE_P(Runner, IdentityJudgement,
                         testing::ValuesIn(identity_cases), CaseName());

struct StandInCase {
  std::string name;
  std::string stand_in;
  std::string context; // "" for the plain context, unnamed in the report
  std::string block;   // the first run's fields after its stderr
  std::string why;     // {group} and {session}: the runner's own
};

std::ostream &operator<<(std::ostream &stream, const StandInCase &item) {
  return stream << item.name;
}

class IdentityStandIn : public testing::TestWithParam<StandInCase> {};

std::string with_runner_ids(std::string text) {
  text = with_marker(std::move(text), "{group}", std::to_string(::getpgrp()));
  return with_marker(std::move(text), "{session}", std::to_string(::getsid(0)));
}

// A stand-in that breaks one property of its identity by itself, in every
// context whose run is the process itself: each run is unexpected, with
// the property's words and the values the runner saw.
TEST_P(IdentityStandIn, RunIsUnexpectedWithThePropertysWordsAndValues) {
  const StandInCase &row = GetParam();
  const std::string path = stand_in(row.stand_in);
  std::vector<std::string> arguments{"--runs", "3", "--jobs", "3"};
  if (!row.context.empty()) {
    arguments.insert(arguments.end(), {"--context", row.context});
  }
  arguments.push_back(path);
  const Result result = run_runner(arguments);
  if (result.out.find("# SKIP") != std::string::npos) {
    GTEST_SKIP() << result.out;
  }
  const std::string pair =
      row.context.empty() ? path : path + " (" + row.context + ")";
  EXPECT_EQ(result.exit_status, 1) << result.describe();
  EXPECT_EQ(
      with_tid_placeholders(with_pid_placeholders(result.out)),
      with_runner_ids(
          "TAP version 13\n1..1\nnot ok 1 " + pair +
          " 3 runs: 3 unexpected\n  ---\n  first_unexpected:\n    pid: "
          "{pid}\n    ended: \"exit status 0\"\n    why: \"" +
          row.why +
          "\"\n    stdout: \"\"\n    stderr: \"OK: Child Parent PID {pid} == "
          "Exec PID {pid}\\n\"\n" +
          row.block + "  ...\n# 1 " +
          (row.context.empty() ? "program (0 skipped)"
                               : "program in 1 context (1 point), 0 skipped") +
          ", 3 runs: 0 ok, 0 fail, 0 error, 0 signal, 0 "
          "hung, 3 unexpected; {seconds} s\n"))
      << result.describe();
}

const std::string thread_why = "the new image is not the process's only "
                               "thread: /proc/{pid}/task lists 2 threads "
                               "while it runs";
const std::string thread_block =
    "    threads_in_new_image:\n      - {pid}\n      - {tid}\n";
const std::string group_why =
    "the process group changed across the exec: was {group}, then {pid}";
const std::string group_block =
    "    process_group_before: \"{group}\"\n    process_group_after: "
    "\"{pid}\"\n";
const std::string session_why =
    group_why + "; the session changed across the exec: was {session}, then "
                "{pid}";
const std::string session_block =
    group_block +
    "    session_before: \"{session}\"\n    session_after: \"{pid}\"\n";

const StandInCase stand_in_cases[] = {
    {"ThreadLivingOnBesideTheVerdict", "thread-lives-on", "", thread_block,
     thread_why},
    {"ThreadLivingOnInAPidNamespace", "thread-lives-on", "pid-namespace",
     thread_block, thread_why},
    {"NewProcessGroup", "new-process-group", "", group_block, group_why},
    {"NewProcessGroupInAPidNamespace", "new-process-group", "pid-namespace",
     group_block, group_why},
    {"NewSession", "new-session", "", session_block, session_why},
    {"NewSessionInAPidNamespace", "new-session", "pid-namespace", session_block,
     session_why},
};
INSTANTIATE_TEST_SUITE_P(Runner, IdentityStandIn,
                         testing::ValuesIn(stand_in_cases), CaseName());

// Both outputs ended and the end never came: the run is lost within the
// output bound (3 s), long before its timeout, and the pair stops there.
TEST(Runner, RunWhoseOutputsEndedButWhoseEndNeverCameIsLostAtOnce) {
  const std::string path = stand_in("outputs-closed");
  const Result result =
      run_runner({"--runs", "3", "--jobs", "1", "--timeout", "600", path});
  EXPECT_EQ(result.exit_status, 1) << result.describe();
  EXPECT_EQ(with_pid_placeholders(result.out),
            "TAP version 13\n1..1\nnot ok 1 " + path +
                " 1 runs: 1 unexpected\n  ---\n  first_unexpected:\n    "
                "pid: {pid}\n    ended: \"both outputs ended, and it was never "
                "reaped: killed with SIGKILL then, and left to the kernel\"\n"
                "    why: \"the kernel lost the process: its outputs ended at "
                "0 s, and no end came within 3 s\"\n    stdout: \"\"\n    "
                "stderr: \"\"\n    pidfd: \"not readable: the kernel says the "
                "process has not ended\"\n    waitid: \"0, and no end to "
                "report\"\n    proc_listing: \"lists {pid}\"\n    proc_entry: "
                "\"/proc/{pid} is there\"\n    proc_threads:\n      - "
                "{pid}\n  ...\n# the kernel lost a run: no more were started, "
                "1 of 3 runs done\n# 1 program (0 skipped), 1 runs: 0 ok, 0 "
                "fail, 0 error, 0 signal, 0 hung, 1 unexpected; {seconds} s\n"
                "# left to the kernel: 1 killed run whose end never came: PID "
                "{pid}\n")
      << result.describe();
}

} // namespace
} // namespace exec_tid_check_test
