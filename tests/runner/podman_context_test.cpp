// The podman context, as root where podman is installed: every scenario
// with runc on a storage of the runner's own, a run that hangs killed and
// removed, and nothing of either left: no container's cgroup, no conmon's,
// no conmon.
#include "program.h"
#include "runner_run.h"
#include "tool_paths.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace exec_tid_check_test {
namespace {

namespace fs = std::filesystem;

class PodmanContext : public testing::Test {
protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "the podman context's tests run as root only";
    }
    if (run_command({"/bin/sh", "-c", "command -v podman"}).exit_status != 0) {
      GTEST_SKIP() << "podman is not installed (package podman)";
    }
    // The runs are of the static build, which the sanitizers' build lacks.
    if (access(static_build().c_str(), X_OK) != 0) {
      GTEST_SKIP() << "no static build here: " << static_build();
    }
  }

  // What the runner's podman makes outside its storage and leaves where it
  // fails: its containers' cgroups, below one named after the storage's
  // scratch space, and conmon's, in every hierarchy; a process that names
  // a storage of the runner's; and runc's state of its containers.
  static std::vector<std::string> left_behind() {
    std::vector<std::string> found;
    std::error_code error;
    for (fs::directory_iterator hierarchy("/sys/fs/cgroup", error);
         !error && hierarchy != fs::directory_iterator();
         hierarchy.increment(error)) {
      std::error_code kind;
      if (hierarchy->is_symlink(kind) || !hierarchy->is_directory(kind)) {
        continue;
      }
      for (const std::string &name : cgroups_in(hierarchy->path())) {
        found.push_back(name);
      }
    }
    const Result conmon =
        run_command({"/bin/sh", "-c",
                     "pgrep -a conmon | grep -F /exec-tid-check-run- || true"});
    if (!conmon.out.empty()) {
      found.push_back(conmon.out);
    }
    // runc's state of a container whose bundle was in such a storage.
    const Result states =
        run_command({"/bin/sh", "-c",
                     "! command -v runc >/dev/null || runc list | grep -F "
                     "/exec-tid-check-run- || true"});
    if (!states.out.empty()) {
      found.push_back(states.out);
    }
    return found;
  }

  static std::vector<std::string> cgroups_in(const fs::path &hierarchy) {
    std::vector<std::string> found;
    std::error_code error;
    for (fs::directory_iterator entry(hierarchy, error);
         !error && entry != fs::directory_iterator(); entry.increment(error)) {
      const std::string name = entry->path().filename().string();
      std::error_code kind;
      // Named after a storage's scratch space: a wrapper's scratch space
      // makes no cgroup.
      if (entry->is_directory(kind) &&
          (name == "libpod_parent" ||
           name.starts_with("exec-tid-check-run-"))) {
        found.push_back(entry->path().string());
      }
    }
    return found;
  }
};

TEST_F(PodmanContext, EveryScenarioIsOkAndAHangingRunIsKilledNothingLeft) {
  const std::string path = static_build();
  const Result result =
      run_runner({"--runs", "2", "--jobs", "4", "--timeout", "20", "--context",
                  "podman", "--scenario", "all", path});
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  const std::string point = path + " (podman, scenario ";
  EXPECT_EQ(without_varying_numbers(result.out),
            "TAP version 13\n1..5\nok 1 " + point +
                "main-waits) 2 runs: 2 ok\nok 2 " + point +
                "leader-exited) 2 runs: 2 ok\nok 3 " + point +
                "many-threads) 2 runs: 2 ok\nok 4 " + point +
                "racing-execs) 2 runs: 2 ok\nok 5 " + point +
                "creating-threads) 2 runs: 2 ok\n# 1 program in 1 context "
                "and 5 scenarios (5 points), 0 skipped, 10 runs: 10 ok, 0 "
                "fail, 0 error, 0 signal, 0 hung, 0 unexpected; {seconds} "
                "s\n")
      << result.describe();
  EXPECT_EQ(result.err, "") << result.describe();
  EXPECT_EQ(left_behind(), std::vector<std::string>{});
  // A run that hangs: its container killed and removed by the runner. In
  // one test with the scenarios, so that no other podman of the runner's
  // runs meanwhile.
  const std::string hang = stand_in("hang");
  const Result hung = run_runner({"--runs", "2", "--jobs", "2", "--timeout",
                                  "2", "--context", "podman", hang});
  EXPECT_EQ(hung.exit_status, 1) << hung.describe();
  EXPECT_NE(hung.out.find(" (podman) 2 runs: 2 hung\n"), std::string::npos)
      << hung.describe();
  EXPECT_NE(hung.out.find(" killed and removed by the runner (podman kill, "
                          "then podman rm --force)\"\n"),
            std::string::npos)
      << hung.describe();
  EXPECT_EQ(left_behind(), std::vector<std::string>{});
  // A runner killed with SIGKILL while its runs hang: the next runner's
  // sweep ends them and removes the storage and the cgroup.
  Invocation killed;
  killed.path = runner();
  killed.argv = std::vector<std::string>{
      runner(),    "--runs", "3",         "--jobs", "3",
      "--timeout", "120",    "--context", "podman", hang};
  bool had_left = false;
  killed.while_running = [&had_left](pid_t pid) {
    for (int tries = 0; tries < 300 && left_behind().empty(); ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    kill(pid, SIGKILL);
    had_left = !left_behind().empty();
  };
  const Result gone = run(killed);
  EXPECT_EQ(gone.signal, SIGKILL) << gone.describe();
  EXPECT_TRUE(had_left);
  const Result next = run_runner({"--runs", "1", path});
  EXPECT_EQ(next.exit_status, 0) << next.describe();
  // Another test's runner may be the one that sweeps it, and still be at
  // it: a wide bound.
  for (int tries = 0; tries < 300 && !left_behind().empty(); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(left_behind(), std::vector<std::string>{});
}

} // namespace
} // namespace exec_tid_check_test
