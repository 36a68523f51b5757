// The runner's --scenario: each program in each context once per scenario,
// the launcher beside the program started in its place.
#include "guest.h"
#include "process_status.h"
#include "runner_run.h"
#include "scratch_directory.h"
#include "settings.h"
#include "tool_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

namespace exec_tid_check_test {
namespace {

namespace fs = std::filesystem;

constexpr char no_other_class[] =
    "0 fail, 0 error, 0 signal, 0 hung, 0 unexpected";

// exec-tid-check-scenario beside the program the suite was given.
std::string launcher() {
  return (fs::path(program_path()).parent_path() / "exec-tid-check-scenario")
      .string();
}

// Every scenario in the plain, the ptrace and the seccomp-notify context:
// the tracer's proof, that the exec event names a thread it saw created
// and not the PID, holds for each arrangement as it does for the
// program's own; the supervisor sees each worker's call, two of them where
// two workers race (the loser's perhaps ended before it is looked up).
TEST(RunnerScenario, EveryScenarioIsOkInThePlainPtraceAndSeccompContexts) {
  const Result result =
      run_runner({"--runs", "20", "--context", "plain,ptrace,seccomp-notify",
                  "--scenario", "all", program_path()},
                 traced_settings);
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  std::string expected = "TAP version 13\n1..15\n";
  int number = 0;
  for (const std::string context : {"plain", "ptrace", "seccomp-notify"}) {
    for (const std::string scenario :
         {"main-waits", "leader-exited", "many-threads", "racing-execs",
          "creating-threads"}) {
      expected += "ok " + std::to_string(++number) + " " + program_path() +
                  " (" + context + ", scenario " + scenario +
                  ") 20 runs: 20 ok\n";
    }
  }
  expected += "# 1 program in 3 contexts and 5 scenarios (15 points), 0 "
              "skipped, 300 runs: 300 "
              "ok, " +
              std::string(no_other_class) + "; {seconds} s\n";
  EXPECT_EQ(without_varying_numbers(result.out), expected);
}

// creating-threads, whose exec meets thread creations under way, in the
// contexts that watch from a namespace or from the kernel's own events:
// the new image's one thread and the PID kept in each, and the threads
// whose creation the exec cut short among those the events context finds
// ended before the exec. A context that cannot run here skips alone.
TEST(RunnerScenario, CreatingThreadsIsOkInThePidNamespaceAndEventsContexts) {
  std::string skipped;
  for (const std::string context : {"pid-namespace", "events"}) {
    const Result result =
        run_runner({"--runs", "20", "--context", context, "--scenario",
                    "creating-threads", program_path()});
    if (result.out.find(" # SKIP ") != std::string::npos) {
      skipped += result.out;
      continue;
    }
    EXPECT_EQ(result.exit_status, 0) << result.describe();
    EXPECT_EQ(
        without_varying_numbers(result.out),
        "TAP version 13\n1..1\nok 1 " + program_path() + " (" + context +
            ", scenario creating-threads) 20 runs: 20 ok\n# 1 program in 1 "
            "context and 1 scenario (1 point), 0 skipped, 20 runs: 20 ok, " +
            no_other_class + "; {seconds} s\n");
  }
  if (skipped.find("(pid-namespace, ") != std::string::npos &&
      skipped.find("(events, ") != std::string::npos) {
    GTEST_SKIP() << skipped;
  }
}

// Scenarios alone name no context; the order is the list's.
TEST(RunnerScenario, ScenarioListRunsInItsOrderUnderThePlainContext) {
  const Result result = run_runner(
      {"--runs", "5", "--scenario", "racing-execs,main-waits", program_path()});
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(without_varying_numbers(result.out),
            "TAP version 13\n1..2\nok 1 " + program_path() +
                " (scenario racing-execs) 5 runs: 5 ok\nok 2 " +
                program_path() +
                " (scenario main-waits) 5 runs: 5 ok\n# 1 program in 2 "
                "scenarios (2 points), 0 skipped, 10 runs: 10 ok, " +
                no_other_class + "; {seconds} s\n");
}

class RunnerScenarioFiles : public ScratchDirectory {
protected:
  // A copy of the build as scratch/exec-tid-check-NAME.
  std::string copy_build(const std::string &name) {
    const fs::path copy = scratch / ("exec-tid-check-" + name);
    fs::copy_file(program_path(), copy);
    return copy.string();
  }
};

// A build with no launcher beside it runs main-waits, itself, and skips the
// other scenarios, naming the file it looked for.
TEST_F(RunnerScenarioFiles, MissingLauncherSkipsItsScenariosNamingTheFile) {
  const std::string build = copy_build("lonely");
  const std::string missing =
      (scratch / "exec-tid-check-scenario-lonely").string();
  const Result result = run_runner(
      {"--runs", "3", "--scenario", "main-waits,leader-exited", build});
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(
      without_varying_numbers(result.out),
      "TAP version 13\n1..2\nok 1 " + build +
          " (scenario main-waits) 3 runs: 3 ok\nok 2 " + build +
          " (scenario leader-exited) # SKIP no scenario launcher: " + missing +
          "\n# 1 program in 2 scenarios (2 points), 1 skipped, 3 runs: 3 ok, " +
          no_other_class + "; {seconds} s\n");
}

// The launcher's own failure is counted as the program's would be: error,
// with its report. Its exec fails here: the program's interpreter is
// missing. LeakSanitizer, where the build has it, goes without: the worker
// that failed first checks for leaks at its exit while the other may still
// be in its exec, past the point where the kernel refuses a clone that
// shares the file system information (EAGAIN), so the check's tracer thread
// cannot start, in about 1 of 60 runs.
TEST_F(RunnerScenarioFiles, LaunchersFailedExecIsAnError) {
  const std::string program =
      write_file("exec-tid-check-broken", "#!/nonexistent/interpreter\n", 0755);
  fs::copy_file(launcher(), scratch / "exec-tid-check-scenario-broken");
  const Result result =
      run_runner({"--runs", "2", "--scenario", "racing-execs", program},
                 {"ASAN_OPTIONS=detect_leaks=0"});
  EXPECT_EQ(result.exit_status, 1) << result.describe();
  EXPECT_EQ(
      without_varying_numbers(result.out),
      "TAP version 13\n1..1\nnot ok 1 " + program +
          " (scenario racing-execs) 2 runs: 2 error\n  ---\n  "
          "first_error:\n    pid: {pid}\n    ended: \"exit status 1\"\n"
          "    stdout: \"Creating thread 0\\nCreating thread 1\\n\"\n"
          "    stderr: \"execv\\n: No such file or directory\\n\"\n"
          "  ...\n# 1 program in 1 scenario (1 point), 0 skipped, 2 runs: 0 "
          "ok, 0 fail, 2 "
          "error, 0 signal, 0 hung, 0 unexpected; {seconds} s\n");
}

// Named no program, the runner finds each build's launcher beside it, and
// never takes a launcher for a build.
TEST(RunnerScenario, WithNoProgramRunsTheScenariosOfEveryBuildBesideIt) {
  const Result result =
      run_runner({"--runs", "3", "--scenario", "leader-exited"});
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_NE(result.out.find("\nok 1 " + program_path() +
                            " (scenario leader-exited) 3 runs: 3 ok\n"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(result.out.find("not ok"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("exec-tid-check-scenario"), std::string::npos)
      << result.out;
}

} // namespace
} // namespace exec_tid_check_test
