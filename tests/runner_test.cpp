// exec-tid-check-run as a whole program: how it judges each way a run can
// end (through stand-ins), its bad arguments, an interrupt, the real builds.
#include "case_name.h"
#include "program.h"
#include "scratch_directory.h"
#include "tool_paths.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace exec_tid_check_test {

namespace {

std::string runner() { return setting("EXEC_TID_CHECK_RUNNER"); }

std::string stand_in(const std::string &name) {
  return setting("EXEC_TID_CHECK_STAND_INS") + "/stand-in-" + name;
}

// The runner's own path goes in twice: as argv[0], which the program sees as its name, and as the
// file to start. The arguments follow argv[0] in the order given.
Result run_runner(const std::vector<std::string> &arguments) {
  Invocation request;
  std::vector<std::string> argv{runner()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  request.argv = argv;
  request.path = runner();
  return run(request);
}

// Replaces every "{NAME}" by the stand-in's path.
std::string with_path(std::string text, const std::string &path) {
  // Only the literal {path} is filled in. {pid} and {seconds} stay in the expected text, because
  // the actual output is compared after its varying numbers were replaced.
  const std::string marker = "{path}";
  // Resuming behind the inserted path means that a path which itself contains {path} is not
  // expanded again, which would never end.
  for (size_t at = text.find(marker); at != std::string::npos;
       at = text.find(marker, at + path.size())) {
    text.replace(at, marker.size(), path);
  }
  return text;
}

struct JudgingCase {
  std::string name;
  std::string stand_in;
  int status;
  std::string report; // {path} for the stand-in, {pid} and {seconds} vary
};

// Lets GoogleTest print a row by its name in failure messages instead of dumping its bytes.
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
  // The whole report is compared, not parts of it, so any change in its wording, order or
  // indentation shows here.
  EXPECT_EQ(without_varying_numbers(result.out), with_path(row.report, path))
      << result.describe();
  // Even failing runs leave the runner's own standard error empty: what a program wrote there is
  // quoted in the report on standard output.
  EXPECT_EQ(result.err, "");
}

// The one program and the 3 runs are fixed in this text, so they must change together with the
// --runs value in the test above.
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
     "    stdout: \"\"\n    stderr: \"\"\n  ...\n" +
         totals("0 ok, 0 fail, 0 error, 0 signal, 3 hung, 0 unexpected")},
    {"OkLineWithStatusOneIsUnexpected", "ok-status-1", 1,
     "TAP version 13\n1..1\nnot ok 1 {path} 3 runs: 3 unexpected\n"
     "  ---\n  first_unexpected:\n    pid: {pid}\n    ended: \"exit status "
     "1\"\n"
     "    stdout: \"\"\n"
     "    stderr: \"OK: Child Parent PID {pid} == Exec PID {pid}\\n\"\n  "
     "...\n" +
         totals("0 ok, 0 fail, 0 error, 0 signal, 0 hung, 3 unexpected")},
    // Its 1 MiB on standard output fills the pipe long before the end: the
    // runner must read it as it comes (standard output is not judged).
    {"OutputBeyondWhatAPipeHoldsIsReadWhileItRuns", "loud-ok", 0,
     "TAP version 13\n1..1\nok 1 {path} 3 runs: 3 ok\n" +
         totals("3 ok, 0 fail, 0 error, 0 signal, 0 hung, 0 unexpected")},
    // 4097 bytes on standard error: the report quotes the first 4096 and
    // says that there was more.
    {"OutputBeyondTheKeptBoundIsCutAndSaysSo", "long-error", 1,
     "TAP version 13\n1..1\nnot ok 1 {path} 3 runs: 3 error\n"
     "  ---\n  first_error:\n    pid: {pid}\n    ended: \"exit status 1\"\n"
     "    stdout: \"\"\n    stderr: \"" +
         std::string(4096, 'x') +
         "\"\n    stderr_cut: \"only the first 4096 bytes\"\n  ...\n" +
         totals("0 ok, 0 fail, 3 error, 0 signal, 0 hung, 0 unexpected")},
};
// The row's name becomes the last part of the test's name, as in
// Runner/Judging.ClassifiesEveryRunAndReportsTheFirstOfEachClass/CrashIsSignalAndNamesIt.
// GoogleTest therefore needs names that are unique in the table and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Runner, Judging, testing::ValuesIn(judging_cases),
                         CaseName());

class RunnerFiles : public ScratchDirectory {};

TEST_F(RunnerFiles, ProgramOfAnotherArchitectureIsSkipped) {
  // Mode 0755 gets the file past the check for an executable file, so that it is the kernel's exec
  // that turns it down, with "Exec format error".
  const std::string path = write_file("foreign", foreign_elf_header(), 0755);
  const Result result = run_runner({"--runs", "3", path});
  // Status 4 means that nothing ran because the only program was skipped. It differs from 0, so a
  // caller cannot take it for a pass, and from the 1 of a failed run.
  EXPECT_EQ(result.exit_status, 4) << result.describe();
  EXPECT_EQ(without_varying_numbers(result.out),
            "TAP version 13\n1..1\nok 1 " + path +
                " # SKIP cannot run here: Exec format error\n"
                "# 1 program (1 skipped), 0 runs: 0 ok, 0 fail, 0 error, 0 "
                "signal, 0 hung, 0 unexpected; {seconds} s\n");
}

TEST_F(RunnerFiles, SkippedProgramBesideOneThatRanIsNoFailure) {
  const std::string foreign = write_file("foreign", foreign_elf_header(), 0755);
  const std::string ok = stand_in("ok-own-pid");
  // The skipped program comes first and still takes number 1 in the plan 1..2. It adds nothing to
  // the run count: 2 programs with --runs 2 give 2 runs here, not 4.
  const Result result = run_runner({"--runs", "2", foreign, ok});
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(without_varying_numbers(result.out),
            "TAP version 13\n1..2\nok 1 " + foreign +
                " # SKIP cannot run here: Exec format error\nok 2 " + ok +
                " 2 runs: 2 ok\n# 2 programs (1 skipped), 2 runs: 2 ok, 0 "
                "fail, 0 error, 0 signal, 0 hung, 0 unexpected; {seconds} s\n");
}

// Shared by the usage errors, which expect it on standard error after the reason, and by --help,
// which expects it first on standard output.
constexpr char usage_line[] =
    "usage: exec-tid-check-run [--runs N] [--jobs J] [--timeout SECONDS] "
    "[PROGRAM...]\n";

struct UsageCase {
  std::string name;
  std::vector<std::string> arguments;
  std::string reason;
};

std::ostream &operator<<(std::ostream &stream, const UsageCase &item) {
  return stream << item.name;
}

class BadUsage : public testing::TestWithParam<UsageCase> {};

// An empty standard output shows that nothing was run: not even the TAP header was printed.
TEST_P(BadUsage, NamesTheReasonPrintsTheUsageAndRunsNothing) {
  const Result result = run_runner(GetParam().arguments);
  EXPECT_EQ(result.exit_status, 2) << result.describe();
  EXPECT_EQ(result.err,
            "exec-tid-check-run: " + GetParam().reason + "\n" + usage_line);
  EXPECT_EQ(result.out, "");
}

// The reason quotes the argument that held the value: "--jobs many" gives "many", while
// "--jobs=-2" is quoted whole. The row for /tmp needs a check of its own in the runner, since a
// directory usually has execute permission bits too.
const UsageCase usage_cases[] = {
    {"UnknownOption", {"--verbose"}, "unknown option: --verbose"},
    {"ZeroRuns", {"--runs", "0"}, "not a positive integer: 0"},
    {"NegativeJobs", {"--jobs=-2"}, "not a positive integer: --jobs=-2"},
    {"JobsNotANumber", {"--jobs", "many"}, "not a positive integer: many"},
    {"TimeoutWithTrailingText",
     {"--timeout", "5s"},
     "not a positive integer: 5s"},
    {"RunsWithoutValue", {"--runs"}, "a value must follow --runs"},
    {"MissingProgram",
     {"/nonexistent/exec-tid-check"},
     "no such program: /nonexistent/exec-tid-check"},
    {"DirectoryAsProgram", {"/tmp"}, "not an executable file: /tmp"},
};
INSTANTIATE_TEST_SUITE_P(Runner, BadUsage, testing::ValuesIn(usage_cases),
                         CaseName());

// --help and --version answer on standard output, whatever options come
// before them, and nothing runs.
TEST(Runner, HelpPrintsTheUsageAndEveryOption) {
  // The second list puts a valid option before --help, to show that the help is still printed and
  // that the runs asked for do not start.
  for (const std::vector<std::string> &arguments :
       {std::vector<std::string>{"--help"},
        std::vector<std::string>{"--runs", "5", "--help"}}) {
    const Result result = run_runner(arguments);
    EXPECT_EQ(result.exit_status, 0) << result.describe();
    EXPECT_EQ(result.out,
              std::string(usage_line) +
                  "Runs each PROGRAM, or every build installed beside the "
                  "runner, many times,\njudges every run from outside and "
                  "reports in TAP.\n"
                  "  --runs N           runs of each program (default 100)\n"
                  "  --jobs J           runs at once at the most (default: "
                  "the online CPUs)\n"
                  "  --timeout SECONDS  a run still running then is killed: "
                  "hung (default 30)\n"
                  "  --help             this text\n"
                  "  --version          the name and the version\n");
    // Help that was asked for is an answer and not an error, so standard error stays empty and the
    // status is 0, unlike the same usage line after a bad argument.
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(RunnerFiles, FileWithoutExecutePermissionIsBadUsage) {
  // The contents are a valid script, so the missing execute bits are what the runner objects to.
  // With no execute bit set at all, the kernel refuses even root.
  const std::string path = write_file("plain", "#!/bin/sh\n", 0644);
  const Result result = run_runner({path});
  EXPECT_EQ(result.exit_status, 2) << result.describe();
  EXPECT_EQ(result.err, "exec-tid-check-run: not an executable file: " + path +
                            "\n" + usage_line);
}

// Tells whether the process runs exactly this file. The comparison is by text and /proc gives the
// resolved path, so the path passed in must be absolute and free of symbolic links.
bool runs_file(pid_t pid, const std::string &path) {
  char target[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
  // readlink writes no terminating null, so the string is built from the returned length. It
  // returns -1 when the process has ended meanwhile or may not be inspected, and that counts as
  // not running the file.
  return length > 0 && std::string(target, static_cast<size_t>(length)) == path;
}

// The hanging runs are in flight when SIGTERM comes: they are killed, the
// finished program's runs stay counted, and the report says it stopped.
// A copy of its own, so that another test's hanging runs are not taken
// for runs this one left behind.
TEST_F(RunnerFiles, InterruptKillsRunsInFlightAndReportsWhatFinished) {
  const std::string ok = stand_in("ok-own-pid");
  const std::string hang = scratch.string() + "/hang";
  std::filesystem::copy_file(stand_in("hang"), hang);
  Invocation request;
  request.path = runner();
  // The program that finishes is named first, so its 3 runs are over before the hanging ones take
  // the 3 jobs. The timeout of 60 seconds is far beyond the test's length, so that only the signal
  // can end the hanging runs.
  request.argv = std::vector<std::string>{
      runner(), "--runs", "3", "--jobs", "3", "--timeout", "60", ok, hang};
  std::chrono::steady_clock::time_point signalled;
  // The callback stores the time through a reference, so signalled has to be declared outside it
  // and is read after run has returned.
  request.while_running = [&](pid_t pid) {
    // Gives the first program time to finish and the hanging runs time to start; a much shorter
    // wait could change the counts expected below.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // Taken before the signal is sent, so that the measured time covers all of the runner's
    // shutdown.
    signalled = std::chrono::steady_clock::now();
    kill(pid, SIGTERM);
  };
  const Result result = run(request);
  const double after_signal = std::chrono::duration<double>(
                                  std::chrono::steady_clock::now() - signalled)
                                  .count();
  // The shell's convention for a death by signal: SIGTERM is 15, so the status is 143.
  EXPECT_EQ(result.exit_status, 128 + SIGTERM) << result.describe();
  // Two seconds leave room for killing and reporting, yet are far below the 60 second timeout, so
  // waiting for the hanging runs would fail here.
  EXPECT_LT(after_signal, 2.0);
  // The killed runs are in no class: the second program shows 0 runs, and the total stays at the 3
  // that finished instead of 6.
  EXPECT_EQ(
      without_varying_numbers(result.out),
      "TAP version 13\n1..2\nok 1 " + ok + " 3 runs: 3 ok\nnot ok 2 " + hang +
          " 0 runs: none # interrupted\n# interrupted: 2 programs "
          "(0 skipped), 3 runs: 3 ok, 0 fail, 0 error, 0 signal, 0 hung, "
          "0 unexpected; {seconds} s\nBail out! interrupted by SIGTERM\n");
  // Looks at the whole system and not just at the runner's children, because a run that outlives
  // the runner gets another parent.
  for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Entries made of digits alone are processes. Others, such as "self" or "meminfo", are passed
    // over, and std::stoi would throw on them.
    if (name.find_first_not_of("0123456789") == std::string::npos) {
      EXPECT_FALSE(runs_file(std::stoi(name), hang))
          << "left running: " << name;
    }
  }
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
  // Searching backwards from position 0 can match only there, so this tests that the output starts
  // with the header. It is an ASSERT because the later checks mean little without a report.
  ASSERT_EQ(result.out.rfind(first, 0), 0u) << result.out;
  // The leading newline ties the match to the start of a line, so "not ok 1" cannot satisfy it.
  EXPECT_NE(result.out.find("\nok 1 " + program_path() + " 20 runs: 20 ok\n"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(result.out.find("not ok"), std::string::npos) << result.out;
  // The runner lies in the directory it searches, and its name begins like those of the builds, so
  // it must leave itself out of the list.
  EXPECT_EQ(result.out.find("exec-tid-check-run"), std::string::npos)
      << result.out;
}

// Run inside run-emulated for every cross build (EXEC_TID_CHECK_EMULATED
// lists them): one report checks each build, the emulated ones included.
TEST(EmulatedRunner, ChecksEveryBuildInOneReport) {
  const Result result = run_runner({"--runs", "10"});
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(result.out.find("not ok"), std::string::npos) << result.out;
  // The builds are looked for beside the runner, so the expected lines start from its own
  // directory.
  const std::string directory =
      std::filesystem::path(runner()).parent_path().string();
  // The added comma ends the last name like the others: "a,b" becomes "a,b,", which gives "a" and
  // then "b".
  std::string emulated = setting("EXEC_TID_CHECK_EMULATED") + ",";
  // Each round cuts off the name just checked with its comma, and only then looks for the next
  // comma, so end is always counted from the start of what is left.
  for (size_t end = emulated.find(','); end != std::string::npos;
       emulated.erase(0, end + 1), end = emulated.find(',')) {
    // The line begins with the space after the test number, because that number depends on how the
    // builds sort. "not ok" was ruled out above, so a match here belongs to a passing line, and
    // the run count rules out a skipped build.
    const std::string line = " " + directory + "/exec-tid-check-" +
                             emulated.substr(0, end) + " 10 runs: 10 ok\n";
    EXPECT_NE(result.out.find(line), std::string::npos)
        << "no line" << line << "in\n"
        << result.out;
  }
}

} // namespace
} // namespace exec_tid_check_test
