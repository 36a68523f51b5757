// exec-tid-check-run over every build at once, run inside run-emulated
// for every cross build (tools.EmulatedRunner): the emulated builds in one
// report, in every context, and the guest's runner of each architecture
// itself under qemu-user.
#include "program.h"
#include "runner_run.h"
#include "tool_paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace exec_tid_check_test {
namespace {

// Run inside run-emulated for every cross build (EXEC_TID_CHECK_EMULATED
// lists them): one report checks each build, the emulated ones included.
TEST(EmulatedRunner, ChecksEveryBuildInOneReport) {
  const Result result = run_runner({"--runs", "10"});
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(result.out.find("not ok"), std::string::npos) << result.out;
  const std::string directory =
      std::filesystem::path(runner()).parent_path().string();
  std::string emulated = setting("EXEC_TID_CHECK_EMULATED") + ",";
  for (size_t end = emulated.find(','); end != std::string::npos;
       emulated.erase(0, end + 1), end = emulated.find(',')) {
    const std::string line = " " + directory + "/exec-tid-check-" +
                             emulated.substr(0, end) + " 10 runs: 10 ok\n";
    EXPECT_NE(result.out.find(line), std::string::npos)
        << "no line" << line << "in\n"
        << result.out;
  }
}

// Under qemu-user, every context: the tracer and the seccomp supervisor
// see the emulator, whose host thread for the guest's exec worker makes
// the host execve; the guest's exec must still reach them as the kernel
// promises (qemu's own threads come first among those created).
TEST(EmulatedRunner, ChecksEveryBuildInEveryContext) {
  const std::string directory =
      std::filesystem::path(runner()).parent_path().string();
  std::vector<std::string> arguments{
      "--runs", "5", "--context", "plain,ptrace,seccomp-notify,pid-namespace"};
  std::string emulated = setting("EXEC_TID_CHECK_EMULATED") + ",";
  std::vector<std::string> builds;
  for (size_t end = emulated.find(','); end != std::string::npos;
       emulated.erase(0, end + 1), end = emulated.find(',')) {
    builds.push_back(directory + "/exec-tid-check-" + emulated.substr(0, end));
    arguments.push_back(builds.back());
  }
  const Result result = run_runner(arguments);
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(result.out.find("not ok"), std::string::npos) << result.out;
  for (const std::string &build : builds) {
    for (const std::string context :
         {"plain", "ptrace", "seccomp-notify", "pid-namespace"}) {
      const std::string line =
          " " + build + " (" + context + ") 5 runs: 5 ok\n";
      EXPECT_NE(result.out.find(line), std::string::npos)
          << "no line" << line << "in\n"
          << result.out;
    }
  }
}

// The guest's runner of each architecture, itself under qemu-user: qemu
// runs no seccomp filter, no tracer and no clone into new namespaces for
// its guest, and says so with the errno of each call. Those pairs skip with
// that reason, and the plain context still judges every run.
TEST(EmulatedRunner, GuestRunnerUnderQemuUserSkipsTheContextsQemuRefuses) {
  const std::string directory = setting("EXEC_TID_CHECK_BIN_DIR");
  std::string emulated = setting("EXEC_TID_CHECK_EMULATED") + ",";
  int checked = 0;
  for (size_t end = emulated.find(','); end != std::string::npos;
       emulated.erase(0, end + 1), end = emulated.find(',')) {
    const std::string arch = emulated.substr(0, end);
    const std::string guest_runner = directory + "/exec-tid-check-run-" + arch;
    if (access(guest_runner.c_str(), X_OK) != 0) {
      continue;
    }
    const std::string build = directory + "/exec-tid-check-" + arch;
    Invocation request;
    request.argv =
        std::vector<std::string>{guest_runner,
                                 "--runs",
                                 "3",
                                 "--context",
                                 "plain,ptrace,seccomp-notify,pid-namespace",
                                 build};
    request.path = guest_runner;
    const Result result = run(request);
    EXPECT_EQ(result.exit_status, 0) << arch << ": " << result.describe();
    EXPECT_EQ(without_varying_numbers(result.out),
              with_marker(
                  "TAP version 13\n1..4\n"
                  "ok 1 {path} (plain) 3 runs: 3 ok\n"
                  "ok 2 {path} (ptrace) # SKIP ptrace is refused here: "
                  "PTRACE_TRACEME: Function not implemented\n"
                  "ok 3 {path} (seccomp-notify) # SKIP seccomp-notify is "
                  "refused here: seccomp: Function not implemented\n"
                  "ok 4 {path} (pid-namespace) # SKIP pid-namespace is "
                  "refused here: PID namespaces are not supported: clone: "
                  "Invalid argument\n"
                  "# 1 program in 4 contexts (4 points), 3 skipped, 3 runs: 3 "
                  "ok, 0 fail, 0 error, 0 signal, 0 hung, 0 unexpected; "
                  "{seconds} s\n",
                  "{path}", build))
        << arch << ": " << result.describe();
    ++checked;
  }
  if (checked == 0) {
    GTEST_SKIP() << "no guest runner for "
                 << setting("EXEC_TID_CHECK_EMULATED");
  }
}

} // namespace
} // namespace exec_tid_check_test
