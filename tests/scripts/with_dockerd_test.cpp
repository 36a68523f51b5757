// with-dockerd itself, where its daemon cannot serve: the command still
// runs with the reason, every wait is bounded and nothing is left; and the
// scratch directories that a helper killed with its namespace left, which
// the next one removes.
#include "case_name.h"
#include "file_descriptor.h"
#include "program.h"
#include "scratch_directory.h"
#include "tool_paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace exec_tid_check_test {
namespace {

namespace fs = std::filesystem;

// with-dockerd where its daemon cannot serve: the command still runs, with
// the reason in EXEC_TID_CHECK_DOCKER_SKIP, and every wait is bounded. A
// stand-in daemon records its arguments and its configuration file.
struct UnavailableCase {
  std::string name;
  std::string dockerd; // a script, or a path
  std::string client;
  std::string skip; // {scratch} for the test's scratch directory
};

std::ostream &operator<<(std::ostream &stream, const UnavailableCase &item) {
  return stream << item.name;
}

// The helper, from the source tree.
std::string with_dockerd() {
  return setting("EXEC_TID_CHECK_SOURCE_DIR") + "/tests/scripts/with-dockerd";
}

class WithDockerd : public ScratchDirectory,
                    public testing::WithParamInterface<UnavailableCase> {};

constexpr char recording_daemon[] =
    "#!/bin/sh\necho \"$*\" > \"$DOCKERD_STAND_IN/arguments\"\n"
    "cp \"$2\" \"$DOCKERD_STAND_IN/daemon.json\"\n";

TEST_P(WithDockerd, CommandRunsWithTheReasonAndNothingIsLeft) {
  const UnavailableCase &row = GetParam();
  if (geteuid() != 0) {
    GTEST_SKIP() << "with-dockerd starts a daemon as root only";
  }
  std::string dockerd = row.dockerd;
  if (dockerd.starts_with("#!")) {
    dockerd = write_file("dockerd", row.dockerd, 0755);
  }
  const std::string helper = with_dockerd();
  const auto started = std::chrono::steady_clock::now();
  const Result result = run_command(
      {helper, program_path(), "/bin/sh", "-c",
       "printf '%s|%s' \"$EXEC_TID_CHECK_DOCKER_SKIP\" \"$*\"; exit 3", "sh",
       "word"},
      {"EXEC_TID_CHECK_DOCKERD=" + dockerd,
       "EXEC_TID_CHECK_DOCKER_CLIENT=" + row.client,
       "EXEC_TID_CHECK_DOCKERD_WAIT=2",
       "DOCKERD_STAND_IN=" + scratch.string()});
  const std::string skip = with_marker(row.skip, "scratch", scratch.string());
  EXPECT_EQ(result.exit_status, 3) << result.describe();
  EXPECT_EQ(result.out, skip + "|word") << result.describe();
  EXPECT_EQ(result.err, "with-dockerd: " + skip + "\n") << result.describe();
  // Bounded: the wait of 2 s and the daemon's stop, with a wide margin.
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            std::chrono::seconds(60));
  const std::string arguments = read_file(scratch / "arguments");
  if (!arguments.empty()) {
    // The daemon's own roots, socket and key in one scratch directory,
    // which is gone; no bridge, no iptables.
    const std::string flag = "--config-file ";
    ASSERT_EQ(arguments.rfind(flag, 0), 0u) << arguments;
    const std::size_t end = arguments.find("/daemon.json ");
    ASSERT_NE(end, std::string::npos) << arguments;
    const std::string root = arguments.substr(flag.size(), end - flag.size());
    EXPECT_EQ(fs::path(root).parent_path(), "/tmp") << root;
    EXPECT_TRUE(fs::path(root).filename().string().starts_with(
        "exec-tid-check-dockerd-"))
        << root;
    std::string shape = arguments;
    for (std::size_t at = shape.find(root); at != std::string::npos;
         at = shape.find(root)) {
      shape.replace(at, root.size(), "ROOT");
    }
    EXPECT_EQ(shape, "--config-file ROOT/daemon.json --data-root ROOT/data "
                     "--exec-root ROOT/exec --pidfile ROOT/dockerd.pid --host "
                     "unix://ROOT/docker.sock --bridge=none --iptables=false "
                     "--ip6tables=false --ip-forward=false --ip-masq=false "
                     "--userland-proxy=false\n");
    const nlohmann::json daemon =
        nlohmann::json::parse(read_file(scratch / "daemon.json"));
    EXPECT_EQ(daemon["runtimes"]["runsc"]["runtimeArgs"],
              nlohmann::json::array({"--network=none"}));
    EXPECT_EQ(daemon["deprecated-key-path"], root + "/key.json");
    EXPECT_EQ(daemon["cgroup-parent"], fs::path(root).filename().string());
    EXPECT_FALSE(fs::exists(root)) << root;
  }
}

const UnavailableCase unavailable_cases[] = {
    {"DaemonNotInstalled", "/nonexistent/dockerd", "/bin/false",
     "no Docker daemon here: /nonexistent/dockerd is not installed (package "
     "docker.io)"},
    {"DaemonThatEnds",
     std::string(recording_daemon) +
         "echo 'failed to start daemon: error initializing graphdriver: "
         "driver not supported' >&2\nexit 1\n",
     "/bin/false",
     "no Docker daemon here: dockerd ended: failed to start daemon: error "
     "initializing graphdriver: driver not supported"},
    {"DaemonThatNeverAnswers",
     std::string(recording_daemon) + "echo 'API listen on nothing' >&2\n"
                                     "exec sleep 600\n",
     "/bin/false",
     "no Docker daemon here: dockerd did not answer within 2 s: API listen "
     "on nothing"},
};
INSTANTIATE_TEST_SUITE_P(Helper, WithDockerd,
                         testing::ValuesIn(unavailable_cases), CaseName());

// Scratch directories of the helper's own kind in /tmp, removed afterwards
// by the test where the helper left them.
class WithDockerdLeftovers : public testing::Test {
protected:
  void TearDown() override {
    for (const fs::path &directory : made) {
      std::error_code ignored;
      fs::remove_all(directory, ignored);
    }
  }
  // /tmp/exec-tid-check-dockerd-NAME-PID, with a lock file of these bytes.
  fs::path make(const std::string &name, const std::string &lock) {
    const fs::path directory =
        "/tmp/exec-tid-check-dockerd-" + name + "-" + std::to_string(getpid());
    fs::create_directory(directory);
    made.push_back(directory);
    std::ofstream(directory / "lock", std::ios::binary) << lock;
    return directory;
  }
  std::vector<fs::path> made;
};

// A helper killed with its namespace leaves its scratch directory and its
// marked lock, which the next helper removes. A directory whose lock is
// held (by a helper still running) or not yet marked (by one just
// starting) is another helper's: it stays, and nothing is said of it.
TEST_F(WithDockerdLeftovers, OnlyADirectoryWhoseMarkedLockNobodyHoldsGoes) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "with-dockerd starts a daemon as root only";
  }
  const fs::path left = make("left", "locked\n");
  const fs::path held = make("held", "locked\n");
  const fs::path starting = make("starting", "");
  const base::file_descriptor lock(
      ::open((held / "lock").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(lock.valid());
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
  const Result result = run_command({with_dockerd(), program_path(), "true"},
                                    {"EXEC_TID_CHECK_DOCKERD=/bin/false",
                                     "EXEC_TID_CHECK_DOCKER_CLIENT=/bin/false",
                                     "EXEC_TID_CHECK_DOCKERD_WAIT=2"});
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(result.err, "with-dockerd: no Docker daemon here: dockerd ended: "
                        "\n")
      << result.describe();
  EXPECT_FALSE(fs::exists(left));
  EXPECT_EQ(ScratchDirectory::read_file(held / "lock"), "locked\n");
  EXPECT_TRUE(fs::exists(starting / "lock"));
}

} // namespace
} // namespace exec_tid_check_test
