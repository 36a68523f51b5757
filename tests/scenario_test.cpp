// The scenario launcher beside the program: it arranges the threads as its
// first argument says, and a worker execs the program, whose own verifier
// gives the verdict on the launcher's PID.
#include "case_name.h"
#include "program.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace exec_tid_check_test {
namespace {

constexpr char usage_text[] =
    "usage: exec-tid-check-scenario NAME PROGRAM\n"
    "NAME: main-waits, leader-exited, many-threads, racing-execs\n";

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
