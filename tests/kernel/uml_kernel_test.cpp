// exec-tid-check-kernel with real User-mode Linux kernels: Debian's own
// (kernel.uml), as root and as a user without privileges, with either way
// of reaching the guest's tree and nothing left after any end; one whose
// exec from a thread is broken (kernel.faulty-uml); and the mutants of
// de_thread() (kernel.mutants).
#include "case_name.h"
#include "kernel_tool_run.h"
#include "program.h"
#include "scratch_directory.h"
#include "shared_copies.h"
#include "tool_paths.h"
#include "uml_guests.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <thread>

namespace exec_tid_check_test {
namespace {

using namespace std::string_literals;

// kernel.uml: Debian's User-mode Linux kernel (or the one named), as
// the other kernel.NAME tests, and as this suite alone can: unprivileged,
// through both trees, and with nothing left after any end.
// Real User-mode Linux kernels, booted by the tool: each guest's memory
// file and private directory go into a tmpfs of the test's own.
class UmlGuests : public testing::Test, protected GuestTmpfs {
protected:
  void SetUp() override { make_tmpfs(); }
  // The processes whose command line names the private directories made
  // in tmpfs: the kernels and every helper they forked.
  size_t kernel_processes() const {
    size_t found = 0;
    std::error_code ignored;
    for (const auto &entry :
         std::filesystem::directory_iterator("/proc", ignored)) {
      // A /proc file says it is empty: it is read to its end instead.
      std::ifstream file(entry.path() / "cmdline", std::ios::binary);
      std::ostringstream read;
      read << file.rdbuf();
      const std::string words = read.str();
      if (words.find("uml_dir=" + tmpfs.string() + "/") != std::string::npos) {
        ++found;
      }
    }
    return found;
  }
  // The tool with these arguments, then these kernels.
  Invocation tool(const std::vector<std::string> &arguments,
                  const std::vector<std::string> &kernels) const {
    Invocation request;
    request.path = kernel_tool();
    request.argv = std::vector<std::string>{kernel_tool()};
    request.argv->insert(request.argv->end(), arguments.begin(),
                         arguments.end());
    request.argv->insert(request.argv->end(), kernels.begin(), kernels.end());
    request.env = environment_with({"TMPDIR=" + tmpfs.string()});
    return request;
  }
};

// The one kernel of EXEC_TID_CHECK_KERNEL_IMAGE.
class UmlKernel : public UmlGuests {
protected:
  void SetUp() override {
    image = setting("EXEC_TID_CHECK_KERNEL_IMAGE");
    if (access(image.c_str(), X_OK) != 0) {
      GTEST_SKIP() << "no User-mode Linux kernel at " << image;
    }
    UmlGuests::SetUp();
  }
  Invocation tool(const std::vector<std::string> &arguments) const {
    return UmlGuests::tool(arguments, {image});
  }

  std::string image;
};

void expect_every_context_ok(const Result &result, const char *runs) {
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(result.out.rfind("TAP version 13\n# kernel ", 0), 0u) << result.out;
  EXPECT_NE(result.out.find(uml_notes), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("not ok"), std::string::npos) << result.out;
  for (const char *build :
       {"exec-tid-check", "exec-tid-check-static", "exec-tid-check-musl"}) {
    for (const char *context :
         {"plain", "ptrace", "seccomp-notify", "pid-namespace"}) {
      EXPECT_NE(result.out.find("/bin/"s + build + " (" + context + ") " +
                                runs + " runs: " + runs + " ok\n"),
                std::string::npos)
          << build << " " << context << "\n"
          << result.out;
    }
  }
}

// Every context, as a user without privileges and without a home: the
// private directory is its uml_dir, so UML needs neither.
TEST_F(UmlKernel, EveryContextIsOkForAnUnprivilegedUser) {
  const std::vector<std::string> options{
      "--runs", "20", "--context", "plain,ptrace,seccomp-notify,pid-namespace"};
  Invocation request = tool(options);
  std::optional<SharedCopies> programs;
  if (geteuid() == 0) {
    const passwd *nobody = getpwnam("nobody");
    if (nobody == nullptr) {
      GTEST_SKIP() << "no user nobody to drop to";
    }
    ASSERT_EQ(chown(tmpfs.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    // The tree may lie below a directory only root enters: the tool, its
    // guest runner and the builds beside it are copied where nobody can
    // run them.
    const std::filesystem::path beside =
        std::filesystem::path(kernel_tool()).parent_path();
    std::vector<std::filesystem::path> files;
    for (const char *name :
         {"exec-tid-check-kernel", "exec-tid-check-run", "exec-tid-check",
          "exec-tid-check-static", "exec-tid-check-musl"}) {
      files.push_back(beside / name);
    }
    programs.emplace(files);
    if (!programs->refusal().empty()) {
      GTEST_SKIP() << programs->refusal();
    }
    std::vector<std::string> argv{"setpriv",
                                  "--reuid=" + std::to_string(nobody->pw_uid),
                                  "--regid=" + std::to_string(nobody->pw_gid),
                                  "--clear-groups",
                                  "--",
                                  programs->path("exec-tid-check-kernel")};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(image);
    request.argv = argv;
    request.path = "/usr/bin/setpriv";
    request.env =
        environment_with({"TMPDIR=" + tmpfs.string(), "HOME=/nonexistent"});
  }
  const Result result = run(request);
  programs.reset();
  expect_every_context_ok(result, "20");
  EXPECT_EQ(kernel_processes(), 0u);
  EXPECT_EQ(entries_in(tmpfs), 0u);
}

// A check that fails in the guest ends its kernel with the runner's
// status, through /proc/exitcode: the tool's status is the verdict, not
// the disagreement of a kernel that exited with 0.
TEST_F(UmlKernel, FailingCheckEndsTheKernelWithItsStatus) {
  Invocation request = tool({"--runs", "2"});
  request.env->push_back(
      "EXEC_TID_CHECK_KERNEL_STAND_INS=" + setting("EXEC_TID_CHECK_STAND_INS") +
      "/stand-in-fail-line");
  const Result result = run(request);
  EXPECT_EQ(result.exit_status, 1) << result.describe();
  EXPECT_NE(result.out.find("\nnot ok 1 /bin/exec-tid-check-stand-in-fail-line "
                            "2 runs: "),
            std::string::npos)
      << result.out;
  EXPECT_EQ(kernel_processes(), 0u);
  EXPECT_EQ(entries_in(tmpfs), 0u);
}

// Debian's kernel takes either tree.
TEST_F(UmlKernel, BothTreesReachTheGuest) {
  for (const char *tree : {"initrd", "hostfs"}) {
    const Result result =
        run(tool({"--runs", "5", "--uml-tree", tree, "--context",
                  "plain,ptrace,seccomp-notify,"
                  "pid-namespace"}));
    expect_every_context_ok(result, "5");
    EXPECT_NE(result.out.find("\n# " +
                              std::filesystem::path(image).filename().string() +
                              " (User-mode Linux, " + tree + "): "),
              std::string::npos)
        << result.out;
    EXPECT_EQ(kernel_processes(), 0u);
    EXPECT_EQ(entries_in(tmpfs), 0u);
  }
}

class UmlKernelEnds : public UmlKernel,
                      public testing::WithParamInterface<KillCase> {};

// However the check ends, no process of the kernel and no file of its
// (its memory file, its sockets, its tree) is left.
TEST_P(UmlKernelEnds, NothingIsLeftBehind) {
  const KillCase &item = GetParam();
  size_t most_seen = 0;
  run_signalled(tool(item.options), item, [this, &most_seen] {
    most_seen = std::max(most_seen, kernel_processes());
    // The kernel, and helpers beside it.
    return most_seen > 1;
  });
  if (item.signal != 0) {
    EXPECT_GT(most_seen, 1u);
  }
  EXPECT_TRUE(within_ten_seconds([this] { return kernel_processes() == 0; }))
      << kernel_processes() << " processes left";
  EXPECT_TRUE(within_ten_seconds([this] { return entries_in(tmpfs) == 0; }))
      << tmpfs;
}

INSTANTIATE_TEST_SUITE_P(
    Uml, UmlKernelEnds,
    testing::Values(
        KillCase{"AtTheEnd", "", {"--runs", "2"}, 0, 0},
        KillCase{
            "OnATimeout", "", {"--runs", "100000", "--timeout", "3"}, 0, 3},
        KillCase{
            "OnAnInterrupt", "", {"--runs", "100000"}, SIGINT, 128 + SIGINT},
        KillCase{"WhenTheToolIsKilled", "", {"--runs", "100000"}, SIGKILL, -1}),
    CaseName());

// kernel.faulty-uml: a User-mode Linux kernel built from Debian's source
// with a fault in de_thread() (tests/kernels/exchange-tids.patch): the
// execing thread keeps its own TID, and the PID the runner started names
// no thread once the old leader is gone, so no end of that PID ever comes.
// The guest's runner finds the check's FAIL line and, the run's outputs
// having ended without its end coming within 3 s, calls it lost then,
// unexpected, and starts no more runs of that build: not ok, status 1, and
// bad for git bisect too, at the runs the bisect script asks for, well
// within the tool's timeout and long before the run's.
class FaultyKernel : public UmlKernel,
                     public testing::WithParamInterface<const char *> {};

TEST_P(FaultyKernel, BrokenExecIsNotOkAndBadForGitBisect) {
  std::vector<std::string> options{"--runs",    "200",
                                   "--timeout", "300",
                                   "--append",  "exec_tid_check.timeout=60"};
  if (*GetParam() != '\0') {
    options.emplace_back(GetParam());
  }
  const bool bisect = *GetParam() != '\0';
  const Result result = run(tool(options));
  EXPECT_EQ(result.exit_status, 1) << result.describe();
  const std::string plan = "1..3\n";
  const size_t report = result.out.find(plan);
  ASSERT_NE(report, std::string::npos) << result.describe();
  std::string expected = plan;
  // musl's stdout is line-buffered until its first line: that line is
  // out before the exec.
  const std::pair<const char *, const char *> builds[] = {
      {"exec-tid-check", ""},
      {"exec-tid-check-musl", "Creating thread 0\\n"},
      {"exec-tid-check-static", ""}};
  size_t number = 0;
  // Under --bisect the guest's runner stops at its first not ok point.
  for (const auto &[build, progress] :
       std::span(builds).first(bisect ? 1 : std::size(builds))) {
    expected +=
        "not ok " + std::to_string(++number) + " /bin/" + build +
        " 1 runs: 1 unexpected\n  ---\n  first_unexpected:\n    pid: {pid}\n"
        "    ended: \"both outputs ended, and it was never reaped: killed "
        "with SIGKILL then, and left to the kernel\"\n    why: \"the kernel "
        "lost the process: its outputs ended at 0 s, and no end came within "
        "3 s\"\n    stdout: \"" +
        progress +
        "\"\n    stderr: \"FAIL: Child Parent PID {pid} == Exec PID "
        "{pid}\\n\"\n"
        "    pidfd: \"readable: the kernel says the process has ended\"\n"
        "    waitid: \"-1, ECHILD (No child processes)\"\n    proc_listing: "
        "\"lists {pid}\"\n    proc_entry: \"/proc/{pid} is there\"\n    "
        "proc_threads:\n      - {tid}\n  ...\n# the kernel lost a run: no "
        "more were started, 1 of 200 runs done\n";
  }
  expected += bisect
                  ? "# 1 program (0 skipped), 1 runs: 0 ok, 0 fail, 0 error, "
                    "0 signal, 0 hung, 1 unexpected; {seconds} s\n# left to "
                    "the kernel: 1 killed run whose end never came: PID "
                    "{pid}\nBail out! --fail-fast: point 1 is not ok, 2 more "
                    "not run\n"
                  : "# 3 programs (0 skipped), 3 runs: 0 ok, 0 fail, 0 "
                    "error, 0 signal, 0 hung, 3 unexpected; {seconds} s\n# "
                    "left to the kernel: 3 killed runs whose end never came: "
                    "PID {pid}, PID {pid}, PID {pid}\n";
  expected += "# linux (User-mode Linux, hostfs): the guest's runner started "
              "{seconds} s after the kernel, which ended at {seconds} s\n";
  EXPECT_EQ(
      with_tid_placeholders(with_pid_placeholders(result.out.substr(report))),
      expected)
      << result.describe();
  EXPECT_EQ(kernel_processes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Uml, FaultyKernel, testing::Values("", "--bisect"),
    [](const testing::TestParamInfo<const char *> &option) {
      return *option.param == '\0' ? "Alone" : "Bisect";
    });

// kernel.mutants: User-mode Linux kernels from one tree of Debian's 6.1,
// each with one mutant of de_thread() (tests/kernels/NAME.patch, built by
// .ci/build-uml-kernels), and the tree's unmutated kernel. Each fault must
// be named, with the words below, under the bisect script's call and with
// every scenario; the unmutated kernel and the equivalent mutant must stay
// ok. The good kernels are booted in one call, as the bisect script boots
// a kernel, and the faulty ones in another, with the guide's shorter run
// timeout (a hung run found at 5 s, a wedge at 20 s): each call's status
// is asserted, and each kernel's own part, which alone would give that
// status (a not ok point, from a report that began: 1; every point ok: 0).
enum class Expected {
  ok,
  named,
  // Not named by the check yet: not booted, and said so.
  not_named,
};

struct Expectation {
  Expected verdict = Expected::ok;
  std::vector<std::string> words; // that name the fault
};

struct Mutant {
  const char *name;
  Expectation bisect;
  Expectation scenarios;
};

Expectation named(std::vector<std::string> words) {
  return {Expected::named, std::move(words)};
}

const Expectation ok{};

constexpr char lost_at_output_end[] =
    "why: \"the kernel lost the process: its outputs ended at ";
constexpr char panicked[] = "the kernel panicked while this point ran";
constexpr char mode_fault[] = "Kernel panic - not syncing: Kernel mode fault";

constexpr char stuck_exec[] =
    "    ended: \"killed with SIGKILL once its exec was found stuck\"\n"
    "    state_at_timeout: \"Z (zombie)\"\n    threads_at_timeout: 2\n"
    "    why: \"the exec is stuck: thread ";
constexpr char stuck_exec_tail[] =
    " has slept in begin_new_exec for 2 s (state D), with no CPU time spent, "
    "while the leader {pid} is a zombie and no other thread is left\"\n";

const Mutant mutants[] = {
    {"unmutated", ok, ok},
    {"equivalent-pgid-sid", ok, ok},
    // The execing thread keeps its own TID: the PID the runner started
    // names no thread once the old leader is gone.
    {"exchange-tids",
     named({lost_at_output_end, "stderr: \"FAIL: Child Parent PID "}),
     named({lost_at_output_end, "stderr: \"FAIL: Child Parent PID "})},
    {"transfer-tgid", named({lost_at_output_end}), named({lost_at_output_end})},
    {"transfer-pgid-sid", named({panicked, mode_fault}),
     named({panicked, mode_fault})},
    // The parent's list of children keeps the freed leader: no wait for
    // any child reports the run's end, and the guest's runner, waiting for
    // its children, never answers again; under --bisect its guest has
    // stopped at that first point.
    {"leader-sibling",
     named({"    why: \"the process's end reached a wait for its PID, but no "
            "wait for any child reported it within 3 s of its outputs' "
            "end\"\n",
            "\n# Bail out! --fail-fast: point 1 is not ok, 2 more not run\n"}),
     named({"the guest stopped answering "})},
    {"start-time",
     named({"why: \"the start time changed across the exec: /proc/"}),
     named({"why: \"the start time changed across the exec: /proc/"})},
    // Every exec from a thread waits in de_thread until SIGKILL: hung once
    // seen stuck so for 2 s, not at the run timeout.
    {"notify-count",
     named({" 1 runs: 1 hung\n", stuck_exec, stuck_exec_tail,
            "\n# a run hung: no more were started, 1 of 200 runs done\n"}),
     named({" 1 runs: 1 hung\n", stuck_exec, stuck_exec_tail})},
    {"leader-wait", named({panicked, "Kernel panic - not syncing: BUG!"}),
     named({panicked, "Kernel panic - not syncing: BUG!"})},
    // The old leader is never released: its TID stays in the process.
    {"release-task",
     named({lost_at_output_end,
            "    proc_threads:\n      - {pid}\n      - {tid}\n"}),
     named({lost_at_output_end,
            "    proc_threads:\n      - {pid}\n      - {tid}\n"})},
    {"exit-signal", named({panicked, mode_fault}),
     named({panicked, mode_fault})},
    {"zap-spares-one",
     named({"why: \"the new image is not the process's only thread: /proc/"}),
     named({"why: \"the new image is not the process's only thread: /proc/"})},
};

struct MutantCall {
  const char *name;
  std::vector<std::string> options;
  Expectation Mutant::*expected;
};

std::ostream &operator<<(std::ostream &stream, const MutantCall &call) {
  return stream << call.name;
}

class MutantKernels : public UmlGuests,
                      public testing::WithParamInterface<MutantCall> {};

// The kernels of EXEC_TID_CHECK_MUTANT_KERNELS, NAME=PATH, by name.
std::map<std::string, std::string> mutant_kernels() {
  std::map<std::string, std::string> kernels;
  std::istringstream list(setting("EXEC_TID_CHECK_MUTANT_KERNELS"));
  for (std::string entry; std::getline(list, entry, ':');) {
    const size_t equals = entry.find('=');
    kernels[entry.substr(0, equals)] =
        equals == std::string::npos ? "" : entry.substr(equals + 1);
  }
  return kernels;
}

// Each kernel's part of a several-kernel report, in the order named.
std::vector<std::string> kernel_parts(const std::string &report,
                                      const std::vector<std::string> &images) {
  std::vector<std::string> parts;
  size_t at = 0;
  for (size_t index = 0; index < images.size(); ++index) {
    at = report.find("# image " + std::to_string(index + 1) + " of " +
                         std::to_string(images.size()) + ": " + images[index] +
                         " (um)\n",
                     at);
    if (at == std::string::npos) {
      break;
    }
    const size_t next = report.find("\n# image ", at);
    parts.push_back(report.substr(
        at, next == std::string::npos ? std::string::npos : next - at));
  }
  return parts;
}

TEST_P(MutantKernels, EveryFaultIsNamedAndTheRestIsOk) {
  const MutantCall &call = GetParam();
  std::map<std::string, std::string> kernels = mutant_kernels();
  std::vector<const Mutant *> faulty;
  std::vector<std::string> good_images;
  std::vector<std::string> faulty_images;
  for (const Mutant &mutant : mutants) {
    const auto kernel = kernels.find(mutant.name);
    ASSERT_NE(kernel, kernels.end()) << "no kernel of " << mutant.name;
    ASSERT_EQ(access(kernel->second.c_str(), X_OK), 0)
        << mutant.name << ": no kernel at " << kernel->second;
    const Expectation &expected = mutant.*call.expected;
    if (expected.verdict == Expected::ok) {
      good_images.push_back(kernel->second);
    } else if (expected.verdict == Expected::named) {
      faulty.push_back(&mutant);
      faulty_images.push_back(kernel->second);
    } else {
      std::cout << mutant.name << ": not named by the check yet, not booted\n";
    }
    kernels.erase(kernel);
  }
  for (const auto &[name, path] : kernels) {
    ADD_FAILURE() << "the kernel " << path << " of " << name
                  << " has no row of what it must give";
  }

  const Result fine = run(tool(call.options, good_images));
  EXPECT_EQ(fine.exit_status, 0) << fine.describe();
  EXPECT_EQ(fine.out.find("\nnot ok "), std::string::npos) << fine.describe();
  EXPECT_EQ(kernel_parts(fine.out, good_images).size(), good_images.size())
      << fine.describe();

  std::vector<std::string> options = call.options;
  options.insert(options.end(), {"--append", "exec_tid_check.timeout=5"});
  const Result bad = run(tool(options, faulty_images));
  EXPECT_EQ(bad.exit_status, 1) << bad.describe();
  const std::vector<std::string> parts = kernel_parts(bad.out, faulty_images);
  ASSERT_EQ(parts.size(), faulty_images.size()) << bad.describe();
  for (size_t index = 0; index < parts.size(); ++index) {
    const std::string part =
        with_tid_placeholders(with_pid_placeholders(parts[index]));
    const Mutant &mutant = *faulty[index];
    // Its report began: a verdict of its own, not a kernel without one.
    EXPECT_NE(part.find("\n# kernel "), std::string::npos)
        << mutant.name << "\n"
        << part;
    EXPECT_EQ(part.find("\n  failure: "), std::string::npos)
        << mutant.name << "\n"
        << part;
    EXPECT_NE(part.find("\nnot ok "), std::string::npos) << mutant.name << "\n"
                                                         << part;
    for (const std::string &words : (mutant.*call.expected).words) {
      EXPECT_NE(part.find(words), std::string::npos)
          << mutant.name << ": no \"" << words << "\"\n"
          << part;
    }
  }
  EXPECT_EQ(kernel_processes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Uml, MutantKernels,
    testing::Values(
        MutantCall{"Bisect", {"--bisect", "--runs", "200"}, &Mutant::bisect},
        MutantCall{"EveryScenario",
                   {"--runs", "20", "--scenario", "all"},
                   &Mutant::scenarios}),
    CaseName());

} // namespace
} // namespace exec_tid_check_test
