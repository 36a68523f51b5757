// The runner in and around the sandboxes that engineers ship: gVisor's
// runsc with the runner inside it, systemd-nspawn around each run, and the
// pid-namespace context where the kernel refuses user namespaces. Each case
// skips with the reason where its sandbox is not installed or cannot run
// here.
#include "case_name.h"
#include "program.h"
#include "runner_run.h"
#include "scratch_directory.h"
#include "shared_copies.h"
#include "tool_paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace exec_tid_check_test {
namespace {

// The report of one pair whose runs were all ok; {path} for the program.
std::string all_ok_report(const std::string &pair, long runs,
                          const std::string &after_line = "") {
  const std::string count = std::to_string(runs);
  return "TAP version 13\n1..1\nok 1 " + pair + " " + count +
         " runs: " + count + " ok\n" + after_line +
         "# 1 pair of program and context (0 skipped), " + count +
         " runs: " + count +
         " ok, 0 fail, 0 error, 0 signal, 0 hung, 0 unexpected; "
         "{seconds} s\n";
}

// The runner inside gVisor (runsc do, which needs --network=none here),
// judging the static build: every run as ok as on Linux.
struct GvisorCase {
  std::string name;
  std::vector<std::string> before_runner; // a command that starts it
  std::vector<std::string> options;
  std::string pair; // {path} for the static build
  long runs;
  // Runs as another user, who may not reach the build tree: the runner
  // and the build run from copies that user can reach.
  bool as_another_user = false;
};

std::ostream &operator<<(std::ostream &stream, const GvisorCase &item) {
  return stream << item.name;
}

class InsideGvisor : public testing::TestWithParam<GvisorCase> {};

TEST_P(InsideGvisor, EveryRunIsOk) {
  const GvisorCase &row = GetParam();
  const std::string sandbox = "runsc --network=none do {}";
  if (const std::optional<std::string> refusal = wrapper_refusal(sandbox)) {
    GTEST_SKIP() << *refusal;
  }
  std::string path = static_build();
  if (access(path.c_str(), X_OK) != 0) {
    GTEST_SKIP() << "this tree has no static build: " << path;
  }
  std::string runner_path = runner();
  std::optional<SharedCopies> copies;
  if (row.as_another_user) {
    copies.emplace(std::vector<std::filesystem::path>{runner_path, path});
    if (!copies->refusal().empty()) {
      GTEST_SKIP() << copies->refusal();
    }
    runner_path = copies->path(std::filesystem::path(runner_path).filename());
    path = copies->path(std::filesystem::path(path).filename());
  }
  std::vector<std::string> argv{"runsc", "--network=none", "do"};
  argv.insert(argv.end(), row.before_runner.begin(), row.before_runner.end());
  argv.push_back(runner_path);
  argv.insert(argv.end(), {"--runs", std::to_string(row.runs)});
  argv.insert(argv.end(), row.options.begin(), row.options.end());
  argv.push_back(path);
  const Result result = run_command(argv, traced_settings);
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  std::string pair = row.pair;
  pair.replace(pair.find("{path}"), 6, path);
  EXPECT_EQ(without_varying_numbers(result.out), all_ok_report(pair, row.runs))
      << result.describe();
}

const GvisorCase gvisor_cases[] = {
    // gVisor's slow calls once made an exec end a clone stop between the
    // tracer's wait and its next call in 2% of runs.
    {"PtraceContextHasNoFalseAlarm",
     {},
     {"--context", "ptrace"},
     "{path} (ptrace)",
     2000},
    // As root: a PID namespace alone.
    {"PidNamespaceContextRunsAsRoot",
     {},
     {"--context", "pid-namespace"},
     "{path} (pid-namespace)",
     50},
    // Without the privilege: in a user namespace, whose ID maps are written
    // without /proc/PID/setgroups, which gVisor lacks.
    {"PidNamespaceContextRunsWithoutPrivilege",
     {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"},
     {"--context", "pid-namespace"},
     "{path} (pid-namespace)",
     50,
     true},
};
INSTANTIATE_TEST_SUITE_P(Sandbox, InsideGvisor, testing::ValuesIn(gvisor_cases),
                         CaseName());

// A case of the suite that runs a program as another user, and the setting
// it needs beyond the tools' own (null: none).
struct AnotherUserCase {
  std::string name;
  std::string test; // its full name, as --gtest_filter takes it
  const char *needs;
};

std::ostream &operator<<(std::ostream &stream, const AnotherUserCase &item) {
  return stream << item.name;
}

class PrivateTree : public ScratchDirectory,
                    public testing::WithParamInterface<AnotherUserCase> {};

// Each case that runs as another user passes from a build that lies in a
// directory only root may enter, as a clone under root's home or in
// mktemp -d does: it copies what that user needs where the user reaches
// it, or skips saying why.
TEST_P(PrivateTree, CaseAsAnotherUserPassesFromADirectoryOnlyRootEnters) {
  const AnotherUserCase &row = GetParam();
  if (geteuid() != 0) {
    GTEST_SKIP() << "only root runs a program as another user";
  }
  std::vector<std::string> settings;
  if (row.needs != nullptr) {
    const char *value = getenv(row.needs);
    if (value == nullptr || *value == '\0') {
      GTEST_SKIP() << row.needs << " is not set: no such kernel here";
    }
    settings.push_back(std::string("EXEC_TID_CHECK_KERNEL_IMAGE=") + value);
  }
  ASSERT_EQ(chmod(scratch.c_str(), 0700), 0);
  const std::filesystem::path bin = scratch / "tree" / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::copy(setting("EXEC_TID_CHECK_BIN_DIR"), bin,
                        std::filesystem::copy_options::recursive);
  ASSERT_FALSE(unreachable_by_others(bin).empty());
  const auto copy_of = [&bin](const std::string &path) {
    return (bin / std::filesystem::path(path).filename()).string();
  };
  settings.insert(settings.end(),
                  {"EXEC_TID_CHECK_BIN_DIR=" + bin.string(),
                   "EXEC_TID_CHECK_RUNNER=" + copy_of(runner()),
                   "EXEC_TID_CHECK_KERNEL_TOOL=" +
                       copy_of(setting("EXEC_TID_CHECK_KERNEL_TOOL"))});
  const std::string suite = std::filesystem::read_symlink("/proc/self/exe");
  Invocation request;
  request.argv = std::vector<std::string>{suite, "--gtest_filter=" + row.test};
  request.path = suite;
  request.env = environment_with(settings);
  const Result result = run(request);
  if (result.out.find("[  SKIPPED ]") != std::string::npos) {
    GTEST_SKIP() << "the case skips here: " << result.out;
  }
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_NE(result.out.find("[       OK ] " + row.test + " ("),
            std::string::npos)
      << result.describe();
}

const AnotherUserCase another_user_cases[] = {
    {"InsideGvisor",
     "Sandbox/InsideGvisor.EveryRunIsOk/"
     "PidNamespaceContextRunsWithoutPrivilege",
     nullptr},
    {"UserModeLinux", "UmlKernel.EveryContextIsOkForAnUnprivilegedUser",
     "EXEC_TID_CHECK_UML_KERNEL"},
};
INSTANTIATE_TEST_SUITE_P(Sandbox, PrivateTree,
                         testing::ValuesIn(another_user_cases), CaseName());

// systemd-nspawn around each run, in a tree of the test's own that holds
// nothing but a mount point for the static build. Its default console is a
// terminal, which carries the program's standard error on nspawn's standard
// output with CR LF. One run at a time: nspawn refuses a tree in use
// ("Directory tree ... is currently busy"), its own failure, unexpected.
class NspawnTree : public ScratchDirectory {};

TEST_F(NspawnTree, RunsWithTheDefaultConsoleAreOk) {
  const std::string path = static_build();
  if (access(path.c_str(), X_OK) != 0) {
    GTEST_SKIP() << "this tree has no static build: " << path;
  }
  std::filesystem::create_directories(scratch / "usr");
  std::filesystem::create_directories(scratch / "etc");
  write_file("etc/os-release", "");
  write_file("check", "");
  const std::string words = "systemd-nspawn -q --register=no --keep-unit -D " +
                            scratch.string() + " --bind-ro=";
  try {
    const Result probe =
        run_command({"systemd-nspawn", "-q", "--register=no", "--keep-unit",
                     "--console=pipe", "-D", scratch.string(),
                     "--bind-ro=" + path + ":/check", "/check"});
    if (probe.exit_status != 0) {
      GTEST_SKIP() << "systemd-nspawn cannot run here: " << probe.describe();
    }
  } catch (const StartFailure &failure) {
    GTEST_SKIP() << "systemd-nspawn is not installed: " << failure.what();
  }
  const std::string command = words + "{}:/check /check";
  const Result result =
      run_runner({"--runs", "5", "--jobs", "1", "--under", command, path});
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(without_varying_numbers(result.out),
            all_ok_report(path + " (under " + command + ")", 5,
                          "# 5 of 5 runs had their verdict on standard "
                          "output\n"))
      << result.describe();
  // Nothing of the machine is left once each run has ended.
  EXPECT_FALSE(std::filesystem::exists("/run/systemd/nspawn/propagate" /
                                       scratch.filename()));
}

// A kernel without user namespaces refuses CLONE_NEWUSER with EINVAL; the
// helper's seccomp filter refuses it so. A privileged runner (root, here)
// makes the PID namespace alone and runs; one without the capabilities
// needs a user namespace, and skips the pair with the cause in words.
struct NoUserNamespaceCase {
  std::string name;
  std::vector<std::string> before_runner;
  int status;
  std::string report; // {path} for the program
};

std::ostream &operator<<(std::ostream &stream,
                         const NoUserNamespaceCase &item) {
  return stream << item.name;
}

class WithoutUserNamespaces
    : public testing::TestWithParam<NoUserNamespaceCase> {};

TEST_P(WithoutUserNamespaces, PidNamespaceContextNeedsOnlyThePrivilege) {
  const NoUserNamespaceCase &row = GetParam();
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root, for the privilege of a PID namespace";
  }
  const std::string helper = setting("EXEC_TID_CHECK_NO_USER_NAMESPACES");
  const Result probe = run_command({helper, "unshare", "--user", "true"});
  if (probe.err != "unshare: unshare failed: Invalid argument\n") {
    GTEST_SKIP() << "user namespaces cannot be refused here: "
                 << probe.describe();
  }
  std::vector<std::string> argv{helper};
  argv.insert(argv.end(), row.before_runner.begin(), row.before_runner.end());
  argv.insert(argv.end(), {runner(), "--runs", "20", "--context",
                           "pid-namespace", program_path()});
  const Result result = run_command(argv);
  EXPECT_EQ(result.exit_status, row.status) << result.describe();
  std::string report = row.report;
  report.replace(report.find("{path}"), 6, program_path());
  EXPECT_EQ(without_varying_numbers(result.out), report) << result.describe();
}

const NoUserNamespaceCase no_user_namespace_cases[] = {
    {"PrivilegedRunnerRuns",
     {},
     0,
     all_ok_report("{path} (pid-namespace)", 20)},
    {"RunnerWithoutCapabilitiesSkipsWithTheCause",
     {"setpriv", "--bounding-set=-all", "--inh-caps=-all"},
     4,
     "TAP version 13\n1..1\nok 1 {path} (pid-namespace) # SKIP "
     "pid-namespace is refused here: this kernel has no user namespaces: "
     "clone: Invalid argument\n"
     "# 1 pair of program and context (1 skipped), 0 runs: 0 ok, 0 fail, 0 "
     "error, 0 signal, 0 hung, 0 unexpected; {seconds} s\n"},
};
INSTANTIATE_TEST_SUITE_P(Sandbox, WithoutUserNamespaces,
                         testing::ValuesIn(no_user_namespace_cases),
                         CaseName());

} // namespace
} // namespace exec_tid_check_test
