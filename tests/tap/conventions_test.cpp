// What users of test tools expect of both tools: --list, JUnit XML that a
// real JUnit reader takes, --filter and --fail-fast (in a guest too), and
// colour on a terminal only.
#include "guest.h"
#include "kernel_tool_fixtures.h"
#include "kernel_tool_run.h"
#include "program.h"
#include "runner_run.h"
#include "scratch_directory.h"
#include "settings.h"
#include "stand_in_images.h"
#include "tool_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

namespace exec_tid_check_test {
namespace {

// The suite's JUnit reader: the schema check (python3-xmlschema), then
// junitparser (python3-junitparser), which prints what it read.
Result read_junit(const std::string &path) {
  // The reader takes the schema first and the report second. Callers check the exit status before
  // they compare what it printed.
  const std::filesystem::path source = setting("EXEC_TID_CHECK_SOURCE_DIR");
  return run_command({(source / "tests/junit/read-junit").string(),
                      (source / "tests/junit/junit.xsd").string(), path});
}

// Gives each test a scratch directory and skips it where Python lacks either module that the JUnit
// reader needs. The base's SetUp has to be called first, since the override replaces it; a skip in
// SetUp keeps the test's body from running.
class Conventions : public ScratchDirectory {
protected:
  void SetUp() override {
    ScratchDirectory::SetUp();
    const Result probe = run_command(
        {"/usr/bin/python3", "-c", "import junitparser, xmlschema"});
    if (probe.exit_status != 0) {
      GTEST_SKIP() << "python3-junitparser or python3-xmlschema is missing: "
                   << probe.err;
    }
  }
};

// One testcase a point, named without its counts: a not ok point fails
// with its YAML block as the text, a skip is skipped with its reason, and
// the totals are the suite's output. The report itself is unchanged.
TEST_F(Conventions, RunnersJunitIsReadByAJunitReader) {
  const std::string junit = (scratch / "report.xml").string();
  // Mode 0755 leaves the header as the reason that the program cannot start; the 50 in the
  // expected skip reason is the header's byte 18.
  const std::string foreign = write_file("foreign", foreign_elf_header(), 0755);
  const std::string fail = stand_in("fail-line");
  const std::string ok = stand_in("ok-own-pid");
  // Three programs with three runs each would make nine, but the skipped one has none: 3 ok and 3
  // fail are the 6 runs of the totals.
  const Result result =
      run_runner({"-n", "3", "-j", "1", "--junit", junit, fail, ok, foreign});
  EXPECT_EQ(result.exit_status, 1) << result.describe();
  const std::string report = with_pid_placeholders(result.out);
  EXPECT_EQ(report,
            "TAP version 13\n1..3\nnot ok 1 " + fail +
                " 3 runs: 3 fail\n"
                "  ---\n  first_fail:\n    pid: {pid}\n"
                "    ended: \"exit status 1\"\n    stdout: \"\"\n"
                "    stderr: \"FAIL: Child Parent PID {pid} == Exec PID "
                "{pid}\\n\"\n  ...\n"
                "ok 2 " +
                ok + " 3 runs: 3 ok\nok 3 " + foreign +
                " # SKIP cannot run here: Exec format error: no binfmt_misc "
                "handler for ELF machine 50\n"
                "# 3 programs (1 skipped), 6 runs: 3 ok, 3 fail, 0 error, 0 "
                "signal, 0 hung, 0 unexpected; {seconds} s\n");
  const Result read = read_junit(junit);
  EXPECT_EQ(read.exit_status, 0) << read.describe();
  // The reader puts a bar before each line of the failure text, yet the same helper works: four
  // blanks still stand before pid, and two before the dots that close the block.
  EXPECT_EQ(with_pid_placeholders(read.out),
            "suite exec-tid-check-run: 3 tests, 1 failures, 0 errors, 1 "
            "skipped\n"
            "case " +
                fail +
                " (exec-tid-check-run): failure\n"
                "  message: not ok 1 " +
                fail +
                " 3 runs: 3 fail\n"
                "  |   ---\n  |   first_fail:\n  |     pid: {pid}\n"
                "  |     ended: \"exit status 1\"\n  |     stdout: \"\"\n"
                "  |     stderr: \"FAIL: Child Parent PID {pid} == Exec PID "
                "{pid}\\n\"\n  |   ...\n"
                "case " +
                ok + " (exec-tid-check-run): passed\ncase " + foreign +
                " (exec-tid-check-run): skipped\n"
                "  message: cannot run here: Exec format error: no binfmt_misc "
                "handler for ELF machine 50\n"
                "out: # 3 programs (1 skipped), 6 runs: 3 ok, 3 fail, 0 "
                "error, 0 signal, 0 hung, 0 unexpected; {seconds} s\n");
}

// An interrupted report bails out: the bail-out is an error of its own.
TEST_F(Conventions, RunnersJunitOfAFailFastStopHasItsBailOut) {
  const std::string junit = (scratch / "report.xml").string();
  const std::string fail = stand_in("fail-line");
  const std::string ok = stand_in("ok-own-pid");
  // With two runs each, points 1 and 2 give 2 ok and 2 fail, and the two programs after them are
  // not run. The plan still says 4, so the bail-out accounts for the missing points. The options
  // with values are joined by = here, and separate words in the test above.
  const Result result = run_runner(
      {"--runs=2", "--fail-fast", "--junit=" + junit, ok, fail, ok, ok});
  EXPECT_EQ(result.exit_status, 1) << result.describe();
  EXPECT_EQ(with_pid_placeholders(result.out),
            "TAP version 13\n1..4\nok 1 " + ok + " 2 runs: 2 ok\nnot ok 2 " +
                fail +
                " 2 runs: 2 fail\n"
                "  ---\n  first_fail:\n    pid: {pid}\n"
                "    ended: \"exit status 1\"\n    stdout: \"\"\n"
                "    stderr: \"FAIL: Child Parent PID {pid} == Exec PID "
                "{pid}\\n\"\n  ...\n"
                "# 2 programs (0 skipped), 4 runs: 2 ok, 2 fail, 0 error, 0 "
                "signal, 0 hung, 0 unexpected; {seconds} s\n"
                "Bail out! --fail-fast: point 2 is not ok, 2 more not run\n");
  const Result read = read_junit(junit);
  EXPECT_EQ(read.exit_status, 0) << read.describe();
  // Two points that ran and the bail-out make 3 tests: a failure for point 2 and an error for the
  // bail-out. The 2 programs not run are no test cases, nor do they count as skipped.
  EXPECT_NE(read.out.find("suite exec-tid-check-run: 3 tests, 1 failures, 1 "
                          "errors, 0 skipped\n"),
            std::string::npos)
      << read.out;
  EXPECT_NE(read.out.find("case Bail out! (exec-tid-check-run): error\n"
                          "  message: --fail-fast: point 2 is not ok, 2 more "
                          "not run\n"),
            std::string::npos)
      << read.out;
}

// --fail-fast stops only at a point that is not ok: a skip is no failure.
TEST_F(Conventions, FailFastGoesOnPastOkPointsAndSkips) {
  const std::string foreign = write_file("foreign", foreign_elf_header(), 0755);
  const std::string ok = stand_in("ok-own-pid");
  // The skip comes first, so a verdict for point 2 shows that the skip did not stop the report.
  const Result result = run_runner({"-n", "1", "--fail-fast", foreign, ok});
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(result.out.find("Bail out!"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("ok 2 " + ok + " 1 runs: 1 ok\n"),
            std::string::npos)
      << result.out;
}

// --filter matches each point's name as the shell matches a word; the
// plan counts the points it chose; one that matches none lists them all.
TEST_F(Conventions, FilterChoosesPointsByTheirNames) {
  const std::string ok = stand_in("ok-own-pid");
  const std::string other = stand_in("ok-other-pid");
  // Two programs in two contexts are four points. The pattern has to match the whole name: own-pid
  // in the plain context has no suffix, and the other program's name does not end in own-pid
  // before its suffix, so one point is left.
  const Result result =
      run_runner({"-n", "1", "--context", "plain,pid-namespace", "--filter",
                  "*own-pid (pid-namespace)", ok, other},
                 traced_settings);
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(result.out.rfind("TAP version 13\n1..1\nok 1 " + ok +
                                 " (pid-namespace) 1 runs: 1 ok\n",
                             0),
            0u)
      << result.out;
  EXPECT_EQ(result.out.find(other), std::string::npos) << result.out;

  // A filter that matches nothing is a usage error: status 2, no TAP on standard output, and the
  // names it could have matched on standard error. No context is asked for, so the points have
  // their bare paths.
  const Result none = run_runner({"--filter", "*musl*", ok, other});
  EXPECT_EQ(none.exit_status, 2) << none.describe();
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err,
            "exec-tid-check-run: --filter: no point's name matches *musl*; "
            "the points: " +
                ok + ", " + other +
                "\nusage: exec-tid-check-run [OPTION...] [PROGRAM...]\n"
                "       exec-tid-check-run --list | --help | --version\n");
}

// One line each, in order: contexts, scenarios, builds; each says whether
// it runs here, and why not.
TEST_F(Conventions, RunnersListSaysWhatCanRunHereAndWhyNot) {
  const std::string foreign = write_file("foreign", foreign_elf_header(), 0755);
  const std::string ok = stand_in("ok-own-pid");
  const Result result = run_runner({"--list", ok, foreign});
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(result.err, "");
  // Neighbouring lines of one kind are noted once, so three entries are expected however many
  // contexts or scenarios there are. A kind that came back after another would add a fourth and
  // fail the test.
  std::vector<std::string> kinds;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    const std::string kind = line.substr(0, line.find(' '));
    if (kinds.empty() || kinds.back() != kind) {
      kinds.push_back(kind);
    }
    // The blank is part of the search, so that a colon inside a name, as in podman:runc, does not
    // end the name.
    const size_t colon = line.find(": ");
    ASSERT_NE(colon, std::string::npos) << line;
    const std::string said = line.substr(colon + 2);
    EXPECT_TRUE(said == "runs here" || said.rfind("cannot run here: ", 0) == 0)
        << line;
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"context", "scenario", "build"}))
      << result.out;
  EXPECT_NE(result.out.find("context plain: runs here\n"), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("scenario main-waits: runs here\n"),
            std::string::npos)
      << result.out;
  // A stand-in has no scenario launcher beside it.
  EXPECT_NE(result.out.find("scenario leader-exited: cannot run here: no "
                            "scenario launcher: "),
            std::string::npos)
      << result.out;
  // Adding 1 steps over the line feed. The comparison then runs from the first build line to the
  // very end: builds come last, in the order of the command line, and nothing follows them.
  EXPECT_EQ(result.out.substr(result.out.find("\nbuild ") + 1),
            "build " + ok + ": runs here\nbuild " + foreign +
                ": cannot run here: Exec format error: no binfmt_misc handler "
                "for ELF machine 50\n");
}

// On a terminal the words are coloured; not in a pipe, nor with NO_COLOR.
TEST_F(Conventions, ColourOnATerminalOnlyAndNotWithNoColor) {
  const std::string foreign = write_file("foreign", foreign_elf_header(), 0755);
  const std::string fail = stand_in("fail-line");
  const std::string ok = stand_in("ok-own-pid");
  std::vector<std::string> environment;
  // A NO_COLOR set for the whole suite would decide the outcome, so it is taken out here and each
  // call adds its own choice. The = keeps variables whose names merely begin with NO_COLOR.
  for (char **variable = environ; *variable != nullptr; ++variable) {
    if (std::string_view(*variable).rfind("NO_COLOR=", 0) != 0) {
      environment.emplace_back(*variable);
    }
  }
  const auto on_terminal = [&](const std::vector<std::string> &added) {
    Invocation request;
    request.path = runner();
    request.argv = {runner(), "-n", "1", ok, fail, foreign};
    request.env = environment;
    request.env->insert(request.env->end(), added.begin(), added.end());
    request.out = Stream::terminal;
    return run(request);
  };
  const Result coloured = on_terminal({});
  EXPECT_EQ(coloured.exit_status, 1) << coloured.describe();
  // The codes are 32 for green, 31 for red, 33 for yellow and 0 to reset. The reset comes right
  // after the word, so the point's number and name stay uncoloured; a skipped point has a green ok
  // and a yellow SKIP.
  EXPECT_NE(coloured.out.find("\033[32mok\033[0m 1 " + ok + " 1 runs: 1 ok"),
            std::string::npos)
      << coloured.describe();
  EXPECT_NE(coloured.out.find("\033[31mnot ok\033[0m 2 " + fail),
            std::string::npos)
      << coloured.describe();
  EXPECT_NE(coloured.out.find("\033[32mok\033[0m 3 " + foreign +
                              " # \033[33mSKIP\033[0m cannot run here"),
            std::string::npos)
      << coloured.describe();
  // The first result has a terminal but also NO_COLOR, the second does not ask for a terminal;
  // either must be enough to keep escape bytes out.
  for (const Result &plain :
       {on_terminal({"NO_COLOR=1"}), run_runner({"-n", "1", ok, fail})}) {
    EXPECT_EQ(plain.out.find('\033'), std::string::npos) << plain.describe();
    EXPECT_NE(plain.out.find("ok 1 " + ok), std::string::npos)
        << plain.describe();
  }
  // An empty NO_COLOR is no choice.
  EXPECT_NE(on_terminal({"NO_COLOR="}).out.find("\033[32mok\033[0m 1 "),
            std::string::npos);
}

// Unlike Conventions, this fixture adds no probe for the Python modules, so the one test here that
// reads JUnit makes the probe itself.
class KernelConventions : public KernelTool {};

// Both reach the guest's runner on its command line.
TEST_F(KernelConventions, FilterAndFailFastAreForwardedToTheGuest) {
  const std::string path = write_file("bzImage", bzimage());
  // A fake qemu takes the place of a booting guest, and its arguments are read back. This shows
  // that the options are passed on, not that a guest obeys them.
  const auto settings = fake_qemu(guest_report_script(0));
  const Result result = run_kernel_tool(
      {"-n", "2", "--filter", "*(ptrace)", "--fail-fast", path}, settings);
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  const std::string arguments = fake_qemu_arguments();
  // The blanks at both ends belong to the match: without the last one, fail_fast=10 would pass
  // too. The pattern has to arrive with its star and parentheses as typed.
  EXPECT_NE(arguments.find(" exec_tid_check.runs=2 "
                           "exec_tid_check.filter=*(ptrace) "
                           "exec_tid_check.fail_fast=1 "),
            std::string::npos)
      << arguments;
}

// The guest's report as JUnit XML, read by a JUnit reader; a point that
// the kernel's oops made not ok fails with the kernel's lines.
TEST_F(KernelConventions, JunitOfAGuestsReportIsReadByAJunitReader) {
  const Result probe =
      run_command({"/usr/bin/python3", "-c", "import junitparser, xmlschema"});
  if (probe.exit_status != 0) {
    GTEST_SKIP() << "python3-junitparser or python3-xmlschema is missing";
  }
  const std::string path = write_file("bzImage", bzimage());
  const std::string junit = (scratch / "kernel.xml").string();
  // The lines end in CR LF, as a serial console sends them, and stand between the begin and end
  // markers. The backslashes are doubled so that the shell's printf, not the C++ compiler, makes
  // the control characters. The pid is fixed at 7, so the comparison needs no placeholder.
  const auto settings = fake_qemu(
      "printf 'exec-tid-check-run: guest report begins\\r\\n'\n"
      "printf 'TAP version 13\\r\\n1..2\\r\\n'\n"
      "printf 'ok 1 /bin/exec-tid-check 2 runs: 2 ok\\r\\n'\n"
      "printf 'not ok 2 /bin/exec-tid-check-static 2 runs: 2 fail\\r\\n'\n"
      "printf '  ---\\r\\n  first_fail:\\r\\n    pid: 7\\r\\n  ...\\r\\n'\n"
      "printf 'exec-tid-check-run: guest report ends, status 1\\r\\n'\n");
  const Result result = run_kernel_tool({"--junit", junit, path}, settings);
  EXPECT_EQ(result.exit_status, 1) << result.describe();
  const Result read = read_junit(junit);
  EXPECT_EQ(read.exit_status, 0) << read.describe();
  const std::string before_output = read.out.substr(0, read.out.find("out: "));
  EXPECT_EQ(before_output,
            "suite exec-tid-check-kernel: 2 tests, 1 failures, 0 errors, 0 "
            "skipped\n"
            "case /bin/exec-tid-check (exec-tid-check-kernel): passed\n"
            "case /bin/exec-tid-check-static (exec-tid-check-kernel): "
            "failure\n"
            "  message: not ok 2 /bin/exec-tid-check-static 2 runs: 2 fail\n"
            "  |   ---\n  |   first_fail:\n  |     pid: 7\n  |   ...\n")
      << read.out;
  // With this start position rfind finds a match there or earlier, so equality means that the
  // output begins exactly where the cases end.
  EXPECT_EQ(
      read.out.rfind("out: # qemu-system-x86_64 (tcg): ", before_output.size()),
      before_output.size())
      << read.out;
}

// The guest's report passes on coloured on a terminal, as the runner's
// own; not with NO_COLOR.
TEST_F(KernelConventions, ColourOnATerminalOnly) {
  const std::string path = write_file("bzImage", bzimage());
  const auto settings = fake_qemu(
      "printf 'exec-tid-check-run: guest report begins\\r\\n'\n"
      "printf 'TAP version 13\\r\\n1..2\\r\\n'\n"
      "printf 'ok 1 /bin/exec-tid-check 2 runs: 2 ok\\r\\n'\n"
      "printf 'ok 2 /bin/exec-tid-check-x32 # SKIP cannot run here\\r\\n'\n"
      "printf 'exec-tid-check-run: guest report ends, status 0\\r\\n'\n");
  const auto on_terminal = [&](const std::string &no_colour) {
    Invocation request;
    request.path = setting("EXEC_TID_CHECK_KERNEL_TOOL");
    request.argv = {request.path, path};
    // The tool gets just these two variables, so nothing in the suite's own environment can switch
    // the colour off. The first call relies on an empty NO_COLOR counting as unset.
    request.env = std::vector<std::string>{settings.front(), no_colour};
    request.out = Stream::terminal;
    return run(request);
  };
  const Result coloured = on_terminal("NO_COLOR=");
  EXPECT_EQ(coloured.exit_status, 0) << coloured.describe();
  EXPECT_EQ(coloured.out.rfind("TAP version 13\n1..2\n\033[32mok\033[0m "
                               "1 /bin/exec-tid-check 2 runs: 2 ok\n"
                               "\033[32mok\033[0m 2 /bin/exec-tid-check-x32 "
                               "# \033[33mSKIP\033[0m cannot run here\n",
                               0),
            0u)
      << coloured.describe();
  const Result plain = on_terminal("NO_COLOR=1");
  EXPECT_EQ(plain.exit_status, 0) << plain.describe();
  EXPECT_EQ(plain.out.find('\033'), std::string::npos) << plain.describe();
}

// The fake qemus, a first kernel whose guest is not ok, and a second whose
// guest is ok.
class SeveralKernelsFailingFast : public SeveralKernels {
protected:
  void SetUp() override {
    // The kernels are made only after the base is set up and the fake qemus are in place. The
    // first guest reports one point that is not ok and ends with status 1, so it is the one that
    // sets off --fail-fast.
    SeveralKernels::SetUp();
    settings = fake_qemus();
    first = kernel(
        "first", bzimage(),
        reporting("not ok 1 /bin/exec-tid-check 2 runs: 2 fail\\r\\n", 1));
    second = kernel("second", bzimage(), ok_guest);
  }

  const std::string ok_guest =
      reporting("ok 1 /bin/exec-tid-check 2 runs: 2 ok\\r\\n", 0);
  std::vector<std::string> settings;
  std::string first;
  std::string second;
};

// Of several kernels, none boots once one was not ok; those named after
// it are named in the bail-out, and the call is not ok.
TEST_F(SeveralKernelsFailingFast, NoGuestBootsAfterAKernelNotOk) {
  const std::string third = kernel("third", bzimage(), ok_guest);
  const Result result = run_kernel_tool(
      {"-j", "1", "--fail-fast", first, second, third}, settings);
  EXPECT_EQ(result.exit_status, 1) << result.describe();
  // A guest that boots leaves a file named after its kernel with .pid added, as the --bisect test
  // below expects of this same kernel; no file means that it did not boot.
  EXPECT_FALSE(std::filesystem::exists(scratch / "second.pid"));
  EXPECT_FALSE(std::filesystem::exists(scratch / "third.pid"));
  const std::string out = without_varying_numbers(result.out);
  // Compared from the plan to the end. The plan follows the points and counts just the first
  // kernel's one; 1 not ok and 2 not booted add up to the 3 kernels named. Without that plan find
  // gives npos and substr throws, which also fails the test.
  EXPECT_EQ(out.substr(out.find("1..1\n")),
            "1..1\n# 3 kernels: 0 ok, 1 not ok, 0 without a verdict, 2 not "
            "booted; {seconds} s\n"
            "Bail out! --fail-fast: a kernel was not ok; not booted: " +
                second + " " + third + "\n")
      << result.describe();
  EXPECT_NE(fake_qemu_arguments().find(" exec_tid_check.fail_fast=1 "),
            std::string::npos);
}

// Under --bisect each guest's runner stops at its first not ok point, for
// a bisection needs no more; every kernel named still boots, each with its
// verdict in the one report.
TEST_F(SeveralKernelsFailingFast, BisectStopsEachGuestNotTheKernels) {
  // No --fail-fast is given, yet the guest's command line must carry it. The second kernel still
  // boots after the first was not ok, so the plan has both points and the summary no count of
  // kernels not booted.
  const Result result =
      run_kernel_tool({"-j", "1", "--bisect", first, second}, settings);
  EXPECT_EQ(result.exit_status, 1) << result.describe();
  EXPECT_TRUE(std::filesystem::exists(scratch / "second.pid"));
  const std::string out = without_varying_numbers(result.out);
  EXPECT_EQ(out.substr(out.find("1..2\n")),
            "1..2\n# 2 kernels: 1 ok, 1 not ok, 0 without a verdict; "
            "{seconds} s\n")
      << result.describe();
  EXPECT_NE(fake_qemu_arguments().find(" exec_tid_check.fail_fast=1 "),
            std::string::npos);
}

// Each machine, then each context, scenario and build, one a line.
TEST_F(KernelConventions, ListSaysWhatCanBootHereAndWhyNot) {
  // The returned settings are not needed, because the call below makes its own PATH of the scratch
  // directory alone. With the usual PATH, an installed qemu-system-s390x would break the
  // expectation that it is missing.
  fake_qemu("exit 0\n");
  // Only the fake qemu-system-x86_64 on PATH.
  const Result result =
      run_kernel_tool({"--list"}, {"PATH=" + scratch.string()});
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(result.err, "");
  std::vector<std::string> kinds;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    const std::string kind = line.substr(0, line.find(' '));
    if (kinds.empty() || kinds.back() != kind) {
      kinds.push_back(kind);
    }
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"machine", "context", "scenario",
                                             "build"}))
      << result.out;
  EXPECT_EQ(result.out.rfind("machine x86_64: boots here: "
                             "qemu-system-x86_64, ",
                             0),
            0u)
      << result.out;
  EXPECT_NE(result.out.find("\nmachine s390x: cannot boot here: "
                            "qemu-system-s390x is not installed (Debian "
                            "package qemu-system-misc)\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("\ncontext ptrace: runs in each guest, where the "
                            "guest's kernel lets it\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("\nbuild exec-tid-check: installed: "),
            std::string::npos)
      << result.out;
}

// What bash completes for a command line whose last word is being typed.
std::vector<std::string> completed(const std::string &tool,
                                   const std::vector<std::string> &words) {
  const std::filesystem::path script =
      std::filesystem::path(setting("EXEC_TID_CHECK_SOURCE_DIR")) /
      "completion" / tool;
  // Does by hand what bash does on Tab: sets the words and the index of the one being typed, calls
  // the completion function and prints its answers. The tool is word 0, so for --context and
  // plain,p the index is 2, the number of words given. Each word is put in single quotes, so it
  // may not contain one; an empty word remains a word.
  std::string line = "source '" + script.string() + "'; COMP_WORDS=(" + tool;
  for (const std::string &word : words) {
    line += " '" + word + "'";
  }
  line += "); COMP_CWORD=" + std::to_string(words.size()) + "; " +
          (tool == "exec-tid-check-run" ? "_exec_tid_check_run"
                                        : "_exec_tid_check_kernel") +
          "; printf '%s\\n' \"${COMPREPLY[@]}\"";
  const Result result = run_command({"bash", "-c", line});
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  std::vector<std::string> found;
  std::istringstream lines(result.out);
  for (std::string word; std::getline(lines, word);) {
    // With no answers printf still prints its format once, and that empty line must not count as a
    // completion.
    if (!word.empty()) {
      found.push_back(word);
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The options --help lists, short forms too, sorted: "  -n, --runs N"
// and "      --timeout SECONDS" lines.
std::vector<std::string> help_options(const std::string &help) {
  std::vector<std::string> options;
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    // The long option starts at column 6 in both forms: after two blanks, the short option, a
    // comma and a blank, or after six blanks.
    size_t from = 6;
    // The size is tested first, which makes line[3] and the compare at 4 valid. A line for -n,
    // --runs N adds -n here and --runs below.
    if (line.size() > 6 && line.rfind("  -", 0) == 0 && line[3] != '-' &&
        line.compare(4, 2, ", ") == 0) {
      options.push_back(line.substr(2, 2));
    } else if (line.rfind("      --", 0) != 0) {
      continue;
    }
    // Where no blank follows the option, find gives npos and the huge length takes the rest of the
    // line.
    options.push_back(line.substr(from, line.find(' ', from) - from));
  }
  std::sort(options.begin(), options.end());
  return options;
}

// The completion the package installs offers every option --help lists,
// and the names that a list option takes, each after those before it and
// none of those again.
TEST(Completion, OffersEveryOptionOfTheHelpAndTheNamesOfAList) {
  for (const auto &[tool, variable] :
       {std::pair<std::string, const char *>{"exec-tid-check-run",
                                             "EXEC_TID_CHECK_RUNNER"},
        {"exec-tid-check-kernel", "EXEC_TID_CHECK_KERNEL_TOOL"}}) {
    const Result help = run_command({setting(variable), "--help"});
    ASSERT_EQ(help.exit_status, 0) << help.describe();
    // Equality works both ways: an option missing from the completion fails, and so does one that
    // the help does not list. Both lists are sorted by their helpers.
    EXPECT_EQ(completed(tool, {"-"}), help_options(help.out)) << tool;
    // The runner's contexts include the container engines'.
    std::vector<std::string> contexts{"plain,pid-namespace", "plain,ptrace"};
    if (tool == "exec-tid-check-run") {
      contexts = {"plain,pid-namespace", "plain,podman", "plain,podman:runc",
                  "plain,ptrace"};
    }
    // Each answer repeats what stands before the last comma, as an answer takes the place of the
    // whole word. The name plain also begins with p, but it is already in the list and so is not
    // offered again.
    EXPECT_EQ(completed(tool, {"--context", "plain,p"}), contexts) << tool;
    EXPECT_EQ(completed(tool, {"--scenario", "main-waits,r"}),
              std::vector<std::string>{"main-waits,racing-execs"})
        << tool;
    EXPECT_EQ(completed(tool, {"--scenario", "c"}),
              std::vector<std::string>{"creating-threads"})
        << tool;
    // The empty last word stands for the value of --runs, for which there is nothing to offer;
    // option names must not appear in its place.
    EXPECT_EQ(completed(tool, {"--runs", ""}), std::vector<std::string>{})
        << tool;
  }
  EXPECT_EQ(completed("exec-tid-check-kernel", {"--accel", ""}),
            (std::vector<std::string>{"kvm", "tcg"}));
}

} // namespace
} // namespace exec_tid_check_test
