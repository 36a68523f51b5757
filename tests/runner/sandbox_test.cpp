// The runner in and around the sandboxes that engineers ship: gVisor's
// runsc with the runner inside it, systemd-nspawn around each run, and the
// pid-namespace context where the kernel refuses user namespaces. Each case
// skips with the reason where its sandbox is not installed or cannot run
// here.
#include "case_name.h"
#include "elf_file.h"
#include "program.h"
#include "runner_run.h"
#include "scratch_directory.h"
#include "shared_copies.h"
#include "tool_paths.h"

#include <csignal>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace exec_tid_check_test {
namespace {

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

// A case of the suite that runs a program as another user, the setting it
// needs beyond the tools' own (null: none), and the setting that names the
// test program it is in (null: this one).
struct AnotherUserCase {
  std::string name;
  std::string test; // its full name, as --gtest_filter takes it
  const char *needs;
  const char *suite = nullptr;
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
  const std::string suite =
      row.suite != nullptr
          ? setting(row.suite)
          : std::filesystem::read_symlink("/proc/self/exe").string();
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
     "EXEC_TID_CHECK_UML_KERNEL", "EXEC_TID_CHECK_UML_KERNEL_TESTS"},
    {"RootlessPodman",
     "PodmanContext.RootlessEveryScenarioIsOkAndNothingIsLeft", nullptr,
     "EXEC_TID_CHECK_PODMAN_TESTS"},
};
INSTANTIATE_TEST_SUITE_P(Sandbox, PrivateTree,
                         testing::ValuesIn(another_user_cases), CaseName());

// Inside runsc do, an exec from a process whose leader has ended never
// completes (gVisor 20221219): the process stays a zombie with its exec
// worker. The runner must report every such run as hung after the
// timeout, with what /proc showed, and end; a runsc that does not hang is
// said so, and every run must then be ok. runsc's own state, which a
// runsc do killed with SIGKILL leaves (a directory in TMPDIR and its
// sandbox's cgroups, runsc-ID), is kept in the test's own directory and
// removed after; no process of it may be left.
class GvisorHang : public ScratchDirectory {
protected:
  void TearDown() override {
    remove_runsc_cgroups();
    ScratchDirectory::TearDown();
  }

  // The sandbox IDs of the state files runsc left: runsc-ID_sandbox:...
  std::vector<std::string> sandbox_ids() const {
    std::vector<std::string> ids;
    std::error_code ignored;
    for (const auto &entry :
         std::filesystem::recursive_directory_iterator(scratch, ignored)) {
      const std::string name = entry.path().filename().string();
      const std::size_t end = name.find("_sandbox:");
      if (name.rfind("runsc-", 0) == 0 && end != std::string::npos &&
          name.ends_with(".state")) {
        ids.push_back(name.substr(0, end));
      }
    }
    return ids;
  }

  // Empty cgroups only: rmdir leaves one that still holds a process.
  void remove_runsc_cgroups() const {
    for (const std::string &id : sandbox_ids()) {
      std::error_code ignored;
      for (const auto &hierarchy :
           std::filesystem::directory_iterator("/sys/fs/cgroup", ignored)) {
        ::rmdir((hierarchy.path() / id).c_str());
      }
    }
  }

  // Processes whose command line names the test's directory.
  std::vector<std::string> processes_left() const {
    std::vector<std::string> left;
    std::error_code ignored;
    for (const auto &entry :
         std::filesystem::directory_iterator("/proc", ignored)) {
      const std::string command = read_file(entry.path() / "cmdline");
      if (command.find(scratch.string()) != std::string::npos) {
        left.push_back(entry.path().filename().string() + ": " + command);
      }
    }
    return left;
  }
};

TEST_F(GvisorHang, LeaderExitedInsideRunscDoIsHungAfterTheTimeout) {
  const std::string sandbox = "runsc --network=none do {}";
  if (geteuid() != 0) {
    GTEST_SKIP() << "runsc do needs root here";
  }
  if (const std::optional<std::string> refusal = wrapper_refusal(sandbox)) {
    GTEST_SKIP() << *refusal;
  }
  const std::string path = static_build();
  const std::string launcher = (std::filesystem::path(path).parent_path() /
                                "exec-tid-check-scenario-static")
                                   .string();
  for (const std::string &file : {path, launcher}) {
    if (access(file.c_str(), X_OK) != 0) {
      GTEST_SKIP() << "this tree has no " << file;
    }
  }
  const std::vector<std::string> in_scratch{"TMPDIR=" + scratch.string()};
  // Whether this runsc hangs, asked of runsc alone, bounded.
  const Result probe =
      run_command({"timeout", "-s", "KILL", "10", "runsc", "--network=none",
                   "do", launcher, "leader-exited", path},
                  in_scratch);
  // timeout signals its own process group too: it ends killed, or with
  // its status for a command it ended.
  const bool hangs = probe.signal == SIGKILL || probe.exit_status == 124 ||
                     probe.exit_status == 128 + SIGKILL;
  const Result result =
      run_runner({"--runs", "2", "--jobs", "2", "--timeout", "3", "--scenario",
                  "leader-exited", "--under", sandbox, path},
                 in_scratch);
  const std::string pair =
      path + " (under " + sandbox + ", scenario leader-exited)";
  if (!hangs) {
    std::cout << "runsc --network=none do does not hang on leader-exited "
                 "here: its runs must be ok\n";
    EXPECT_EQ(result.exit_status, 0) << result.describe();
    EXPECT_EQ(without_varying_numbers(result.out), all_ok_report(pair, 2))
        << result.describe();
  } else {
    EXPECT_EQ(result.exit_status, 1) << result.describe();
    EXPECT_EQ(
        without_wrapper_state(without_varying_numbers(result.out)),
        "TAP version 13\n1..1\nnot ok 1 " + pair +
            " 2 runs: 2 hung\n  ---\n  first_hung:\n    pid: {pid}\n"
            "    ended: \"SIGTERM to its process group after the timeout, "
            "then exit status 137\"\n"
            "    state_at_timeout: {state}\n"
            "    threads_at_timeout: {threads}\n"
            "    stdout: \"Creating thread 0\\nLeader 1 is a "
            "zombie\\n\"\n    stderr: \"\"\n  ...\n# 1 program in 1 "
            "context and 1 scenario (1 point), 0 skipped, 2 runs: 0 ok, 0 "
            "fail, 0 error, 0 "
            "signal, 2 hung, 0 unexpected; {seconds} s\n")
        << result.describe();
    // Both runs at once, each killed at its timeout: the runner does not
    // hang with them.
    EXPECT_LT(result.seconds, 60) << result.describe();
  }
  EXPECT_EQ(processes_left(), std::vector<std::string>{});
}

// gVisor's seccomp has no user notification: the pair skips, naming
// gVisor and how it shows itself, not only the kernel's EINVAL.
TEST(InsideGvisor, SeccompNotifySkipsNamingGvisor) {
  if (const std::optional<std::string> refusal =
          wrapper_refusal("runsc --network=none do {}")) {
    GTEST_SKIP() << *refusal;
  }
  const std::string path = static_build();
  if (access(path.c_str(), X_OK) != 0) {
    GTEST_SKIP() << "this tree has no static build: " << path;
  }
  const Result result =
      run_command({"runsc", "--network=none", "do", runner(), "--runs", "2",
                   "--context", "seccomp-notify", path});
  EXPECT_EQ(result.exit_status, 4) << result.describe();
  EXPECT_EQ(without_varying_numbers(result.out),
            "TAP version 13\n1..1\nok 1 " + path +
                " (seccomp-notify) # SKIP seccomp-notify is refused here: "
                "this is gVisor (uname -v: #1 SMP Sun Jan 10 15:06:54 PST "
                "2016), whose seccomp has no user notification: seccomp: "
                "Invalid argument\n# 1 program in 1 context (1 point), 1 "
                "skipped, 0 runs: 0 ok, 0 fail, 0 error, 0 signal, 0 hung, "
                "0 unexpected; {seconds} s\n")
      << result.describe();
}

// Where the loader finds libc.so.6 for the program, as ldd says; empty
// when it does not say.
std::string libc_of(const std::string &program) {
  const Result listed = run_command({"ldd", program});
  const std::string key = "libc.so.6 => ";
  const size_t at = listed.out.find(key);
  if (at == std::string::npos) {
    return {};
  }
  const size_t start = at + key.size();
  return listed.out.substr(start, listed.out.find(' ', start) - start);
}

// A root of nothing but the dynamic build, its loader and libc, as a
// minimal image is: glibc's pthread_exit cannot load libgcc_s.so.1 and
// aborts after the OK line. The run is unexpected, and the report names
// the missing library and the static build.
TEST(MinimalRoot, DynamicBuildWithoutLibgccNamesTheLibrary) {
  const std::string program = program_path();
  const ElfFacts facts = elf_facts(program);
  if (!facts.dynamic || facts.needed != std::vector<std::string>{"libc.so.6"}) {
    GTEST_SKIP() << program << " does not need libc.so.6 alone";
  }
  const std::string libc = libc_of(program);
  if (libc.empty()) {
    GTEST_SKIP() << "ldd does not say where libc.so.6 is for " << program;
  }
  const std::string wrapper = "bwrap --ro-bind {} /check --ro-bind " +
                              facts.interpreter + " " + facts.interpreter +
                              " --ro-bind " + libc + " " + libc +
                              " --proc /proc --dev /dev /check";
  if (const std::optional<std::string> refusal =
          wrapper_refusal("bwrap --ro-bind / / {}")) {
    GTEST_SKIP() << *refusal;
  }
  const Result result =
      run_runner({"--runs", "2", "--jobs", "2", "--under", wrapper, program});
  EXPECT_EQ(result.exit_status, 1) << result.describe();
  EXPECT_EQ(
      without_varying_numbers(result.out),
      "TAP version 13\n1..1\nnot ok 1 " + program + " (under " + wrapper +
          ") 2 runs: 2 unexpected\n  ---\n  first_unexpected:\n"
          "    pid: {pid}\n    ended: \"exit status 134\"\n"
          "    why: \"exit status 134, which the program never ends with: 128 "
          "+ "
          "6, a shell's or a wrapper's word for a process killed by that "
          "signal\"\n"
          "    likely_cause: \"the root lacks libgcc_s.so.1, which glibc's "
          "pthread_exit loads in a dynamically linked build: install it "
          "there, or check the static build, which needs nothing\"\n"
          "    verdict_on: \"stderr\"\n    stdout: \"\"\n"
          "    stderr: \"OK: Child Parent PID {pid} == Exec PID {pid}\\n"
          "libgcc_s.so.1 must be installed for pthread_exit to work\\n\"\n"
          "  ...\n# 1 program in 1 context (1 point), 0 skipped, 2 runs: 0 "
          "ok, 0 fail, 0 error, 0 signal, 0 hung, 2 unexpected; {seconds} "
          "s\n")
      << result.describe();
}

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
  // With --keep-unit nspawn moves its container into a cgroup "payload"
  // below the caller's own, which it never removes: the test does, where
  // nspawn made it.
  std::vector<std::string> made;
  for (const std::string &payload : own_cgroup_children("payload")) {
    if (!std::filesystem::exists(payload)) {
      made.push_back(payload);
    }
  }
  struct removal {
    const std::vector<std::string> &paths;
    ~removal() {
      for (const std::string &path : paths) {
        (void)::rmdir(path.c_str());
      }
    }
  } const remove_payload{made};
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

// A kernel without user namespaces refuses CLONE_NEWUSER with EINVAL, a
// container's seccomp profile with EPERM; the helper's seccomp filter
// refuses it so. A privileged runner (root, here) makes the PID namespace
// alone and runs; one without the capabilities needs a user namespace, and
// skips the pair with the cause in words.
struct NoUserNamespaceCase {
  std::string name;
  std::vector<std::string> helper_options; // --eperm: a profile's refusal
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
  std::vector<std::string> argv{setting("EXEC_TID_CHECK_NO_USER_NAMESPACES")};
  argv.insert(argv.end(), row.helper_options.begin(), row.helper_options.end());
  std::vector<std::string> probe_argv = argv;
  probe_argv.insert(probe_argv.end(), {"unshare", "--user", "true"});
  const Result probe = run_command(probe_argv);
  if (probe.err.rfind("unshare: unshare failed: ", 0) != 0) {
    GTEST_SKIP() << "user namespaces cannot be refused here: "
                 << probe.describe();
  }
  argv.insert(argv.end(), row.before_runner.begin(), row.before_runner.end());
  argv.insert(argv.end(), {runner(), "--runs", "20", "--context",
                           "pid-namespace", program_path()});
  const Result result = run_command(argv);
  EXPECT_EQ(result.exit_status, row.status) << result.describe();
  std::string report = row.report;
  report.replace(report.find("{path}"), 6, program_path());
  EXPECT_EQ(without_varying_numbers(result.out), report) << result.describe();
}

const std::vector<std::string> without_capabilities{
    "setpriv", "--bounding-set=-all", "--inh-caps=-all"};
const char *const skipped_totals =
    "# 1 program in 1 context (1 point), 1 skipped, 0 runs: 0 ok, 0 fail, 0 "
    "error, 0 signal, 0 hung, 0 unexpected; {seconds} s\n";

const NoUserNamespaceCase no_user_namespace_cases[] = {
    {"PrivilegedRunnerRuns",
     {},
     {},
     0,
     all_ok_report("{path} (pid-namespace)", 20)},
    {"RunnerWithoutCapabilitiesSkipsWithTheCause",
     {},
     without_capabilities,
     4,
     std::string("TAP version 13\n1..1\nok 1 {path} (pid-namespace) # SKIP "
                 "pid-namespace is refused here: this kernel has no user "
                 "namespaces: clone: Invalid argument\n") +
         skipped_totals},
    // EPERM while the kernel has user namespaces, to a runner under a
    // seccomp filter: the profile is named, and where to see it.
    {"SeccompProfileRefusingUserNamespacesIsNamed",
     {"--eperm"},
     without_capabilities,
     4,
     std::string("TAP version 13\n1..1\nok 1 {path} (pid-namespace) # SKIP "
                 "pid-namespace is refused here: user namespaces are refused "
                 "here, likely by a seccomp profile such as a container's "
                 "(the runner runs under a seccomp filter: see Seccomp in "
                 "/proc/self/status): clone: Operation not permitted\n") +
         skipped_totals},
};
INSTANTIATE_TEST_SUITE_P(Sandbox, WithoutUserNamespaces,
                         testing::ValuesIn(no_user_namespace_cases),
                         CaseName());

} // namespace
} // namespace exec_tid_check_test
