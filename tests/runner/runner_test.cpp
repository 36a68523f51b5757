// exec-tid-check-run as a whole program: how it judges each way a run can
// end (through stand-ins), its bad arguments, an interrupt, the real builds.
#include "captured_text.h"
#include "case_name.h"
#include "elf_file.h"
#include "foreign_program.h"
#include "program.h"
#include "runner_run.h"
#include "scratch_directory.h"
#include "tool_paths.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <thread>

namespace exec_tid_check_test {

namespace {

// An instrumented build, which valgrind cannot run.
bool has_sanitizer_runtime(const std::string &path) {
  const ElfFacts facts = elf_facts(path);
  return std::any_of(facts.needed.begin(), facts.needed.end(),
                     [](const std::string &library) {
                       return library.rfind("libasan", 0) == 0;
                     });
}

// Replaces every "{NAME}" by the stand-in's path.
std::string with_path(std::string text, const std::string &path) {
  return with_marker(std::move(text), "{path}", path);
}

struct JudgingCase {
  std::string name;
  std::string stand_in;
  int status;
  std::string report; // {path} for the stand-in, {pid} and {seconds} vary
};

std::ostream &operator<<(std::ostream &stream, const JudgingCase &item) {
  return stream << item.name;
}

class Judging : public testing::TestWithParam<JudgingCase> {};

constexpr char totals_tail[] = "; {seconds} s\n";

TEST_P(Judging, ClassifiesEveryRunAndReportsTheFirstOfEachClass) {
  const JudgingCase &row = GetParam();
  const std::string path = stand_in(row.stand_in);
  const Result result =
      run_runner({"--runs", "3", "--jobs", "3", "--timeout", "1", path});
  EXPECT_EQ(result.exit_status, row.status) << result.describe();
  EXPECT_EQ(without_varying_numbers(result.out), with_path(row.report, path))
      << result.describe();
  EXPECT_EQ(result.err, "");
}

std::string totals(const std::string &counts) {
  return "# 1 program (0 skipped), 3 runs: " + counts + totals_tail;
}

const JudgingCase judging_cases[] = {
    {"OkLineForItsOwnPidIsOk", "ok-own-pid", 0,
     "TAP version 13\n1..1\nok 1 {path} 3 runs: 3 ok\n" +
         totals("3 ok, 0 fail, 0 error, 0 signal, 0 hung, 0 unexpected")},
    {"OkLineForAnotherPidIsUnexpected", "ok-other-pid", 1,
     "TAP version 13\n1..1\nnot ok 1 {path} 3 runs: 3 unexpected\n"
     "  ---\n  first_unexpected:\n    pid: {pid}\n    ended: \"exit status "
     "0\"\n"
     "    why: \"the OK line is for another PID than the run's own\"\n"
     "    stdout: \"\"\n"
     "    stderr: \"OK: Child Parent PID {pid} == Exec PID {pid}\\n\"\n  "
     "...\n" +
         totals("0 ok, 0 fail, 0 error, 0 signal, 0 hung, 3 unexpected")},
    {"FailLineIsFail", "fail-line", 1,
     "TAP version 13\n1..1\nnot ok 1 {path} 3 runs: 3 fail\n"
     "  ---\n  first_fail:\n    pid: {pid}\n    ended: \"exit status 1\"\n"
     "    stdout: \"\"\n"
     "    stderr: \"FAIL: Child Parent PID {pid} == Exec PID {pid}\\n\"\n  "
     "...\n" +
         totals("0 ok, 3 fail, 0 error, 0 signal, 0 hung, 0 unexpected")},
    {"LauncherReportIsError", "launcher-error", 1,
     "TAP version 13\n1..1\nnot ok 1 {path} 3 runs: 3 error\n"
     "  ---\n  first_error:\n    pid: {pid}\n    ended: \"exit status 1\"\n"
     "    stdout: \"Creating thread 0\\n\"\n"
     "    stderr: \"execv\\n: No such file or directory\\n\"\n  ...\n" +
         totals("0 ok, 0 fail, 3 error, 0 signal, 0 hung, 0 unexpected")},
    {"CrashIsSignalAndNamesIt", "crash", 1,
     "TAP version 13\n1..1\nnot ok 1 {path} 3 runs: 3 signal\n"
     "  ---\n  first_signal:\n    pid: {pid}\n"
     "    ended: \"killed by signal " +
         std::to_string(SIGSEGV) +
         " (SIGSEGV)\"\n"
         "    stdout: \"\"\n    stderr: \"\"\n  ...\n" +
         totals("0 ok, 0 fail, 0 error, 3 signal, 0 hung, 0 unexpected")},
    {"HangIsKilledAfterTheTimeout", "hang", 1,
     "TAP version 13\n1..1\nnot ok 1 {path} 3 runs: 3 hung\n"
     "  ---\n  first_hung:\n    pid: {pid}\n"
     "    ended: \"killed with SIGKILL after the timeout\"\n"
     "    state_at_timeout: \"S (sleeping)\"\n    threads_at_timeout: 1\n"
     "    stdout: \"\"\n    stderr: \"\"\n  ...\n" +
         totals("0 ok, 0 fail, 0 error, 0 signal, 3 hung, 0 unexpected")},
    {"OkLineWithStatusOneIsUnexpected", "ok-status-1", 1,
     "TAP version 13\n1..1\nnot ok 1 {path} 3 runs: 3 unexpected\n"
     "  ---\n  first_unexpected:\n    pid: {pid}\n    ended: \"exit status "
     "1\"\n"
     "    why: \"exit status 1 after an OK line\"\n"
     "    stdout: \"\"\n"
     "    stderr: \"OK: Child Parent PID {pid} == Exec PID {pid}\\n\"\n  "
     "...\n" +
         totals("0 ok, 0 fail, 0 error, 0 signal, 0 hung, 3 unexpected")},
    // Its 1 MiB on standard output fills the pipe long before the end: the
    // runner must read it as it comes (standard output is not judged).
    {"OutputBeyondWhatAPipeHoldsIsReadWhileItRuns", "loud-ok", 0,
     "TAP version 13\n1..1\nok 1 {path} 3 runs: 3 ok\n" +
         totals("3 ok, 0 fail, 0 error, 0 signal, 0 hung, 0 unexpected")},
    // 8193 bytes on standard error: the report quotes the first 4096 and
    // the last 4096, and says how many it left out between them.
    {"OutputBeyondTheKeptBoundKeepsItsHeadAndTail", "long-error", 1,
     "TAP version 13\n1..1\nnot ok 1 {path} 3 runs: 3 error\n"
     "  ---\n  first_error:\n    pid: {pid}\n    ended: \"exit status 1\"\n"
     "    stdout: \"\"\n    stderr: \"" +
         std::string(4096, 'x') + "\"\n    stderr_left_out: 1\n" +
         "    stderr_tail: \"" + std::string(4096, 'x') + "\"\n  ...\n" +
         totals("0 ok, 0 fail, 3 error, 0 signal, 0 hung, 0 unexpected")},
};
INSTANTIATE_TEST_SUITE_P(Runner, Judging, testing::ValuesIn(judging_cases),
                         CaseName());

struct ContextCase {
  std::string name;
  std::vector<std::string> options;
  std::string stand_in; // empty: the real build; "static": its static build
  int status;
  // {path} for the program judged, {waits} and {leaves} for the wrappers
  // that wait for their program or leave it, {fails} for one that fails on
  // its own, {terminal} for one that carries the program's standard error
  // on its standard output as a terminal does, in options too.
  std::string report;
};

// The start of a shell wrapper's script that runs the probe's helper, its
// $0, as it is, and goes on to the rest with any other program.
const std::string helper_passes =
    "case \"$0\" in */exec-tid-check-run-probe) exec \"$0\";; esac;";

std::string with_paths(std::string text, const std::string &path) {
  for (const auto &[marker, value] :
       {std::pair<std::string, std::string>{"{waits}",
                                            stand_in("wrapper-waits")},
        {"{leaves}", stand_in("wrapper-leaves")},
        {"{fails}", stand_in("wrapper-fails")},
        {"{terminal}", stand_in("wrapper-terminal")},
        {"{loud}", stand_in("wrapper-loud")},
        {"{helper}", helper_passes}}) {
    text = with_marker(std::move(text), marker, value);
  }
  return with_path(text, path);
}

std::ostream &operator<<(std::ostream &stream, const ContextCase &item) {
  return stream << item.name;
}

class ContextJudging : public testing::TestWithParam<ContextCase> {};

TEST_P(ContextJudging, AddsWhatTheContextSawToEveryRun) {
  const ContextCase &row = GetParam();
  const std::string path = row.stand_in.empty()       ? program_path()
                           : row.stand_in == "static" ? static_build()
                                                      : stand_in(row.stand_in);
  if (access(path.c_str(), X_OK) != 0) {
    GTEST_SKIP() << "no such build here: " << path;
  }
  std::vector<std::string> arguments{"--runs", "2", "--jobs", "2"};
  for (const std::string &option : row.options) {
    arguments.push_back(with_paths(option, path));
  }
  arguments.push_back(path);
  const Result result = run_runner(arguments, traced_settings);
  if (result.out.find(" # SKIP ") != std::string::npos) {
    GTEST_SKIP() << result.out;
  }
  EXPECT_EQ(result.exit_status, row.status) << result.describe();
  EXPECT_EQ(with_pid_placeholders(result.out), with_paths(row.report, path))
      << result.describe();
  EXPECT_EQ(result.err, "");
}

const std::string every_context_ok =
    "TAP version 13\n1..4\n"
    "ok 1 {path} (plain) 2 runs: 2 ok\n"
    "ok 2 {path} (ptrace) 2 runs: 2 ok\n"
    "ok 3 {path} (seccomp-notify) 2 runs: 2 ok\n"
    "ok 4 {path} (pid-namespace) 2 runs: 2 ok\n"
    "# 1 program in 4 contexts (4 points), 0 skipped, 8 runs: 8 ok, 0 fail, 0 "
    "error, 0 signal, 0 hung, 0 unexpected; {seconds} s\n";

const ContextCase context_cases[] = {
    // The verdict alone is OK; the tracer and the supervisor see that the
    // exec came from the main thread.
    {"ExecFromTheMainThreadIsUnexpectedUnderPtraceAndSeccomp",
     {"--context", "plain,ptrace,seccomp-notify"},
     "main-thread-exec",
     1,
     "TAP version 13\n1..3\n"
     "ok 1 {path} (plain) 2 runs: 2 ok\n"
     "not ok 2 {path} (ptrace) 2 runs: 2 unexpected\n"
     "  ---\n  first_unexpected:\n    pid: {pid}\n    ended: \"exit status "
     "0\"\n"
     "    why: \"the exec came from the main thread: its event message is "
     "the PID\"\n"
     "    stdout: \"\"\n"
     "    stderr: \"OK: Child Parent PID {pid} == Exec PID {pid}\\n\"\n"
     "    threads_created: []\n    exec_event_pids:\n      - {pid}\n"
     "    exec_event_messages:\n      - {pid}\n  ...\n"
     "not ok 3 {path} (seccomp-notify) 2 runs: 2 unexpected\n"
     "  ---\n  first_unexpected:\n    pid: {pid}\n    ended: \"exit status "
     "0\"\n"
     "    why: \"the exec came from the main thread: its notification names "
     "the PID\"\n"
     "    stdout: \"\"\n"
     "    stderr: \"OK: Child Parent PID {pid} == Exec PID {pid}\\n\"\n"
     "    notified_threads:\n      - {pid}\n      - {pid}\n"
     "    thread_groups:\n      - {pid}\n      - {pid}\n  ...\n"
     "# 1 program in 3 contexts (3 points), 0 skipped, 6 runs: 2 ok, 0 fail, 0 "
     "error, 0 signal, 0 hung, 4 unexpected; {seconds} s\n"},
    // No exec at all: the tracer sees none after the run's own start.
    {"NoExecIsUnexpectedUnderPtrace",
     {"--context", "ptrace"},
     "ok-own-pid",
     1,
     "TAP version 13\n1..1\n"
     "not ok 1 {path} (ptrace) 2 runs: 2 unexpected\n"
     "  ---\n  first_unexpected:\n    pid: {pid}\n    ended: \"exit status "
     "0\"\n"
     "    why: \"0 exec events after the run's own start, not 1\"\n"
     "    stdout: \"\"\n"
     "    stderr: \"OK: Child Parent PID {pid} == Exec PID {pid}\\n\"\n"
     "    threads_created: []\n    exec_event_pids: []\n"
     "    exec_event_messages: []\n  ...\n"
     "# 1 program in 1 context (1 point), 0 skipped, 2 runs: 0 ok, 0 fail, 0 "
     "error, 0 signal, 0 hung, 2 unexpected; {seconds} s\n"},
    // The namespace's init must see itself as PID 1.
    {"OkLineForAnotherPidIsUnexpectedAsTheNamespaceInit",
     {"--context", "pid-namespace"},
     "ok-other-pid",
     1,
     "TAP version 13\n1..1\n"
     "not ok 1 {path} (pid-namespace) 2 runs: 2 unexpected\n"
     "  ---\n  first_unexpected:\n    pid: {pid}\n    ended: \"exit status "
     "0\"\n"
     "    why: \"the OK line is for another PID than 1, the namespace's "
     "init\"\n"
     "    stdout: \"\"\n"
     "    stderr: \"OK: Child Parent PID {pid} == Exec PID {pid}\\n\"\n"
     "  ...\n"
     "# 1 program in 1 context (1 point), 0 skipped, 2 runs: 0 ok, 0 fail, 0 "
     "error, 0 signal, 0 hung, 2 unexpected; {seconds} s\n"},
    {"RealBuildIsOkInEveryContext",
     {"--context", "plain,ptrace,seccomp-notify,pid-namespace"},
     "",
     0,
     every_context_ok},
    {"StaticBuildIsOkInEveryContext",
     {"--context", "plain,ptrace,seccomp-notify,pid-namespace"},
     "static",
     0,
     every_context_ok},
    // A wrapper that waits for the program it started: the OK line names
    // the program's PID, not the run's, and is ok.
    {"WrapperThatWaitsIsOk",
     {"--under", "{waits} {}"},
     "",
     0,
     "TAP version 13\n1..1\n"
     "ok 1 {path} (under {waits} {}) 2 runs: 2 ok\n"
     "# 1 program in 1 context (1 point), 0 skipped, 2 runs: 2 ok, 0 fail, 0 "
     "error, 0 signal, 0 hung, 0 unexpected; {seconds} s\n"},
    // A wrapper that ends before its program has said anything, and that
    // runs the probe's helper as it should.
    {"WrapperThatLeavesItsProgramHasNoVerdict",
     {"--under", "sh -c '{helper} exec {leaves} \"$0\" \"$@\"' {}"},
     "",
     1,
     "TAP version 13\n1..1\n"
     "not ok 1 {path} (under sh -c '{helper} exec {leaves} \"$0\" \"$@\"' "
     "{}) 2 runs: 2 unexpected\n"
     "  ---\n  first_unexpected:\n    pid: {pid}\n    ended: \"exit status "
     "0\"\n"
     "    why: \"no verdict\"\n"
     "    stdout: \"\"\n    stderr: \"\"\n  ...\n"
     "# 1 program in 1 context (1 point), 0 skipped, 2 runs: 0 ok, 0 fail, 0 "
     "error, 0 signal, 0 hung, 2 unexpected; {seconds} s\n"},
    {"FailLineUnderAWrapperIsFail",
     {"--under", "{waits}"},
     "fail-line",
     1,
     "TAP version 13\n1..1\n"
     "not ok 1 {path} (under {waits}) 2 runs: 2 fail\n"
     "  ---\n  first_fail:\n    pid: {pid}\n    ended: \"exit status 1\"\n"
     "    verdict_on: \"stderr\"\n"
     "    stdout: \"\"\n"
     "    stderr: \"FAIL: Child Parent PID {pid} == Exec PID {pid}\\n\"\n"
     "  ...\n"
     "# 1 program in 1 context (1 point), 0 skipped, 2 runs: 0 ok, 2 fail, 0 "
     "error, 0 signal, 0 hung, 0 unexpected; {seconds} s\n"},
    // A sandbox that cannot set itself up: its own failure, not the
    // program's error.
    {"WrapperThatFailsOnItsOwnIsUnexpected",
     {"--under", "sh -c '{helper} exec {fails} \"$0\" \"$@\"' {}"},
     "",
     1,
     "TAP version 13\n1..1\n"
     "not ok 1 {path} (under sh -c '{helper} exec {fails} \"$0\" \"$@\"' "
     "{}) 2 runs: 2 unexpected\n"
     "  ---\n  first_unexpected:\n    pid: {pid}\n    ended: \"exit status "
     "1\"\n"
     "    why: \"the wrapper ended with status 1 and no verdict\"\n"
     "    stdout: \"\"\n"
     "    stderr: \"wrapper: cannot set up the sandbox\\n\"\n  ...\n"
     "# 1 program in 1 context (1 point), 0 skipped, 2 runs: 0 ok, 0 fail, 0 "
     "error, 0 signal, 0 hung, 2 unexpected; {seconds} s\n"},
    // The program's own report of a failed call still makes an error.
    {"ProgramsOwnReportUnderAWrapperIsError",
     {"--under", "{waits}"},
     "launcher-error",
     1,
     "TAP version 13\n1..1\n"
     "not ok 1 {path} (under {waits}) 2 runs: 2 error\n"
     "  ---\n  first_error:\n    pid: {pid}\n    ended: \"exit status 1\"\n"
     "    stdout: \"Creating thread 0\\n\"\n"
     "    stderr: \"execv\\n: No such file or directory\\n\"\n  ...\n"
     "# 1 program in 1 context (1 point), 0 skipped, 2 runs: 0 ok, 0 fail, 2 "
     "error, 0 signal, 0 hung, 0 unexpected; {seconds} s\n"},
    // The verdict on standard output, as CR LF: ok, and the report says
    // where it came.
    {"VerdictCarriedAsATerminalIsOk",
     {"--under", "{terminal} {}"},
     "",
     0,
     "TAP version 13\n1..1\n"
     "ok 1 {path} (under {terminal} {}) 2 runs: 2 ok\n"
     "# 2 of 2 runs had their verdict on standard output\n"
     "# 1 program in 1 context (1 point), 0 skipped, 2 runs: 2 ok, 0 fail, 0 "
     "error, 0 signal, 0 hung, 0 unexpected; {seconds} s\n"},
    // 1 MiB of the wrapper's own lines on standard error before the
    // program and 1 MiB after it: the verdict line between them decides.
    // Quotes as in a shell: sh gets its script as one word, and runs the
    // program with exec.
    {"WrapperWordsQuotedAsInAShellReachItWhole",
     {"--under", "sh -c 'exec \"$0\" \"$@\"' {}"},
     "",
     0,
     "TAP version 13\n1..1\n"
     "ok 1 {path} (under sh -c 'exec \"$0\" \"$@\"' {}) 2 runs: 2 ok\n"
     "# 1 program in 1 context (1 point), 0 skipped, 2 runs: 2 ok, 0 fail, 0 "
     "error, 0 signal, 0 hung, 0 unexpected; {seconds} s\n"},
    {"VerdictAmidAWrappersLongOutputIsOk",
     {"--under", "{loud} {}"},
     "",
     0,
     "TAP version 13\n1..1\n"
     "ok 1 {path} (under {loud} {}) 2 runs: 2 ok\n"
     "# 1 program in 1 context (1 point), 0 skipped, 2 runs: 2 ok, 0 fail, 0 "
     "error, 0 signal, 0 hung, 0 unexpected; {seconds} s\n"},
    {"VerdictAmidAStaticBuildsWrapperOutputIsOk",
     {"--under", "{loud} {}"},
     "static",
     0,
     "TAP version 13\n1..1\n"
     "ok 1 {path} (under {loud} {}) 2 runs: 2 ok\n"
     "# 1 program in 1 context (1 point), 0 skipped, 2 runs: 2 ok, 0 fail, 0 "
     "error, 0 signal, 0 hung, 0 unexpected; {seconds} s\n"},
    {"FailLineCarriedAsATerminalIsFail",
     {"--under", "{terminal}"},
     "fail-line",
     1,
     "TAP version 13\n1..1\n"
     "not ok 1 {path} (under {terminal}) 2 runs: 2 fail\n"
     "  ---\n  first_fail:\n    pid: {pid}\n    ended: \"exit status 1\"\n"
     "    verdict_on: \"stdout\"\n"
     "    stdout: \"FAIL: Child Parent PID {pid} == Exec PID {pid}\\x0d\\n\"\n"
     "    stderr: \"\"\n  ...\n"
     "# 2 of 2 runs had their verdict on standard output\n"
     "# 1 program in 1 context (1 point), 0 skipped, 2 runs: 0 ok, 2 fail, 0 "
     "error, 0 signal, 0 hung, 0 unexpected; {seconds} s\n"},
};
INSTANTIATE_TEST_SUITE_P(Runner, ContextJudging,
                         testing::ValuesIn(context_cases), CaseName());

// The exec comes from a process the run forked, not from a thread of the
// run, and the new image names the run's PID, so the verdict alone is OK.
// The tracer follows no fork and sees no exec; the supervisor is told the
// thread group of the thread that notified, and it is not the run's.
TEST(Runner, ExecFromAnotherProcessIsUnexpectedUnderPtraceAndSeccomp) {
  const std::string path = stand_in("child-process-exec");
  const Result result = run_runner({"--runs", "2", "--jobs", "2", "--context",
                                    "plain,ptrace,seccomp-notify", path});
  if (result.out.find(" # SKIP ") != std::string::npos) {
    GTEST_SKIP() << result.out;
  }
  std::string report = with_pid_placeholders(result.out);
  // The forked process's PID, as the supervisor's report names it.
  const std::string groups = "    thread_groups:\n      - {pid}\n      - ";
  const size_t from = report.find(groups);
  ASSERT_NE(from, std::string::npos) << result.describe();
  const size_t start = from + groups.size();
  const std::string child =
      report.substr(start, report.find('\n', start) - start);
  for (size_t at = report.find(child); at != std::string::npos;
       at = report.find(child, at)) {
    report.replace(at, child.size(), "{child}");
  }
  EXPECT_EQ(result.exit_status, 1) << result.describe();
  EXPECT_EQ(
      report,
      with_path(
          "TAP version 13\n1..3\n"
          "ok 1 {path} (plain) 2 runs: 2 ok\n"
          "not ok 2 {path} (ptrace) 2 runs: 2 unexpected\n"
          "  ---\n  first_unexpected:\n    pid: {pid}\n    ended: \"exit "
          "status 0\"\n"
          "    why: \"0 exec events after the run's own start, not 1\"\n"
          "    stdout: \"\"\n"
          "    stderr: \"OK: Child Parent PID {pid} == Exec PID {pid}\\n\"\n"
          "    threads_created: []\n    exec_event_pids: []\n"
          "    exec_event_messages: []\n  ...\n"
          "not ok 3 {path} (seccomp-notify) 2 runs: 2 unexpected\n"
          "  ---\n  first_unexpected:\n    pid: {pid}\n    ended: \"exit "
          "status 0\"\n"
          "    why: \"the exec's notification came from a thread of {child}, "
          "not of the run\"\n"
          "    stdout: \"\"\n"
          "    stderr: \"OK: Child Parent PID {pid} == Exec PID {pid}\\n\"\n"
          "    notified_threads:\n      - {pid}\n      - {child}\n"
          "    thread_groups:\n      - {pid}\n      - {child}\n  ...\n"
          "# 1 program in 3 contexts (3 points), 0 skipped, 6 runs: 2 ok, 0 "
          "fail, 0 error, 0 signal, 0 hung, 4 unexpected; {seconds} s\n",
          path))
      << result.describe();
  EXPECT_EQ(result.err, "");
}

// The machine refusing a context: a process traced already (here by
// strace) cannot ask to be traced again, and a user namespace allowed no
// more namespaces refuses a new one to a runner without the privilege to
// make a PID namespace alone (its capabilities dropped). The pair skips
// with the cause in words and the kernel's error; every pair skipped is
// status 4, one that ran beside it is not.
struct RefusalCase {
  std::string name;
  std::vector<std::string> command; // {runner}, {program}
  std::string needs;                // a program the case needs
  int status;
  std::string report;
};

std::ostream &operator<<(std::ostream &stream, const RefusalCase &item) {
  return stream << item.name;
}

class RefusedContext : public testing::TestWithParam<RefusalCase> {};

TEST_P(RefusedContext, SkipsThePairWithTheKernelsReason) {
  const RefusalCase &row = GetParam();
  Invocation request;
  request.argv = std::vector<std::string>{};
  for (const std::string &word : row.command) {
    request.argv->push_back(
        word == "{runner}"
            ? runner()
            : with_path(with_paths(word, program_path()), program_path()));
  }
  request.path = row.needs;
  request.search_path = true;
  request.env = environment_with(traced_settings);
  Result result;
  try {
    result = run(request);
  } catch (const StartFailure &failure) {
    GTEST_SKIP() << row.needs << " cannot start here: " << failure.what();
  }
  if (result.out.empty()) {
    GTEST_SKIP() << row.needs << " failed here: " << result.describe();
  }
  EXPECT_EQ(result.exit_status, row.status) << result.describe();
  EXPECT_EQ(without_varying_numbers(result.out),
            with_path(row.report, program_path()))
      << result.describe();
}

const RefusalCase refusal_cases[] = {
    {"PtraceInsideATracer",
     {"strace", "-f", "-o", "/dev/null", "{runner}", "--runs", "2", "--context",
      "ptrace,plain", "{path}"},
     "strace",
     0,
     "TAP version 13\n1..2\n"
     "ok 1 {path} (ptrace) # SKIP ptrace is refused here: PTRACE_TRACEME: "
     "Operation not permitted\n"
     "ok 2 {path} (plain) 2 runs: 2 ok\n"
     "# 1 program in 2 contexts (2 points), 1 skipped, 2 runs: 2 ok, 0 fail, "
     "0 "
     "error, 0 signal, 0 hung, 0 unexpected; {seconds} s\n"},
    {"PidNamespaceWhereNoMoreNamespacesAreAllowed",
     {"unshare", "--user", "--map-root-user", "sh", "-c",
      "echo 0 >/proc/sys/user/max_user_namespaces && "
      "exec setpriv --bounding-set=-all --inh-caps=-all \"$0\" \"$@\"",
      "{runner}", "--runs", "2", "--context", "pid-namespace", "{path}"},
     "unshare",
     4,
     "TAP version 13\n1..1\n"
     "ok 1 {path} (pid-namespace) # SKIP pid-namespace is refused here: "
     "no more user namespaces are allowed here: clone: No space left on "
     "device\n"
     "# 1 program in 1 context (1 point), 1 skipped, 0 runs: 0 ok, 0 fail, 0 "
     "error, 0 signal, 0 hung, 0 unexpected; {seconds} s\n"},
};
INSTANTIATE_TEST_SUITE_P(Runner, RefusedContext,
                         testing::ValuesIn(refusal_cases), CaseName());

// The runner's own descriptors run out (RLIMIT_NOFILE): with room for one
// run at a time every run is still started and ok; with room for none it
// bails out with the reason and status 3.
struct DescriptorLimitCase {
  std::string name;
  int limit;
  int status;
  std::string report;
};

std::ostream &operator<<(std::ostream &stream,
                         const DescriptorLimitCase &item) {
  return stream << item.name;
}

class DescriptorLimit : public testing::TestWithParam<DescriptorLimitCase> {};

TEST_P(DescriptorLimit, RunsThatCannotStartAreTheRunnersNotTheProgramsFault) {
  const DescriptorLimitCase &row = GetParam();
  // Only the three standard descriptors pass to the runner: whatever else
  // the test inherited would take the room counted here.
  const std::string script =
      "for fd in /proc/$$/fd/*; do fd=${fd##*/}; "
      "if [ \"$fd\" -gt 2 ]; then eval \"exec $fd>&-\"; fi; done; "
      "ulimit -n " +
      std::to_string(row.limit) + " && exec \"$@\"";
  Invocation request;
  request.path = "/bin/bash";
  request.argv = std::vector<std::string>{
      "bash",   "-c", script,   "bash", runner(),
      "--runs", "20", "--jobs", "8",    program_path()};
  const Result result = run(request);
  EXPECT_EQ(result.exit_status, row.status) << result.describe();
  EXPECT_EQ(without_varying_numbers(result.out),
            with_path(row.report, program_path()))
      << result.describe();
  EXPECT_EQ(result.err, "");
}

// Three descriptors stay open besides the signals and /dev/null; starting
// a run takes six: its two outputs and its exec report, both ends each.
const DescriptorLimitCase descriptor_limit_cases[] = {
    {"RoomForOneRunAtATime", 12, 0,
     "TAP version 13\n1..1\nok 1 {path} 20 runs: 20 ok\n"
     "# 1 program (0 skipped), 20 runs: 20 ok, 0 fail, 0 error, 0 signal, 0 "
     "hung, 0 unexpected; {seconds} s\n"},
    {"RoomForNoRun", 10, 3,
     "TAP version 13\n1..1\nnot ok 1 {path} 0 runs: none # interrupted\n"
     "# interrupted: 1 program (0 skipped), 0 runs: 0 ok, 0 fail, 0 error, "
     "0 signal, 0 hung, 0 unexpected; {seconds} s\n"
     "Bail out! no run can start: pipe2: Too many open files\n"},
};
INSTANTIATE_TEST_SUITE_P(Runner, DescriptorLimit,
                         testing::ValuesIn(descriptor_limit_cases), CaseName());

struct ProbeCase {
  std::string name;
  std::vector<std::string> options; // {fails} and {leaves} for the wrappers
  std::string report;               // {path} for the program
};

std::ostream &operator<<(std::ostream &stream, const ProbeCase &item) {
  return stream << item.name;
}

class WrapperProbe : public testing::TestWithParam<ProbeCase> {};

// A wrapper that does not run the probe's helper runs no program here:
// every pair under it skips, quoting the wrapper's first lines, and no run
// starts.
TEST_P(WrapperProbe, SkipsEveryPairOfAWrapperThatRunsNoProgram) {
  const ProbeCase &row = GetParam();
  std::vector<std::string> arguments{"--runs", "2"};
  for (const std::string &option : row.options) {
    arguments.push_back(with_paths(option, program_path()));
  }
  arguments.push_back(program_path());
  const Result result = run_runner(arguments);
  EXPECT_EQ(result.exit_status, 4) << result.describe();
  EXPECT_EQ(without_varying_numbers(result.out),
            with_paths(row.report, program_path()))
      << result.describe();
  EXPECT_EQ(result.err, "");
}

const ProbeCase probe_cases[] = {
    {"SandboxThatCannotSetItselfUp",
     {"--under", "{fails} {}"},
     "TAP version 13\n1..1\nok 1 {path} (under {fails} {}) # SKIP the "
     "wrapper runs no program here: wrapper: cannot set up the sandbox\n"
     "# 1 program in 1 context (1 point), 1 skipped, 0 runs: 0 ok, 0 fail, 0 "
     "error, 0 signal, 0 hung, 0 unexpected; {seconds} s\n"},
    {"WrapperThatLosesWhatItRuns",
     {"--under", "{leaves}"},
     "TAP version 13\n1..1\nok 1 {path} (under {leaves}) # SKIP the wrapper "
     "runs no program here: it wrote nothing, and ended with status 0\n"
     "# 1 program in 1 context (1 point), 1 skipped, 0 runs: 0 ok, 0 fail, 0 "
     "error, 0 signal, 0 hung, 0 unexpected; {seconds} s\n"},
    // The words the wrapper got, quoted as printf printed them: split as a
    // shell splits them.
    {"PrintfShowsTheWordsItGot",
     {"--under", "printf '[%s]\\n' 'a  b' \"c \\\" d\" e\\ f {}"},
     "TAP version 13\n1..1\nok 1 {path} (under printf '[%s]\\n' 'a  b' "
     "'c \" d' 'e f' {}) # SKIP the wrapper runs no program here: [a  b] / "
     "[c \" d] / [e f]\n"
     "# 1 program in 1 context (1 point), 1 skipped, 0 runs: 0 ok, 0 fail, 0 "
     "error, 0 signal, 0 hung, 0 unexpected; {seconds} s\n"},
    // Probed once, the wrapper skips every scenario.
    {"EveryScenarioOfTheWrapperSkips",
     {"--scenario", "main-waits,many-threads", "--under", "{fails} {}"},
     "TAP version 13\n1..2\nok 1 {path} (under {fails} {}, scenario "
     "main-waits) # SKIP the wrapper runs no program here: wrapper: cannot "
     "set up the sandbox\nok 2 {path} (under {fails} {}, scenario "
     "many-threads) # SKIP the wrapper runs no program here: wrapper: cannot "
     "set up the sandbox\n"
     "# 1 program in 1 context and 2 scenarios (2 points), 2 skipped, 0 "
     "runs: 0 ok, 0 fail, 0 error, 0 signal, 0 hung, 0 unexpected; "
     "{seconds} s\n"},
};
INSTANTIATE_TEST_SUITE_P(Runner, WrapperProbe, testing::ValuesIn(probe_cases),
                         CaseName());

// rr records nothing without the processor's performance counters (a
// virtual machine may have none): where it cannot record /bin/true, its
// pairs skip with its own first line; where it can, every run is ok.
TEST(Runner, RrWithoutPerformanceCountersIsASkip) {
  const char *const scratch = getenv("TMPDIR");
  const std::vector<std::string> traces{
      "_RR_TRACE_DIR=" + std::string(scratch != nullptr ? scratch : "/tmp") +
      "/exec-tid-check-rr-traces"};
  Result alone;
  try {
    alone = run_command({"rr", "record", "/bin/true"}, traces);
  } catch (const StartFailure &failure) {
    GTEST_SKIP() << "rr is not installed: " << failure.what();
  }
  const std::string path = static_build();
  if (access(path.c_str(), X_OK) != 0) {
    GTEST_SKIP() << "this tree has no static build: " << path;
  }
  const Result result =
      run_runner({"--runs", "3", "--under", "rr record {}", path}, traces);
  if (alone.exit_status == 0) {
    EXPECT_EQ(result.exit_status, 0) << result.describe();
    EXPECT_EQ(without_varying_numbers(result.out),
              all_ok_report(path + " (under rr record {})", 3))
        << result.describe();
    return;
  }
  const std::string first = alone.err.substr(0, alone.err.find('\n'));
  EXPECT_EQ(result.exit_status, 4) << result.describe();
  EXPECT_EQ(without_varying_numbers(result.out),
            "TAP version 13\n1..1\nok 1 " + path +
                " (under rr record {}) # SKIP the wrapper runs no program "
                "here: " +
                without_varying_numbers(first) +
                "\n# 1 program in 1 context (1 point), 1 skipped, 0 runs: 0 "
                "ok, 0 fail, 0 error, 0 signal, 0 hung, 0 unexpected; "
                "{seconds} s\n")
      << result.describe();
}

// Real sandboxes and tracers around the real build, where installed: each
// keeps the promise, so the runner must call every run ok.
struct WrapperCase {
  std::string name;
  std::string command;
  bool static_build = false; // else the build under test
};

std::ostream &operator<<(std::ostream &stream, const WrapperCase &item) {
  return stream << item.name;
}

class RealWrapper : public testing::TestWithParam<WrapperCase> {};

TEST_P(RealWrapper, KeepsEveryRunOk) {
  const WrapperCase &row = GetParam();
  if (const std::optional<std::string> refusal = wrapper_refusal(row.command)) {
    GTEST_SKIP() << *refusal;
  }
  const std::string path = row.static_build ? static_build() : program_path();
  if (access(path.c_str(), X_OK) != 0) {
    GTEST_SKIP() << "no such build here: " << path;
  }
  if (row.command.rfind("valgrind ", 0) == 0 && has_sanitizer_runtime(path)) {
    GTEST_SKIP() << "valgrind cannot run a build with the sanitizers' runtime";
  }
  const Result result = run_runner(
      {"--runs", "3", "--under", row.command, path}, traced_settings);
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(without_varying_numbers(result.out),
            "TAP version 13\n1..1\nok 1 " + path + " (under " + row.command +
                ") 3 runs: 3 ok\n" +
                "# 1 program in 1 context (1 point), 0 skipped, 3 runs: 3 ok, "
                "0 fail, 0 error, 0 signal, 0 hung, 0 unexpected; {seconds} "
                "s\n")
      << result.describe();
}

const WrapperCase wrapper_cases[] = {
    {"BubblewrapInItsOwnPidNamespace",
     "bwrap --ro-bind / / --dev /dev --proc /proc --unshare-pid {}"},
    {"StraceFollowingForks", "strace -f -o /dev/null {}"},
    {"ValgrindFollowingExecs", "valgrind -q --trace-children=yes {}"},
    // Memcheck's reports, not silenced: on the static build some 17 KB on
    // standard error, the verdict far inside them.
    {"MemcheckReportingAroundTheDynamicBuild",
     "valgrind --trace-children=yes {}"},
    {"MemcheckReportingAroundTheStaticBuild",
     "valgrind --trace-children=yes {}", true},
};
INSTANTIATE_TEST_SUITE_P(Runner, RealWrapper, testing::ValuesIn(wrapper_cases),
                         CaseName());

// The lines that the loud wrapper writes, 1 MiB of each, and how many it
// writes of each.
constexpr std::string_view loud_before =
    "==wrapper== a line of its own, before the program\n";
constexpr std::string_view loud_after =
    "==wrapper== a line of its own, after the program\n";
constexpr std::size_t loud_bytes = 1U << 20U;

std::string repeated(std::string_view line, std::size_t count) {
  std::string text;
  for (std::size_t made = 0; made < count; ++made) {
    text += line;
  }
  return text;
}

// The value of a field of a report's block: the text after "    KEY: "
// to the line's end.
std::string field_of(const std::string &report, const std::string &key) {
  const std::string start = "\n    " + key + ": ";
  const std::size_t at = report.find(start);
  if (at == std::string::npos) {
    return {};
  }
  const std::size_t from = at + start.size();
  return report.substr(from, report.find('\n', from) - from);
}

// The FAIL line amid 2 MiB of the wrapper's own lines on standard error:
// the run is fail, as it is alone, and the report quotes the verdict, the
// first and the last 4096 bytes, and how many bytes it left out between
// them, exactly.
TEST(Runner,
     VerdictAmidAWrappersLongOutputDecidesAndTheReportSaysWhatWasLeftOut) {
  const std::string wrapper = stand_in("wrapper-loud");
  const std::string path = stand_in("fail-line");
  const Result result =
      run_runner({"--runs", "1", "--under", wrapper + " {}", path});
  EXPECT_EQ(result.exit_status, 1) << result.describe();
  const std::string verdict = field_of(result.out, "verdict");
  ASSERT_EQ(verdict.rfind("\"FAIL: Child Parent PID ", 0), 0U) << result.out;
  ASSERT_TRUE(verdict.ends_with("\\n\"")) << result.out;
  // Quoted, its line feed is two characters, and two quotes stand around it.
  const std::size_t verdict_bytes = verdict.size() - 3;
  const std::size_t before_count =
      (loud_bytes + loud_before.size() - 1) / loud_before.size();
  const std::size_t after_count =
      (loud_bytes + loud_after.size() - 1) / loud_after.size();
  const std::string before = repeated(loud_before, before_count);
  const std::string after = repeated(loud_after, after_count);
  const std::size_t total = before.size() + verdict_bytes + after.size();
  std::string quoted_head;
  for (const char byte : before.substr(0, 4096)) {
    quoted_head += byte == '\n' ? std::string("\\n") : std::string(1, byte);
  }
  std::string quoted_tail;
  for (const char byte : after.substr(after.size() - 4096)) {
    quoted_tail += byte == '\n' ? std::string("\\n") : std::string(1, byte);
  }
  const std::string shown = with_pid_placeholders(result.out);
  EXPECT_EQ(shown,
            "TAP version 13\n1..1\nnot ok 1 " + path + " (under " + wrapper +
                " {}) 1 runs: 1 fail\n  ---\n  first_fail:\n    pid: {pid}\n"
                "    ended: \"exit status 1\"\n    verdict_on: \"stderr\"\n"
                "    verdict: \"FAIL: Child Parent PID {pid} == Exec PID "
                "{pid}\\n\"\n    stdout: \"\"\n    stderr: \"" +
                quoted_head +
                "\"\n    stderr_left_out: " + std::to_string(total - 8192) +
                "\n    stderr_tail: \"" + quoted_tail +
                "\"\n  ...\n# 1 program in 1 context (1 point), 0 skipped, 1 "
                "runs: 0 ok, 1 fail, 0 error, 0 signal, 0 hung, 0 unexpected; "
                "{seconds} s\n")
      << result.describe();
}

class CapturedText : public testing::TestWithParam<std::size_t> {};

// However the pipe's reads cut it, an output is kept the same: its first
// and last 4096 bytes, the count of those between, and its verdict lines,
// wherever they stand.
TEST_P(CapturedText, KeepsTheSameWhateverPiecesItComesIn) {
  const std::string text = std::string(5000, 'a') +
                           "\nOK: Child Parent PID 7 == Exec PID 7\r\n" +
                           std::string(6000, 'b') + "\nexecv\n: No such file\n";
  runner::captured_text kept;
  for (std::size_t at = 0; at < text.size(); at += GetParam()) {
    kept.keep(std::string_view(text).substr(at, GetParam()));
  }
  EXPECT_EQ(kept.text(), text.substr(0, 4096));
  EXPECT_EQ(kept.tail(), text.substr(text.size() - 4096));
  EXPECT_EQ(kept.left_out(), text.size() - 8192);
  EXPECT_EQ(kept.size(), text.size());
  EXPECT_EQ(kept.verdict_lines(), "OK: Child Parent PID 7 == Exec PID 7\n");
  EXPECT_EQ(kept.verdict_count(), 1U);
  EXPECT_TRUE(kept.has_program_report());
}

INSTANTIATE_TEST_SUITE_P(Runner, CapturedText,
                         testing::Values(1, 7, 4096, 4097, 8193, 20000));

class RunnerFiles : public ScratchDirectory {};

struct ForeignWrapperCase {
  std::string name;
  std::vector<std::string> options; // {marks} for the directory of marks
};

std::ostream &operator<<(std::ostream &stream, const ForeignWrapperCase &item) {
  return stream << item.name;
}

class ForeignUnderAWrapper
    : public ScratchDirectory,
      public testing::WithParamInterface<ForeignWrapperCase> {};

// A program that this machine cannot execute skips under a wrapper with
// the words it skips with alone, and the wrapper never starts it: a
// wrapper's execvp would hand the foreign file to /bin/sh. The wrapper
// that marks each of its runs with a file marks none.
TEST_P(ForeignUnderAWrapper, SkipsWithTheWordsItSkipsWithAlone) {
  const ForeignWrapperCase &row = GetParam();
  const std::string path = write_file("foreign", foreign_elf_header(), 0755);
  const std::filesystem::path marks = scratch / "marks";
  std::filesystem::create_directory(marks);
  const Result alone = run_runner({"--runs", "2", path});
  std::vector<std::string> arguments{"--runs", "2"};
  for (const std::string &option : row.options) {
    arguments.push_back(
        with_marker(with_marker(option, "{marks}", marks.string()), "{cleans}",
                    stand_in("wrapper-cleans-up")));
  }
  arguments.push_back(path);
  const Result wrapped = run_runner(arguments);
  const std::string reason =
      "# SKIP cannot run here: Exec format error: no binfmt_misc handler for "
      "ELF machine 50\n";
  EXPECT_EQ(alone.exit_status, 4) << alone.describe();
  EXPECT_NE(alone.out.find(path + " " + reason), std::string::npos)
      << alone.describe();
  EXPECT_EQ(wrapped.exit_status, 4) << wrapped.describe();
  const std::string under =
      with_marker(with_marker(row.options[1], "{marks}", marks.string()),
                  "{cleans}", stand_in("wrapper-cleans-up"));
  EXPECT_EQ(without_varying_numbers(wrapped.out),
            "TAP version 13\n1..1\nok 1 " + path + " (under " + under + ") " +
                reason +
                "# 1 program in 1 context (1 point), 1 skipped, 0 runs: 0 ok, "
                "0 fail, 0 error, 0 signal, 0 hung, 0 unexpected; {seconds} "
                "s\n")
      << wrapped.describe();
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(marks),
                          std::filesystem::directory_iterator()),
            0);
}

const ForeignWrapperCase foreign_wrapper_cases[] = {
    {"Env", {"--under", "env {}"}},
    {"WrapperThatMarksItsRuns", {"--under", "{cleans} {marks} {}"}},
};
INSTANTIATE_TEST_SUITE_P(RunnerFiles, ForeignUnderAWrapper,
                         testing::ValuesIn(foreign_wrapper_cases), CaseName());

// Every build beside the runner under a wrapper that hands the program on
// unchanged: each build that skips alone skips with the same words, every
// other one is ok, and the runner exits 0, as the sandbox guide's first
// command does on a stock machine.
struct EveryBuildCase {
  std::string name;
  std::string wrapper;
};

std::ostream &operator<<(std::ostream &stream, const EveryBuildCase &item) {
  return stream << item.name;
}

class EveryBuildUnderAWrapper : public testing::TestWithParam<EveryBuildCase> {
};

// The skip lines of a report, each without the pair's name.
std::vector<std::string> skip_reasons(const std::string &report) {
  std::vector<std::string> reasons;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t skip = line.find(" # SKIP ");
    if (line.rfind("ok ", 0) == 0 && skip != std::string::npos) {
      const std::size_t name_end = line.find(' ', line.find(' ', 3) + 1);
      reasons.push_back(line.substr(3, name_end - 3) + line.substr(skip));
    }
  }
  return reasons;
}

TEST_P(EveryBuildUnderAWrapper, SkipsWhatSkipsAloneAndPassesTheRest) {
  const EveryBuildCase &row = GetParam();
  if (const std::optional<std::string> refusal = wrapper_refusal(row.wrapper)) {
    GTEST_SKIP() << *refusal;
  }
  const Result alone = run_runner({"--runs", "3"});
  const Result wrapped = run_runner({"--runs", "3", "--under", row.wrapper});
  EXPECT_EQ(alone.exit_status, 0) << alone.describe();
  EXPECT_EQ(wrapped.exit_status, 0) << wrapped.describe();
  EXPECT_EQ(wrapped.out.find("not ok"), std::string::npos) << wrapped.out;
  EXPECT_EQ(skip_reasons(wrapped.out), skip_reasons(alone.out))
      << alone.out << wrapped.out;
}

const EveryBuildCase every_build_cases[] = {
    {"Env", "env {}"},
    {"SandboxGuidesFirstCommand",
     "bwrap --ro-bind / / --dev /dev --proc /proc --unshare-pid {}"},
};
INSTANTIATE_TEST_SUITE_P(Runner, EveryBuildUnderAWrapper,
                         testing::ValuesIn(every_build_cases), CaseName());

TEST_F(RunnerFiles, ProgramOfAnotherArchitectureIsSkipped) {
  const std::string path = write_file("foreign", foreign_elf_header(), 0755);
  const Result result = run_runner({"--runs", "3", path});
  EXPECT_EQ(result.exit_status, 4) << result.describe();
  EXPECT_EQ(without_varying_numbers(result.out),
            "TAP version 13\n1..1\nok 1 " + path +
                " # SKIP cannot run here: Exec format error: no binfmt_misc "
                "handler for ELF machine 50\n"
                "# 1 program (1 skipped), 0 runs: 0 ok, 0 fail, 0 error, 0 "
                "signal, 0 hung, 0 unexpected; {seconds} s\n");
}

TEST_F(RunnerFiles, SkippedProgramBesideOneThatRanIsNoFailure) {
  const std::string foreign = write_file("foreign", foreign_elf_header(), 0755);
  const std::string ok = stand_in("ok-own-pid");
  const Result result = run_runner({"--runs", "2", foreign, ok});
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(without_varying_numbers(result.out),
            "TAP version 13\n1..2\nok 1 " + foreign +
                " # SKIP cannot run here: Exec format error: no binfmt_misc "
                "handler for ELF machine 50\nok 2 " +
                ok +
                " 2 runs: 2 ok\n# 2 programs (1 skipped), 2 runs: 2 ok, 0 "
                "fail, 0 error, 0 signal, 0 hung, 0 unexpected; {seconds} s\n");
}

// The start of an ELF file: class, byte order, e_machine.
std::string elf_start(int elf_class, int data, unsigned machine) {
  std::string header = foreign_elf_header().substr(0, 20);
  header[4] = static_cast<char>(elf_class);
  header[5] = static_cast<char>(data);
  const auto low = static_cast<char>(machine & 0xffU);
  const auto high = static_cast<char>(machine >> 8U);
  header[18] = data == 1 ? low : high;
  header[19] = data == 1 ? high : low;
  return header;
}

struct ForeignCase {
  std::string name;
  std::string header;
  bool qemu_installed;
  std::string reason;
  std::string asked; // the qemu looked up, if any
};

std::ostream &operator<<(std::ostream &stream, const ForeignCase &item) {
  return stream << item.name;
}

class ForeignProgram : public testing::TestWithParam<ForeignCase> {};

// A program the kernel refused is skipped with what would run it.
TEST_P(ForeignProgram, ReasonNamesWhatWouldRunIt) {
  const ForeignCase &item = GetParam();
  std::string asked;
  const std::string reason = runner::foreign_program_reason(
      std::as_bytes(std::span(item.header.data(), item.header.size())),
      [&item, &asked](std::string_view command) {
        asked = command;
        return item.qemu_installed;
      });
  EXPECT_EQ(reason, item.reason);
  EXPECT_EQ(asked, item.asked);
}

const ForeignCase foreign_cases[] = {
    {"Aarch64WithQemu", elf_start(2, 1, 183), true,
     "no binfmt_misc handler for aarch64: install qemu-user-binfmt, or run "
     "the runner inside run-emulated aarch64",
     "qemu-aarch64"},
    {"ArmhfWithoutQemu", elf_start(1, 1, 40), false,
     "no binfmt_misc handler for armhf, and no qemu-arm on PATH: install "
     "qemu-user and qemu-user-binfmt",
     "qemu-arm"},
    // Big-endian: e_machine 22 as 0x00 0x16.
    {"S390xBigEndian", elf_start(2, 2, 22), false,
     "no binfmt_misc handler for s390x, and no qemu-s390x on PATH: install "
     "qemu-user and qemu-user-binfmt",
     "qemu-s390x"},
    // The same bytes read in the other order are machine 5632.
    {"S390xReadLittleEndian", elf_start(2, 1, 22 << 8), true,
     "no binfmt_misc handler for ELF machine 5632", ""},
    {"X32", elf_start(1, 1, 62), true,
     "this kernel runs no x32 program (CONFIG_X86_X32_ABI, and syscall.x32=y "
     "on the command line)",
     ""},
    {"Ia64", elf_start(2, 1, 50), true,
     "no binfmt_misc handler for ELF machine 50", ""},
    {"ByteOrderUnknown", elf_start(2, 3, 183), true, "", ""},
    {"ShorterThanTheHeader", elf_start(2, 1, 183).substr(0, 19), true, "", ""},
    {"Script", "#!/bin/sh\nexit 0\n" + std::string(8, ' '), true, "", ""},
};
INSTANTIATE_TEST_SUITE_P(Runner, ForeignProgram,
                         testing::ValuesIn(foreign_cases), CaseName());

constexpr char usage_line[] =
    "usage: exec-tid-check-run [OPTION...] [PROGRAM...]\n"
    "       exec-tid-check-run --list | --help | --version\n";

struct UsageCase {
  std::string name;
  std::vector<std::string> arguments;
  std::string reason;
};

std::ostream &operator<<(std::ostream &stream, const UsageCase &item) {
  return stream << item.name;
}

class BadUsage : public testing::TestWithParam<UsageCase> {};

TEST_P(BadUsage, NamesTheReasonPrintsTheUsageAndRunsNothing) {
  const Result result = run_runner(GetParam().arguments);
  EXPECT_EQ(result.exit_status, 2) << result.describe();
  EXPECT_EQ(result.err,
            "exec-tid-check-run: " + GetParam().reason + "\n" + usage_line);
  EXPECT_EQ(result.out, "");
}

const UsageCase usage_cases[] = {
    {"UnknownOption", {"--verbose"}, "unknown option: --verbose"},
    {"ZeroRuns", {"--runs", "0"}, "--runs: not a positive integer: 0"},
    {"ZeroRunsByTheShortForm",
     {"-n", "0"},
     "--runs: not a positive integer: 0"},
    {"ShortFormWithItsValueJoined",
     {"-j0"},
     "--jobs: not a positive integer: 0"},
    {"ShortFormWithoutValue", {"-j"}, "a value must follow -j"},
    {"NegativeJobs", {"--jobs=-2"}, "--jobs: not a positive integer: -2"},
    {"JobsNotANumber",
     {"--jobs", "many"},
     "--jobs: not a positive integer: many"},
    {"TimeoutWithTrailingText",
     {"--timeout", "5s"},
     "--timeout: not a positive integer: 5s"},
    // Past what the clock holds, a deadline would overflow.
    {"TimeoutPastWhatTheClockHolds",
     {"--timeout", "9223372037"},
     "--timeout: more seconds than the clock holds (at most 4611686018): "
     "9223372037"},
    {"RunsWithoutValue", {"--runs"}, "a value must follow --runs"},
    {"MissingProgram",
     {"/nonexistent/exec-tid-check"},
     "no such program: /nonexistent/exec-tid-check"},
    {"DirectoryAsProgram", {"/tmp"}, "not an executable file: /tmp"},
    // Split as a shell splits words: a quote left open is shown, with a
    // mark under it, and nothing runs.
    {"UnderWithAnUnclosedQuote",
     {"--under", "gdb -batch -ex 'set follow-exec-mode new -ex run --args {}"},
     "--under: an unclosed single quote, at byte 16:\n"
     "  gdb -batch -ex 'set follow-exec-mode new -ex run --args {}\n"
     "                 ^"},
    {"UnderWithAnUnclosedDoubleQuoteInTheOptionsOwnWord",
     {"--under=env\t\"{}"},
     "--under: an unclosed double quote, at byte 5:\n"
     "  env\t\"{}\n"
     "     \t^"},
    // A shell would read a pipeline here; the runner starts no shell.
    {"UnderWithAPipe",
     {"--under", "strace -f {} | tee log"},
     "--under: an unquoted |, which a shell takes for an operator, at byte "
     "14:\n"
     "  strace -f {} | tee log\n"
     "               ^"},
    {"UnknownContext",
     {"--context", "plain,chroot"},
     "--context: unknown context chroot (known: plain, ptrace, "
     "seccomp-notify, pid-namespace, events, docker, podman, oci:RUNTIME, "
     "docker:RUNTIME or podman:RUNTIME) in plain,chroot"},
    {"ContextNamedTwice",
     {"--context=ptrace,ptrace"},
     "--context: context ptrace named twice in ptrace,ptrace"},
    {"EmptyContextList",
     {"--context", ","},
     "--context: no context in the list: ,"},
    {"UnderWithAnotherContext",
     {"--context", "ptrace", "--under", "strace -f"},
     "--under goes with the plain context only, not ptrace"},
    {"UnderWithoutCommand",
     {"--under", " \t "},
     "--under names no command:  \t "},
    {"UnderCommandNotOnPath",
     {"--under", "nosuch-wrapper {}"},
     "no such command for --under: nosuch-wrapper in nosuch-wrapper {}"},
    {"UnderCommandPathNotExecutable",
     {"--under=/nonexistent/wrapper"},
     "no such command for --under: /nonexistent/wrapper in "
     "/nonexistent/wrapper"},
    {"OciContextWithoutRuntime",
     {"--context", "plain,oci:"},
     "--context: an oci: context names no runtime in plain,oci:"},
    {"OciRuntimeNotOnPath",
     {"--context=oci:nosuch-runtime"},
     "--context: no such OCI runtime nosuch-runtime in oci:nosuch-runtime"},
    {"OciRuntimeWhoseVersionFails",
     {"--context", "oci:/bin/false"},
     "--context: not an OCI runtime (its --version fails): /bin/false in "
     "oci:/bin/false"},
    {"RuntimeFlagWithoutOciContext",
     {"--context", "ptrace", "--runtime-flag=--network=none"},
     "--runtime-flag goes with an oci:, docker or podman context only, not "
     "ptrace"},
    {"RuntimeFlagEmpty", {"--runtime-flag="}, "--runtime-flag names no flag: "},
    // RUNTIME:FLAG: a runtime that an oci: context names, and a flag.
    {"RuntimeFlagForARuntimeNoContextNames",
     {"--context", "oci:/bin/true", "--runtime-flag=runsc:--network=none"},
     "--runtime-flag names a runtime that no oci: context names: "
     "runsc:--network=none"},
    {"RuntimeFlagScopedToNoRuntime",
     {"--context", "oci:/bin/true", "--runtime-flag", ":--debug"},
     "--runtime-flag names no runtime before its colon: :--debug"},
    {"RuntimeFlagScopedWithoutFlag",
     {"--context", "oci:/bin/true", "--runtime-flag=/bin/true:"},
     "--runtime-flag names no flag: /bin/true:"},
    {"UnknownScenario",
     {"--scenario", "main-waits,leader-gone"},
     "--scenario: unknown scenario leader-gone (known: main-waits, "
     "leader-exited, many-threads, racing-execs, creating-threads, or all) "
     "in main-waits,leader-gone"},
    {"AllAmongScenarioNames",
     {"--scenario=all,main-waits"},
     "--scenario: unknown scenario all (known: main-waits, leader-exited, "
     "many-threads, racing-execs, creating-threads, or all) in "
     "all,main-waits"},
    {"ScenarioNamedTwice",
     {"--scenario", "racing-execs,racing-execs"},
     "--scenario: scenario racing-execs named twice in "
     "racing-execs,racing-execs"},
    {"EmptyScenarioList",
     {"--scenario", ","},
     "--scenario: no scenario in the list: ,"},
    // The event log is opened before any run, or nothing runs.
    {"EventsWithoutTheEventsContext",
     {"--context", "ptrace", "--events", "/tmp/events.jsonl"},
     "--events goes with the events context only, not ptrace"},
    {"EventsInAMissingDirectory",
     {"--context", "events", "--events", "/nonexistent/events.jsonl"},
     "--events: cannot write the event log (No such file or directory): "
     "/nonexistent/events.jsonl"},
    {"EventsIntoADirectory",
     {"--context", "events", "--events=/tmp"},
     "--events: the event log is a directory: /tmp"},
    {"JunitInAMissingDirectory",
     {"--junit", "/nonexistent/report.xml"},
     "--junit: cannot be written (No such file or directory): "
     "/nonexistent/report.xml"},
    {"JunitIntoADirectory",
     {"--junit=/tmp"},
     "--junit: a directory, not a file: /tmp"},
    {"FilterWithoutPattern", {"--filter="}, "--filter names no pattern: "},
};
INSTANTIATE_TEST_SUITE_P(Runner, BadUsage, testing::ValuesIn(usage_cases),
                         CaseName());

// --help and --version answer on standard output, whatever options come
// before them, and nothing runs.
TEST(Runner, HelpPrintsTheUsageAndEveryOption) {
  for (const std::vector<std::string> &arguments :
       {std::vector<std::string>{"--help"}, std::vector<std::string>{"-h"},
        std::vector<std::string>{"--runs", "5", "--help"}}) {
    const Result result = run_runner(arguments);
    EXPECT_EQ(result.exit_status, 0) << result.describe();
    EXPECT_EQ(
        result.out,
        std::string(usage_line) +
            "Runs each PROGRAM, or every build installed beside the runner, "
            "many "
            "times,\n"
            "judges every run from outside and reports in TAP on standard "
            "output.\n"
            "\n"
            "  exec-tid-check-run                  every build found, 100 runs "
            "each\n"
            "  exec-tid-check-run -n 1000 -j 4 PROGRAM\n"
            "                                      1000 runs of PROGRAM, 4 at "
            "once\n"
            "  exec-tid-check-run --context "
            "ptrace,seccomp-notify,pid-namespace\n"
            "                                      in those contexts\n"
            "  exec-tid-check-run --under 'strace -f -o /dev/null {}'\n"
            "                                      each run under a wrapper of "
            "yours\n"
            "  exec-tid-check-run --scenario all   other arrangements of "
            "threads "
            "too\n"
            "  exec-tid-check-run --list           what can run here, and why "
            "not\n"
            "  exec-tid-check-run --junit FILE     JUnit XML for CI too\n"
            "  exec-tid-check-run --fail-fast --filter '*musl*'\n"
            "                                      the matching points, up to "
            "a "
            "not ok\n"
            "\n"
            "Exit status: 0 every point ok, 1 one not ok, 2 bad usage, 3 the "
            "runner's own\n"
            "fault, 4 every point skipped. The manual page holds everything:\n"
            "man exec-tid-check-run (in a build tree: man -l "
            "man/exec-tid-check-run.1).\n"
            "\n"
            "Options:\n"
            "  -n, --runs N           runs of each program (default 100)\n"
            "  -j, --jobs J           runs at once at the most (default: the "
            "online CPUs)\n"
            "      --timeout SECONDS  a run still running then is killed: hung "
            "(default 30);\n"
            "                         a wrapper's process group gets SIGTERM, "
            "and SIGKILL\n"
            "                         5 s later; a killed run whose end has "
            "not "
            "come 10 s\n"
            "                         later is unexpected, and left to the "
            "kernel\n"
            "      --context LIST     the contexts of each program, "
            "comma-separated: plain\n"
            "                         (the default), ptrace, seccomp-notify, "
            "pid-namespace,\n"
            "                         events (the kernel's own sched events),\n"
            "                         oci:RUNTIME (a container of that OCI "
            "runtime, a name\n"
            "                         on PATH or a path; several may be "
            "named),\n"
            "                         docker[:RUNTIME], podman[:RUNTIME] (a "
            "container of that\n"
            "                         engine, in an image the runner makes of "
            "the builds)\n"
            "      --under 'COMMAND ...'\n"
            "                         each check run as COMMAND, the program "
            "in "
            "place of {};\n"
            "                         its words split as a shell splits them, "
            "nothing\n"
            "                         expanded\n"
            "      --runtime-flag [RUNTIME:]FLAG\n"
            "                         FLAG before every OCI runtime's command, "
            "or before\n"
            "                         RUNTIME's only (repeatable); "
            "docker:FLAG, podman:FLAG\n"
            "                         FLAG to that engine's run\n"
            "      --keep-image       the image of docker: and podman: stays, "
            "for the next\n"
            "                         runner with the same builds\n"
            "      --scenario LIST    the arrangements of threads before the "
            "exec, comma-\n"
            "                         separated: main-waits (the program's "
            "own, "
            "the default),\n"
            "                         leader-exited, many-threads, "
            "racing-execs,\n"
            "                         creating-threads, or all\n"
            "      --events FILE      the events context's events, as JSON "
            "lines\n"
            "      --observer 'COMMAND ...'\n"
            "                         in the events context, COMMAND started "
            "for each program\n"
            "                         and scenario, its view of each run "
            "judged against the\n"
            "                         events: a point of its own "
            "(repeatable)\n"
            "      --filter PATTERN   only the points whose names PATTERN "
            "matches, as the\n"
            "                         shell matches a word: '*musl*', "
            "'*(ptrace)'\n"
            "      --fail-fast        no point after the first one not ok\n"
            "      --junit FILE       the report as JUnit XML too, into FILE\n"
            "      --list             each context, scenario and build, and "
            "whether it can\n"
            "                         run here (and why not); no point runs\n"
            "  -h, --help             this text\n"
            "  -V, --version          the name and the version\n"
            "On a terminal ok, not ok and SKIP are coloured, unless NO_COLOR "
            "is "
            "set.\n");
    EXPECT_EQ(result.err, "");
  }
}

// A script whose interpreter is missing is a process whose exec failed:
// the report names that process.
TEST_F(RunnerFiles, ProgramWhoseExecFailsIsNotStartedAndNamedByItsPid) {
  const std::string path =
      write_file("no-interpreter", "#!/nonexistent/interpreter\n", 0755);
  const Result result = run_runner({"--runs", "2", path});
  EXPECT_EQ(result.exit_status, 1) << result.describe();
  EXPECT_EQ(without_varying_numbers(result.out),
            "TAP version 13\n1..1\nnot ok 1 " + path +
                " 2 runs: 2 unexpected\n"
                "  ---\n  first_unexpected:\n    pid: {pid}\n"
                "    ended: \"not started: No such file or directory\"\n"
                "    why: \"the runner could not start it\"\n"
                "    stdout: \"\"\n    stderr: \"\"\n  ...\n"
                "# 1 program (0 skipped), 2 runs: 0 ok, 0 fail, 0 error, 0 "
                "signal, 0 hung, 2 unexpected; {seconds} s\n");
  EXPECT_EQ(result.out.find("    pid: 0\n"), std::string::npos) << result.out;
}

struct WhyCase {
  std::string name;
  std::string script; // after #!/bin/sh
  std::string why;
};

std::ostream &operator<<(std::ostream &stream, const WhyCase &item) {
  return stream << item.name;
}

class UnexpectedWhy : public ScratchDirectory,
                      public testing::WithParamInterface<WhyCase> {};

// In the plain context too, every unexpected run says why, from its end
// and its standard error.
TEST_P(UnexpectedWhy, PlainContextSaysWhy) {
  const std::string path =
      write_file("program", "#!/bin/sh\n" + GetParam().script, 0755);
  const Result result = run_runner({"--runs", "1", path});
  EXPECT_EQ(result.exit_status, 1) << result.describe();
  const std::string out = result.out;
  const size_t why = out.find("    why: ");
  ASSERT_NE(why, std::string::npos) << result.describe();
  EXPECT_EQ(out.substr(why, out.find('\n', why) + 1 - why),
            "    why: \"" + GetParam().why + "\"\n")
      << result.describe();
  EXPECT_NE(out.find(" 1 runs: 1 unexpected\n"), std::string::npos)
      << result.describe();
}

const WhyCase why_cases[] = {
    {"NoVerdict", "exit 0\n", "exit status 0 without a verdict"},
    {"StatusTheProgramNeverGives",
     "echo \"OK: Child Parent PID $$ == Exec PID $$\" >&2\nexit 3\n",
     "exit status 3, which the program never ends with"},
    {"UnequalNumbers", "echo 'OK: Child Parent PID 1 == Exec PID 2' >&2\n",
     "exit status 0, and the verdict is no OK line with equal numbers"},
    {"TwoVerdicts",
     "echo \"OK: Child Parent PID $$ == Exec PID $$\" >&2\n"
     "echo \"OK: Child Parent PID $$ == Exec PID $$\" >&2\n",
     "exit status 0 with 2 verdict lines"},
    {"MoreThanTheOkLine",
     "echo warning >&2\necho \"OK: Child Parent PID $$ == Exec PID $$\" >&2\n",
     "standard error holds more than the OK line"},
};
INSTANTIATE_TEST_SUITE_P(Runner, UnexpectedWhy, testing::ValuesIn(why_cases),
                         CaseName());

TEST_F(RunnerFiles, FileWithoutExecutePermissionIsBadUsage) {
  const std::string path = write_file("plain", "#!/bin/sh\n", 0644);
  const Result result = run_runner({path});
  EXPECT_EQ(result.exit_status, 2) << result.describe();
  EXPECT_EQ(result.err, "exec-tid-check-run: not an executable file: " + path +
                            "\n" + usage_line);
}

bool runs_file(pid_t pid, const std::string &path) {
  char target[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
  return length > 0 && std::string(target, static_cast<size_t>(length)) == path;
}

// Whether the child has ended: its state in /proc is Z until it is reaped.
bool has_ended(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat; // one line
  std::getline(file, stat);
  const size_t after_name = stat.rfind(") ");
  return after_name == std::string::npos || stat[after_name + 2] == 'Z';
}

// A runner that lives in "/" (a guest's initramfs, a container) names the
// builds beside it "/NAME", with one slash. bubblewrap makes a scratch
// directory the root, with the host's libraries for a dynamic runner.
TEST_F(RunnerFiles, BuildInTheRootDirectoryIsNamedWithOneSlash) {
  const std::string bin = setting("EXEC_TID_CHECK_BIN_DIR");
  const std::string build = bin + "/exec-tid-check-static";
  if (access(build.c_str(), X_OK) != 0) {
    GTEST_SKIP() << "this tree has no static build: " << build;
  }
  if (access("/usr/bin/bwrap", X_OK) != 0) {
    GTEST_SKIP() << "bubblewrap is not installed";
  }
  std::filesystem::copy_file(runner(), scratch / "exec-tid-check-run");
  std::filesystem::copy_file(build, scratch / "exec-tid-check-static");
  Invocation request;
  request.path = "/usr/bin/bwrap";
  request.argv =
      std::vector<std::string>{"bwrap",  "--bind",    scratch.string(),
                               "/",      "--ro-bind", "/usr",
                               "/usr",   "--ro-bind", "/lib",
                               "/lib",   "--ro-bind", "/lib64",
                               "/lib64", "--proc",    "/proc",
                               "--dev",  "/dev",      "/exec-tid-check-run",
                               "--runs", "2"};
  const Result result = run(request);
  if (result.exit_status == 1 && result.out.empty()) {
    GTEST_SKIP() << "bubblewrap cannot make a root here: " << result.err;
  }
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(without_varying_numbers(result.out),
            "TAP version 13\n1..1\nok 1 /exec-tid-check-static 2 runs: 2 ok\n"
            "# 1 program (0 skipped), 2 runs: 2 ok, 0 fail, 0 error, 0 "
            "signal, 0 hung, 0 unexpected; {seconds} s\n");
}

// The hanging runs are in flight when SIGTERM comes: they are killed, the
// finished program's runs stay counted, and the report says it stopped.
// A copy of its own, so that another test's hanging runs are not taken
// for runs this one left behind. Traced, a killed thread stops once more
// at its exit event, and the runner must still let it end.
struct InterruptCase {
  std::string name;
  std::vector<std::string> options;
  std::string ok_program; // "" for the real build, else a stand-in
  std::string report;     // {ok} and {hang} for the programs
};

std::ostream &operator<<(std::ostream &stream, const InterruptCase &item) {
  return stream << item.name;
}

class Interrupt : public ScratchDirectory,
                  public testing::WithParamInterface<InterruptCase> {};

TEST_P(Interrupt, KillsRunsInFlightAndReportsWhatFinished) {
  const InterruptCase &row = GetParam();
  const std::string ok =
      row.ok_program.empty() ? program_path() : stand_in(row.ok_program);
  const std::string hang = scratch.string() + "/hang";
  std::filesystem::copy_file(stand_in("hang"), hang);
  Invocation request;
  request.path = runner();
  request.argv = std::vector<std::string>{runner(), "--runs",    "3", "--jobs",
                                          "3",      "--timeout", "60"};
  request.argv->insert(request.argv->end(), row.options.begin(),
                       row.options.end());
  request.argv->insert(request.argv->end(), {ok, hang});
  request.env = environment_with(traced_settings);
  std::chrono::steady_clock::time_point signalled;
  request.while_running = [&](pid_t pid) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    signalled = std::chrono::steady_clock::now();
    kill(pid, SIGTERM);
    // A runner that does not end leaves nothing behind either.
    for (int tries = 0; tries < 100 && !has_ended(pid); ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid, SIGKILL);
  };
  const Result result = run(request);
  if (result.out.find(" # SKIP ") != std::string::npos) {
    GTEST_SKIP() << result.out;
  }
  const double after_signal = std::chrono::duration<double>(
                                  std::chrono::steady_clock::now() - signalled)
                                  .count();
  EXPECT_EQ(result.exit_status, 128 + SIGTERM) << result.describe();
  EXPECT_LT(after_signal, 2.0);
  std::string report = row.report;
  for (const auto &[marker, path] :
       {std::pair<std::string, std::string>{"{ok}", ok}, {"{hang}", hang}}) {
    report.replace(report.find(marker), marker.size(), path);
  }
  EXPECT_EQ(without_varying_numbers(result.out), report) << result.describe();
  EXPECT_EQ(events_cgroup_left(result.pid), "");
  for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") == std::string::npos) {
      EXPECT_FALSE(runs_file(std::stoi(name), hang))
          << "left running: " << name;
    }
  }
}

const InterruptCase interrupt_cases[] = {
    {"Plain",
     {},
     "ok-own-pid",
     "TAP version 13\n1..2\nok 1 {ok} 3 runs: 3 ok\nnot ok 2 {hang} 0 runs: "
     "none # interrupted\n# interrupted: 2 programs (0 skipped), 3 runs: 3 "
     "ok, 0 fail, 0 error, 0 signal, 0 hung, 0 unexpected; {seconds} s\n"
     "Bail out! interrupted by SIGTERM\n"},
    {"Traced",
     {"--context", "ptrace"},
     "",
     "TAP version 13\n1..2\nok 1 {ok} (ptrace) 3 runs: 3 ok\nnot ok 2 {hang} "
     "(ptrace) 0 runs: none # interrupted\n# interrupted: 2 programs in 1 "
     "context (2 points), 0 skipped, 3 runs: 3 ok, 0 fail, 0 error, 0 signal, "
     "0 "
     "hung, 0 unexpected; {seconds} s\nBail out! interrupted by SIGTERM\n"},
    // Its perf events and connector socket go with it.
    {"Events",
     {"--context", "events"},
     "",
     "TAP version 13\n1..2\nok 1 {ok} (events) 3 runs: 3 ok\nnot ok 2 {hang} "
     "(events) 0 runs: none # interrupted\n# interrupted: 2 programs in 1 "
     "context (2 points), 0 skipped, 3 runs: 3 ok, 0 fail, 0 error, 0 signal, "
     "0 "
     "hung, 0 unexpected; {seconds} s\nBail out! interrupted by SIGTERM\n"},
};
INSTANTIATE_TEST_SUITE_P(RunnerFiles, Interrupt,
                         testing::ValuesIn(interrupt_cases), CaseName());

// A wrapper leads a process group of its own, and is stopped through it:
// SIGTERM to the group, then, after the grace (5 s), SIGKILL. One that
// cleans up on SIGTERM leaves nothing; one that ignores it, and a program
// that does too, are gone after the grace all the same. Each run marks
// itself with a file in marks/ while it runs. The wrapper and the hanging
// program are copies of their own, so that no other test's processes are
// taken for theirs.
struct WrapperStopCase {
  std::string name;
  std::string wrapper;
  bool interrupted;  // SIGINT to the runner once both runs go, else the timeout
  size_t marks_left; // the files the wrappers could not remove
  size_t probe_marks;  // of those, the one the probe's run left
  bool grace_honoured; // the runner waited out the grace before SIGKILL
  std::string report;  // {hang}, {wrapper} and {marks} for their paths
};

std::ostream &operator<<(std::ostream &stream, const WrapperStopCase &item) {
  return stream << item.name;
}

class WrapperStop : public ScratchDirectory,
                    public testing::WithParamInterface<WrapperStopCase> {
protected:
  // The processes left that run one of these files.
  static std::vector<std::string>
  left_running(const std::vector<std::string> &paths) {
    std::vector<std::string> left;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      for (const std::string &path : paths) {
        if (runs_file(std::stoi(name), path) && !has_ended(std::stoi(name))) {
          left.push_back(name + " " + path);
        }
      }
    }
    return left;
  }
};

TEST_P(WrapperStop, SignalsTheWrappersGroupAndLeavesNothingRunning) {
  const WrapperStopCase &row = GetParam();
  const std::string hang = (scratch / "hang").string();
  const std::string wrapper = (scratch / "wrapper").string();
  const std::filesystem::path marks = scratch / "marks";
  std::filesystem::copy_file(stand_in("hang"), hang);
  std::filesystem::copy_file(stand_in(row.wrapper), wrapper);
  std::filesystem::create_directory(marks);
  Invocation request;
  request.path = runner();
  request.argv =
      std::vector<std::string>{runner(),
                               "--runs",
                               "2",
                               "--jobs",
                               "2",
                               "--timeout",
                               row.interrupted ? "60" : "1",
                               "--under",
                               wrapper + " " + marks.string() + " {}",
                               hang};
  const auto marked = [&marks](size_t count) {
    return static_cast<size_t>(
               std::distance(std::filesystem::directory_iterator(marks),
                             std::filesystem::directory_iterator())) == count;
  };
  if (row.interrupted) {
    request.while_running = [&marked, &row](pid_t pid) {
      for (int tries = 0; tries < 1500 && !marked(2 + row.probe_marks);
           ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      kill(pid, SIGINT);
    };
  }
  const Result result = run(request);
  EXPECT_EQ(result.exit_status, row.interrupted ? 128 + SIGINT : 1)
      << result.describe();
  std::string report = row.report;
  for (const auto &[marker, path] :
       {std::pair<std::string, std::string>{"{hang}", hang},
        {"{wrapper}", wrapper},
        {"{marks}", marks.string()}}) {
    report = with_marker(report, marker, path);
  }
  EXPECT_EQ(without_varying_numbers(result.out), report) << result.describe();
  EXPECT_TRUE(marked(row.marks_left)) << result.describe();
  // A process the group's SIGKILL reached may still be on its way out on
  // a loaded machine: it has ten seconds, a wide margin.
  std::vector<std::string> left = left_running({hang, wrapper});
  for (int tries = 0; tries < 100 && !left.empty(); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    left = left_running({hang, wrapper});
  }
  EXPECT_EQ(left, std::vector<std::string>{});
  // Wide margins: the grace is 5 s, and the wrapper that cleans up ends
  // at once.
  if (row.grace_honoured) {
    EXPECT_GE(result.seconds, 5.0) << result.describe();
  } else {
    EXPECT_LT(result.seconds, row.interrupted ? 55.0 : 5.5)
        << result.describe();
  }
}

const WrapperStopCase wrapper_stop_cases[] = {
    {"CleaningWrapperEndsOnSigtermAtTheTimeout", "wrapper-cleans-up", false, 0,
     0, false,
     "TAP version 13\n1..1\nnot ok 1 {hang} (under {wrapper} {marks} {}) 2 "
     "runs: 2 hung\n  ---\n  first_hung:\n    pid: {pid}\n    ended: "
     "\"SIGTERM to its process group after the timeout, then exit status "
     "143\"\n    state_at_timeout: \"S (sleeping)\"\n    "
     "threads_at_timeout: 1\n    stdout: \"\"\n    stderr: \"\"\n  ...\n# 1 "
     "program in 1 context (1 point), 0 skipped, 2 runs: 0 ok, 0 fail, 0 "
     "error, 0 signal, 2 "
     "hung, 0 unexpected; {seconds} s\n"},
    // The probe's run too: the wrapper ran the helper, then did not end.
    {"WrapperIgnoringSigtermIsKilledAfterTheGrace", "wrapper-ignores-term",
     false, 3, 1, true,
     "TAP version 13\n1..1\nnot ok 1 {hang} (under {wrapper} {marks} {}) 2 "
     "runs: 2 hung\n  ---\n  first_hung:\n    pid: {pid}\n    ended: "
     "\"SIGTERM to its process group after the timeout, SIGKILL 5 s "
     "later\"\n    state_at_timeout: \"S (sleeping)\"\n    "
     "threads_at_timeout: 1\n    stdout: \"\"\n    stderr: \"\"\n  ...\n# 1 "
     "program in 1 context (1 point), 0 skipped, 2 runs: 0 ok, 0 fail, 0 "
     "error, 0 signal, 2 hung, 0 unexpected; {seconds} s\n"},
    {"CleaningWrapperEndsOnSigtermAtAnInterrupt", "wrapper-cleans-up", true, 0,
     0, false,
     "TAP version 13\n1..1\nnot ok 1 {hang} (under {wrapper} {marks} {}) 0 "
     "runs: none # interrupted\n# interrupted: 1 program in 1 context (1 "
     "point), 0 skipped, 0 runs: 0 ok, 0 fail, 0 error, 0 signal, 0 hung, 0 "
     "unexpected; {seconds} s\nBail out! interrupted by SIGINT\n"},
    {"WrapperIgnoringSigtermIsKilledAfterTheGraceAtAnInterrupt",
     "wrapper-ignores-term", true, 3, 1, true,
     "TAP version 13\n1..1\nnot ok 1 {hang} (under {wrapper} {marks} {}) 0 "
     "runs: none # interrupted\n# interrupted: 1 program in 1 context (1 "
     "point), 0 skipped, 0 runs: 0 ok, 0 fail, 0 error, 0 signal, 0 hung, 0 "
     "unexpected; {seconds} s\nBail out! interrupted by SIGINT\n"},
};
INSTANTIATE_TEST_SUITE_P(RunnerFiles, WrapperStop,
                         testing::ValuesIn(wrapper_stop_cases), CaseName());

// A run killed at the timeout whose end never reaches the runner (a tracer
// of its own holds it) is one the kernel lost: unexpected, with what the
// runner saw of it, after the end bound (10 s); the runner starts no more
// runs of that pair, which would be lost the same way, and ends its report,
// naming what it leaves to the kernel.
TEST(Runner, KilledRunWhoseEndNeverComesIsUnexpectedAndLeftToTheKernel) {
  const std::string path = stand_in("held-by-tracer");
  const Result result =
      run_runner({"--runs", "3", "--jobs", "1", "--timeout", "1", path});
  if (result.out.find("stand-in: ") != std::string::npos) {
    GTEST_SKIP() << "the stand-in cannot trace itself here: "
                 << result.describe();
  }
  EXPECT_EQ(result.exit_status, 1) << result.describe();
  const std::string lost =
      "    ended: \"killed with SIGKILL after the timeout, and never reaped: "
      "left to the kernel\"\n    state_at_timeout: \"S (sleeping)\"\n    "
      "threads_at_timeout: 1\n    why: \"the kernel lost the process: killed "
      "at 1 s, and no end came within 10 s\"\n    stdout: \"\"\n    stderr: "
      "\"\"\n    pidfd: \"readable: the kernel says the process has "
      "ended\"\n    waitid: \"0, and no end to report\"\n    proc_listing: "
      "\"lists {pid}\"\n    proc_entry: \"/proc/{pid} is there\"\n    "
      "proc_threads:\n      - {pid}\n";
  EXPECT_EQ(with_pid_placeholders(result.out),
            "TAP version 13\n1..1\nnot ok 1 " + path +
                " 1 runs: 1 unexpected\n  ---\n  first_unexpected:\n    "
                "pid: {pid}\n" +
                lost +
                "  ...\n# the kernel lost a run: no more were started, 1 of "
                "3 runs done\n# 1 program (0 skipped), 1 runs: 0 ok, 0 fail, "
                "0 error, 0 signal, 0 hung, 1 unexpected; {seconds} s\n# "
                "left to the kernel: 1 killed run whose end never came: PID "
                "{pid}\n")
      << result.describe();
  EXPECT_GE(result.seconds, 11.0) << result.describe();
}

TEST(Runner, RealBuildIsOkEveryRun) {
  const Result result = run_runner({"--runs", "50", program_path()});
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(without_varying_numbers(result.out),
            "TAP version 13\n1..1\nok 1 " + program_path() +
                " 50 runs: 50 ok\n# 1 program (0 skipped), 50 runs: 50 ok, 0 "
                "fail, 0 error, 0 signal, 0 hung, 0 unexpected; {seconds} s\n");
}

// Named no program, it checks the builds installed beside it, sorted, the
// plain build first; those of other architectures skip.
TEST(Runner, WithNoProgramChecksEveryBuildBesideIt) {
  const Result result = run_runner({"--runs", "20"});
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  const std::string first = "TAP version 13\n";
  ASSERT_EQ(result.out.rfind(first, 0), 0u) << result.out;
  EXPECT_NE(result.out.find("\nok 1 " + program_path() + " 20 runs: 20 ok\n"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(result.out.find("not ok"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("exec-tid-check-run"), std::string::npos)
      << result.out;
}

} // namespace
} // namespace exec_tid_check_test
