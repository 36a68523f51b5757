// The scenario launcher beside the program: it arranges the threads as its
// first argument says, and a worker execs the program, whose own verifier
// gives the verdict on the launcher's PID.
#include "case_name.h"
#include "elf_file.h"
#include "program.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <unistd.h>

namespace exec_tid_check_test {
namespace {

constexpr char usage_text[] =
    "usage: exec-tid-check-scenario NAME PROGRAM\n"
    "NAME: main-waits, leader-exited, many-threads, racing-execs,\n"
    "      creating-threads\n";

// exec-tid-check-scenario-SUFFIX beside exec-tid-check-SUFFIX.
std::string launcher_path() {
  const std::filesystem::path program(program_path());
  const std::string name = program.filename().string();
  const std::string prefix = "exec-tid-check";
  const std::string suffix =
      name.rfind(prefix, 0) == 0 ? name.substr(prefix.size()) : "";
  return (program.parent_path() / ("exec-tid-check-scenario" + suffix))
      .string();
}

Result run_launcher(const std::vector<std::string> &arguments) {
  Invocation request;
  request.path = launcher_path();
  std::vector<std::string> argv{launcher_path()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  request.argv = argv;
  return run(request);
}

// "Creating thread 0\n" up to the line for last.
std::string creating_lines(int last) {
  std::string lines;
  for (int index = 0; index <= last; ++index) {
    lines += "Creating thread " + std::to_string(index) + "\n";
  }
  return lines;
}

// Whether out is "Creating thread 0\n" up to some line, at most last's:
// where an exec meets the creations, it ends them at any line.
bool is_creating_lines_to_at_most(const std::string &out, int last) {
  for (int index = 0; index <= last; ++index) {
    if (out == creating_lines(index)) {
      return true;
    }
  }
  return false;
}

class ScenarioLauncher : public testing::Test {
protected:
  void SetUp() override {
    if (::access(launcher_path().c_str(), X_OK) != 0) {
      GTEST_SKIP() << "no scenario launcher beside the program: "
                   << launcher_path();
    }
  }
};

struct ScenarioCase {
  std::string name;
  std::string scenario;
  // Standard output, line-buffered by the launcher; {pid} is its PID.
  std::string out;
};

std::ostream &operator<<(std::ostream &stream, const ScenarioCase &item) {
  return stream << item.name;
}

class Scenario : public ScenarioLauncher,
                 public testing::WithParamInterface<ScenarioCase> {};

// Every arrangement ends in the program's own OK line for the launcher's
// PID, once, and its progress lines whole; a few rounds, the runner's
// --scenario tests doing many.
TEST_P(Scenario, ExecsTheProgramWhoseVerdictIsOkOnTheLaunchersPid) {
  for (int round = 0; round < 5; ++round) {
    const Result result = run_launcher({GetParam().scenario, program_path()});
    ASSERT_EQ(result.exit_status, 0) << result.describe();
    ASSERT_EQ(result.err, ok_line(result.pid)) << result.describe();
    ASSERT_EQ(result.out, with_pid(GetParam().out, result.pid))
        << result.describe();
  }
}

const ScenarioCase scenario_cases[] = {
    {"MainWaits", "main-waits", creating_lines(1)},
    {"LeaderExited", "leader-exited",
     "Creating thread 0\nLeader {pid} is a zombie\n"},
    {"ManyThreads", "many-threads", creating_lines(63)},
    {"RacingExecs", "racing-execs", creating_lines(1)},
};
INSTANTIATE_TEST_SUITE_P(Launcher, Scenario, testing::ValuesIn(scenario_cases),
                         CaseName());

// creating-threads: thread 0 execs while the main thread makes threads 1
// to 63, so the exec replaces the image after any of its lines; the
// verdict is the program's OK all the same, every time. (A kernel that
// lets the exec kill a creation under way, or a libc that reports the
// refusal an exec causes as a failure, shows here as a status or an error
// line.)
TEST_F(ScenarioLauncher, CreatingThreadsIsOkWhereverTheExecMeetsTheCreations) {
  for (int round = 0; round < 20; ++round) {
    const Result result = run_launcher({"creating-threads", program_path()});
    ASSERT_EQ(result.exit_status, 0) << result.describe();
    ASSERT_EQ(result.err, ok_line(result.pid)) << result.describe();
    ASSERT_TRUE(is_creating_lines_to_at_most(result.out, 63))
        << result.describe();
  }
}

// Where /proc cannot say (an empty file system over the process's task
// directory, in a mount namespace of its own; the shell execs the launcher,
// so its PID is the launcher's), leader-exited waits its 100 ms, says why,
// and execs all the same. LeakSanitizer, where the build has it, needs
// that directory at the exit.
TEST_F(ScenarioLauncher, LeaderExitedWithoutProcWaitsAndSaysWhy) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, to mount over /proc in a mount namespace";
  }
  const Result result = run_command(
      {"unshare", "--mount", "--propagation", "private", "sh", "-c",
       "mount -t tmpfs none /proc/$$/task && exec \"$0\" leader-exited "
       "\"$1\"",
       launcher_path(), program_path()},
      {"ASAN_OPTIONS=detect_leaks=0"});
  if (result.exit_status != 0 && result.out.empty()) {
    // The launcher never started: no mount namespace, or no mount in it.
    GTEST_SKIP() << "cannot mount over /proc here: " << result.describe();
  }
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(result.err, ok_line(result.pid)) << result.describe();
  EXPECT_EQ(result.out,
            with_pid("Creating thread 0\nLeader {pid}: /proc/self/task/{pid}/"
                     "stat: No such file or directory; waited 100 ms\n",
                     result.pid))
      << result.describe();
  EXPECT_GE(result.seconds, 0.1) << result.describe();
}

struct UsageCase {
  std::string name;
  std::vector<std::string> arguments;
};

std::ostream &operator<<(std::ostream &stream, const UsageCase &item) {
  return stream << item.name;
}

class ScenarioUsage : public ScenarioLauncher,
                      public testing::WithParamInterface<UsageCase> {};

// Nothing starts: no progress line, no exec (the program's verdict would
// show), only the usage.
TEST_P(ScenarioUsage, PrintsTheUsageAndEndsWithStatusTwo) {
  std::vector<std::string> arguments = GetParam().arguments;
  for (std::string &word : arguments) {
    word = with_marker(word, "{program}", program_path());
  }
  const Result result = run_launcher(arguments);
  EXPECT_EQ(result.exit_status, 2) << result.describe();
  EXPECT_EQ(result.err, usage_text) << result.describe();
  EXPECT_EQ(result.out, "") << result.describe();
}

const UsageCase usage_cases[] = {
    {"NoArguments", {}},
    {"NoProgram", {"leader-exited"}},
    {"UnknownName", {"leader-gone", "{program}"}},
    {"EmptyName", {"", "{program}"}},
    {"NameInAnotherCase", {"Many-Threads", "{program}"}},
    {"MoreThanTwoArguments", {"racing-execs", "{program}", "1"}},
};
INSTANTIATE_TEST_SUITE_P(Launcher, ScenarioUsage,
                         testing::ValuesIn(usage_cases), CaseName());

struct FailedExecCase {
  std::string name;
  std::string scenario;
  std::string out;
};

std::ostream &operator<<(std::ostream &stream, const FailedExecCase &item) {
  return stream << item.name;
}

class FailedExec : public ScenarioLauncher,
                   public testing::WithParamInterface<FailedExecCase> {};

// The same in creating-threads, whose main thread may still be making
// threads when the worker fails: the refusals the failed exec caused are
// no second report, and the lines stop where the failure found them.
TEST_F(ScenarioLauncher, CreatingThreadsFailedExecNamesExecvOnce) {
  for (int round = 0; round < 5; ++round) {
    const Result result =
        run_launcher({"creating-threads", "/nonexistent/exec-tid-check"});
    ASSERT_EQ(result.exit_status, 1) << result.describe();
    ASSERT_EQ(result.err, "execv\n: No such file or directory\n")
        << result.describe();
    ASSERT_TRUE(is_creating_lines_to_at_most(result.out, 63))
        << result.describe();
  }
}

// A program that cannot be executed: the worker names execv, once, even
// where two workers fail at once, and the launcher ends with status 1.
TEST_P(FailedExec, NamesExecvOnceAndEndsWithStatusOne) {
  const Result result =
      run_launcher({GetParam().scenario, "/nonexistent/exec-tid-check"});
  EXPECT_EQ(result.exit_status, 1) << result.describe();
  EXPECT_EQ(result.err, "execv\n: No such file or directory\n")
      << result.describe();
  EXPECT_EQ(result.out, GetParam().out) << result.describe();
}

const FailedExecCase failed_exec_cases[] = {
    {"MainWaits", "main-waits", creating_lines(1)},
    {"ManyThreads", "many-threads", creating_lines(63)},
    {"RacingExecs", "racing-execs", creating_lines(1)},
};
INSTANTIATE_TEST_SUITE_P(Launcher, FailedExec,
                         testing::ValuesIn(failed_exec_cases), CaseName());

struct RefusalCase {
  std::string name;
  std::string hold; // EXEC_TID_CHECK_HOLD
  std::string err;  // {pid}: the launcher's PID
  int status;
};

std::ostream &operator<<(std::ostream &stream, const RefusalCase &item) {
  return stream << item.name;
}

class CreatingThreadsRefusal : public ScenarioLauncher,
                               public testing::WithParamInterface<RefusalCase> {
};

// Thread 1's creation refused (EAGAIN) through the preloaded fault shim,
// every time it is tried. Held until the worker has called execv (whose
// exec the shim holds in turn until the main thread has asked twice), the
// refusal is what the kernel answers while an exec is under way: the
// creation is tried again until the exec wins, and the verdict is OK.
// With the worker held before its exec instead, the same refusal comes
// from no exec, and is the launcher's failure.
TEST_P(CreatingThreadsRefusal, IsTheExecsWinOnlyOnceTheExecHasBegun) {
  if (!elf_facts(launcher_path()).dynamic) {
    GTEST_SKIP() << "no preloaded library enters " << launcher_path()
                 << ": it is statically linked";
  }
  const char *shim = getenv("EXEC_TID_CHECK_FAULT_SHIM");
  if (shim == nullptr) {
    GTEST_SKIP() << "no fault shim was built for " << program_path();
  }
  Invocation request;
  request.path = launcher_path();
  request.argv = std::vector<std::string>{launcher_path(), "creating-threads",
                                          program_path()};
  // A sanitized launcher insists on its runtime coming first otherwise.
  request.env = environment_with({std::string("LD_PRELOAD=") + shim,
                                  "ASAN_OPTIONS=verify_asan_link_order=0",
                                  "EXEC_TID_CHECK_FAULT=pthread_create:2:0:11",
                                  "EXEC_TID_CHECK_HOLD=" + GetParam().hold});
  const Result result = run(request);
  EXPECT_EQ(result.exit_status, GetParam().status) << result.describe();
  EXPECT_EQ(result.err, with_pid(GetParam().err, result.pid))
      << result.describe();
  EXPECT_EQ(result.out, creating_lines(1)) << result.describe();
}

const RefusalCase refusal_cases[] = {
    {"WhileTheExecIsUnderWay", "exec",
     "OK: Child Parent PID {pid} == Exec PID {pid}\n", 0},
    {"BeforeTheExec", "join",
     "pthread_create\n: Resource temporarily unavailable\n", 1},
};
INSTANTIATE_TEST_SUITE_P(Launcher, CreatingThreadsRefusal,
                         testing::ValuesIn(refusal_cases), CaseName());

// Below 65 threads for its user, many-threads cannot make its siblings:
// the launcher names pthread_create and ends with status 1, at once, and
// the program never runs. A user of its own, with no other process, holds
// the count at the launcher's own threads.
TEST_F(ScenarioLauncher, ManyThreadsBelowTheThreadLimitNamesPthreadCreate) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, to start the launcher as a user of its own";
  }
  for (const std::string tool : {"prlimit", "setpriv"}) {
    if (run_command({"sh", "-c", "command -v " + tool}).exit_status != 0) {
      GTEST_SKIP() << tool << " (util-linux) is not installed";
    }
  }
  const std::string user = std::to_string(60000 + ::getpid() % 5000);
  const std::vector<std::string> as_user{"setpriv", "--reuid=" + user,
                                         "--regid=" + user, "--clear-groups"};
  std::vector<std::string> probe = as_user;
  probe.push_back("true");
  const Result taken = run_command(probe);
  if (taken.exit_status != 0) {
    // In a user namespace that maps no such user (run-emulated's).
    GTEST_SKIP() << "cannot start a program as user " << user << ": "
                 << taken.err;
  }
  std::vector<std::string> command{"prlimit", "--nproc=20"};
  command.insert(command.end(), as_user.begin(), as_user.end());
  command.insert(command.end(),
                 {launcher_path(), "many-threads", program_path()});
  // LeakSanitizer, where the build has it, needs a thread of its own at
  // the exit, which the limit refuses too.
  const Result result = run_command(command, {"ASAN_OPTIONS=detect_leaks=0"});
  EXPECT_EQ(result.exit_status, 1) << result.describe();
  EXPECT_EQ(result.err, "pthread_create\n: Resource temporarily unavailable\n")
      << result.describe();
  // The launcher and 19 threads make the 20 its user may have.
  EXPECT_EQ(result.out, creating_lines(19)) << result.describe();
}

} // namespace
} // namespace exec_tid_check_test
