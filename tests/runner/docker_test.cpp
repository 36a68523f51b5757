// Docker as a sandbox of the runner: the runner around `docker run`, with
// runc and with gVisor, and inside a container, all in a private daemon
// that tests/scripts/with-dockerd starts and stops: these tests run only
// under it (tools.Docker).
#include "case_name.h"
#include "file_descriptor.h"
#include "program.h"
#include "runner_run.h"
#include "scratch_directory.h"
#include "tool_paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace exec_tid_check_test {
namespace {

namespace fs = std::filesystem;

std::string from_environment(const char *name) {
  const char *value = getenv(name);
  return value != nullptr ? value : "";
}

// A test in with-dockerd's daemon; it skips with with-dockerd's reason
// where that could not start one. Every test leaves no container.
class Docker : public testing::Test {
protected:
  void SetUp() override {
    if (const std::string skip = from_environment("EXEC_TID_CHECK_DOCKER_SKIP");
        !skip.empty()) {
      GTEST_SKIP() << skip;
    }
    if (from_environment("DOCKER_HOST").empty()) {
      GTEST_SKIP() << "no Docker daemon here: not started by with-dockerd";
    }
  }

  void TearDown() override {
    const std::vector<std::string> left = containers();
    if (!left.empty()) {
      std::vector<std::string> argv{client(), "rm", "-f"};
      argv.insert(argv.end(), left.begin(), left.end());
      (void)run_command(argv);
    }
  }

  static std::string client() {
    return setting("EXEC_TID_CHECK_DOCKER_CLIENT");
  }
  static std::string image() { return setting("EXEC_TID_CHECK_DOCKER_IMAGE"); }
  // The volume options that let a dynamically linked program run in the
  // image: the host's /usr, read-only.
  static std::string system_volumes() {
    return setting("EXEC_TID_CHECK_DOCKER_SYSTEM");
  }

  // The daemon's containers, running or not.
  static std::vector<std::string> containers() {
    const Result listed = run_command({client(), "ps", "-aq"});
    EXPECT_EQ(listed.exit_status, 0) << listed.describe();
    std::vector<std::string> ids;
    std::istringstream lines(listed.out);
    for (std::string id; std::getline(lines, id);) {
      ids.push_back(id);
    }
    return ids;
  }

  // The daemon removes a --rm container once its process has ended: a
  // bounded wait for that.
  static std::vector<std::string> containers_after_removal() {
    std::vector<std::string> left = containers();
    for (int tries = 0; tries < 150 && !left.empty(); ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      left = containers();
    }
    return left;
  }
};

// `docker run` of the static build with each runtime: PID 1 in the
// container, the verdict on the client's standard error.
struct RuntimeCase {
  std::string name;
  std::string runtime_option; // empty: the daemon's default, runc
};

std::ostream &operator<<(std::ostream &stream, const RuntimeCase &item) {
  return stream << item.name;
}

class DockerRun : public Docker,
                  public testing::WithParamInterface<RuntimeCase> {
protected:
  std::string command(const std::string &program_words) const {
    const std::string &runtime = GetParam().runtime_option;
    return client() + " run --rm --pull=never --network=none " +
           (runtime.empty() ? "" : runtime + " ") + program_words;
  }
};

TEST_P(DockerRun, UnderTheRunnerEveryRunIsOkAndNoContainerIsLeft) {
  const std::string path = static_build();
  const std::string under = command("-v {}:/check:ro " + image() + " /check");
  // One run by hand: the container's init is the program.
  std::string by_hand = under;
  by_hand.replace(by_hand.find("{}"), 2, path);
  std::vector<std::string> argv;
  std::istringstream words(by_hand);
  for (std::string word; words >> word;) {
    argv.push_back(word);
  }
  const Result once = run_command(argv);
  EXPECT_EQ(once.exit_status, 0) << once.describe();
  EXPECT_EQ(once.err, "OK: Child Parent PID 1 == Exec PID 1\n")
      << once.describe();
  const Result result =
      run_runner({"--runs", "12", "--jobs", "4", "--under", under, path});
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(without_varying_numbers(result.out),
            all_ok_report(path + " (under " + under + ")", 12))
      << result.describe();
  EXPECT_EQ(containers_after_removal(), std::vector<std::string>{});
}

// A program that never ends, stopped at the runner's --timeout: the client
// passes the runner's SIGTERM on to the container, whose init (docker-init,
// --init) passes it on to the program, so the container ends and the
// daemon removes it. Without --init the program is the container's PID 1,
// which SIGTERM does not end.
TEST_P(DockerRun, HangingProgramKilledByTheTimeoutLeavesNoContainer) {
  const std::string hang = stand_in("hang");
  const std::string under = command("--init " + system_volumes() +
                                    " -v {}:/check:ro " + image() + " /check");
  const Result result = run_runner(
      {"--runs", "2", "--jobs", "2", "--timeout", "3", "--under", under, hang});
  EXPECT_EQ(result.exit_status, 1) << result.describe();
  // The client ended on the runner's SIGTERM, with the container's status:
  // docker-init's, for the program that SIGTERM ended.
  EXPECT_EQ(without_wrapper_state(without_varying_numbers(result.out)),
            "TAP version 13\n1..1\nnot ok 1 " + hang + " (under " + under +
                ") 2 runs: 2 hung\n  ---\n  first_hung:\n    pid: {pid}\n   "
                " ended: \"SIGTERM to its process group after the timeout, "
                "then exit status 143\"\n    state_at_timeout: {state}\n    "
                "threads_at_timeout: {threads}\n    stdout: "
                "\"\"\n    stderr: "
                "\"\"\n  ...\n# 1 program in 1 context (1 point), 0 skipped, 2 "
                "runs: 0 ok, 0 fail, 0 error, 0 signal, 2 hung, 0 unexpected; "
                "{seconds} s\n")
      << result.describe();
  EXPECT_EQ(containers_after_removal(), std::vector<std::string>{});
}

const RuntimeCase runtime_cases[] = {
    {"runc", ""},
    {"runsc", "--runtime=runsc"},
};
INSTANTIATE_TEST_SUITE_P(Docker, DockerRun, testing::ValuesIn(runtime_cases),
                         CaseName());

// The runner inside a container of the default seccomp profile, on the
// static build in the image: plain and ptrace run; the profile refuses
// clone with CLONE_NEWUSER (EPERM, though the kernel has user namespaces),
// and without CAP_SYS_ADMIN the PID namespace alone is refused too, so the
// pid-namespace pair skips. With CAP_SYS_ADMIN the profile allows both.
struct InsideCase {
  std::string name;
  std::string options; // docker run's, before the image
  std::string pid_namespace_line;
};

std::ostream &operator<<(std::ostream &stream, const InsideCase &item) {
  return stream << item.name;
}

class RunnerInsideDocker : public Docker,
                           public testing::WithParamInterface<InsideCase> {};

// The runner in a container of the image, docker run's options before it,
// on the static build, 20 runs in each of the contexts.
Result run_runner_inside(const std::string &options,
                         const std::string &contexts) {
  std::vector<std::string> argv{setting("EXEC_TID_CHECK_DOCKER_CLIENT"), "run",
                                "--rm", "--pull=never", "--network=none"};
  std::istringstream words(options + " " +
                           setting("EXEC_TID_CHECK_DOCKER_SYSTEM") + " -v " +
                           runner() + ":/runner:ro");
  for (std::string word; words >> word;) {
    argv.push_back(word);
  }
  argv.insert(argv.end(),
              {setting("EXEC_TID_CHECK_DOCKER_IMAGE"), "/runner", "--runs",
               "20", "--context", contexts, "/exec-tid-check-static"});
  return run_command(argv);
}

TEST_P(RunnerInsideDocker, PlainAndPtraceAreOk) {
  const InsideCase &row = GetParam();
  const Result result =
      run_runner_inside(row.options, "plain,ptrace,pid-namespace");
  const bool skipped =
      row.pid_namespace_line.find(" # SKIP ") != std::string::npos;
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(without_varying_numbers(result.out),
            "TAP version 13\n1..3\nok 1 /exec-tid-check-static (plain) 20 "
            "runs: 20 ok\nok 2 /exec-tid-check-static (ptrace) 20 runs: 20 "
            "ok\n" +
                row.pid_namespace_line +
                "# 1 program in 3 contexts (3 points), " +
                (skipped ? "1" : "0") + " skipped, " +
                (skipped ? "40 runs: 40" : "60 runs: 60") +
                " ok, 0 fail, 0 error, 0 signal, 0 hung, 0 unexpected; "
                "{seconds} s\n")
      << result.describe();
  EXPECT_EQ(containers_after_removal(), std::vector<std::string>{});
}

const InsideCase inside_cases[] = {
    // The skip names the profile as the likely cause, and where to see it.
    {"DefaultProfileSkipsPidNamespace", "",
     "ok 3 /exec-tid-check-static (pid-namespace) # SKIP pid-namespace is "
     "refused here: user namespaces are refused here, likely by a seccomp "
     "profile such as a container's (the runner runs under a seccomp "
     "filter: see Seccomp in /proc/self/status): clone: Operation not "
     "permitted\n"},
    {"WithSysAdminPidNamespaceIsOk", "--cap-add SYS_ADMIN",
     "ok 3 /exec-tid-check-static (pid-namespace) 20 runs: 20 ok\n"},
};
INSTANTIATE_TEST_SUITE_P(Docker, RunnerInsideDocker,
                         testing::ValuesIn(inside_cases), CaseName());

// The events context inside a container, a PID namespace other than the
// first: with CAP_SYS_ADMIN every run is ok; without it the default
// profile refuses the mount namespace for tracefs, and the skip names the
// profile as pid-namespace's does.
class EventsInsideDocker : public Docker,
                           public testing::WithParamInterface<InsideCase> {};

TEST_P(EventsInsideDocker, IsOkOrSkipsNamingTheProfile) {
  const InsideCase &row = GetParam();
  const Result result = run_runner_inside(row.options, "events");
  const bool skipped =
      row.pid_namespace_line.find(" # SKIP ") != std::string::npos;
  EXPECT_EQ(result.exit_status, skipped ? 4 : 0) << result.describe();
  EXPECT_EQ(without_varying_numbers(result.out),
            "TAP version 13\n1..1\n" + row.pid_namespace_line +
                "# 1 program in 1 context (1 point), " + (skipped ? "1" : "0") +
                " skipped, " + (skipped ? "0 runs: 0" : "20 runs: 20") +
                " ok, 0 fail, 0 error, 0 signal, 0 hung, 0 unexpected; "
                "{seconds} s\n")
      << result.describe();
  EXPECT_EQ(containers_after_removal(), std::vector<std::string>{});
}

const InsideCase events_inside_cases[] = {
    {"DefaultProfileSkipsNamingIt", "",
     "ok 1 /exec-tid-check-static (events) # SKIP no private mount namespace "
     "for tracefs: refused, likely by a seccomp profile such as a "
     "container's (the runner runs under a seccomp filter: see Seccomp in "
     "/proc/self/status): Operation not permitted\n"},
    {"WithSysAdminIsOk", "--cap-add SYS_ADMIN",
     "ok 1 /exec-tid-check-static (events) 20 runs: 20 ok\n"},
};
INSTANTIATE_TEST_SUITE_P(Docker, EventsInsideDocker,
                         testing::ValuesIn(events_inside_cases), CaseName());

} // namespace
} // namespace exec_tid_check_test
