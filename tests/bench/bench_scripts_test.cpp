// The benchmark's scripts that read the tools' reports, over stand-ins for
// the tools that print a report of each shape.
#include "case_name.h"
#include "program.h"
#include "scratch_directory.h"
#include "tool_paths.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace exec_tid_check_test {
namespace {

using namespace std::string_literals;

struct ReportCase {
  std::string name;
  std::string totals; // the guest report's last line before qemu's
};

std::ostream &operator<<(std::ostream &stream, const ReportCase &item) {
  return stream << item.name;
}

class KernelCheckTimes : public ScratchDirectory,
                         public testing::WithParamInterface<ReportCase> {};

// Each guest's report gives a row, whether it counts one program, several,
// or in contexts and scenarios; then the one call's line.
TEST_P(KernelCheckTimes, EveryReportGivesItsRow) {
  const std::string tool = write_file(
      "tool",
      "#!/bin/sh\n"
      "printf 'TAP version 13\\n# kernel 6.1.0-59-arm64 #1 SMP aarch64\\n'\n"
      "printf '%s\\n' '" +
          GetParam().totals +
          "'\n"
          "printf '# qemu-system-aarch64 (tcg): the guest'\"'\"'s runner "
          "started 1.64 s after qemu, whose guest ended at 2.26 s\\n'\n",
      0755);
  const Result result = run_command(
      {setting("EXEC_TID_CHECK_SOURCE_DIR") + "/bench/kernel-check-times", tool,
       "one.vmlinuz", "two.vmlinuz"});
  ASSERT_EQ(result.exit_status, 0) << result.describe();
  const std::string out = without_varying_numbers(result.out);
  const std::string row = "| 6.1.0-59-arm64 | qemu-system-aarch64 | {seconds} "
                          "s | {seconds} s | {seconds} s |\n";
  EXPECT_EQ(out.substr(0, out.find("\n\n") + 2),
            "| kernel | machine | start to the runner | runs | whole check |\n"
            "| --- | --- | --- | --- | --- |\n" +
                row + row + "\n")
      << result.describe();
  EXPECT_EQ(out.substr(out.find("\n\n") + 2, 44),
            "2 single calls: {seconds} s in all; one call")
      << result.describe();
}

const ReportCase report_cases[] = {
    {"OneProgram", "# 1 program (0 skipped), 100 runs: 100 ok, 0 fail, 0 "
                   "error, 0 signal, 0 hung, 0 unexpected; 0.58 s"},
    {"SeveralPrograms", "# 5 programs (0 skipped), 500 runs: 500 ok, 0 fail, "
                        "0 error, 0 signal, 0 hung, 0 unexpected; 4.80 s"},
    {"PairsOfProgramAndContext",
     "# 1 program in 4 contexts (4 points), 0 skipped, 400 runs: 400 ok, 0 "
     "fail, 0 error, 0 signal, 0 hung, 0 unexpected; 1.20 s"},
};
INSTANTIATE_TEST_SUITE_P(Bench, KernelCheckTimes,
                         testing::ValuesIn(report_cases), CaseName());

// A report without the totals' line is no row: the script says which
// kernel and what the tool printed, and fails.
class BenchScript : public ScratchDirectory {};

TEST_F(BenchScript, KernelCheckTimesRefusesAReportWithoutTotals) {
  const std::string tool =
      write_file("tool", "#!/bin/sh\nprintf '# kernel 6.1.0\\n'\n", 0755);
  const Result result = run_command(
      {setting("EXEC_TID_CHECK_SOURCE_DIR") + "/bench/kernel-check-times", tool,
       "one.vmlinuz"});
  EXPECT_EQ(result.exit_status, 1) << result.describe();
  EXPECT_EQ(result.err, "one.vmlinuz: status 0\n# kernel 6.1.0\n\n")
      << result.describe();
}

// bench/mutant-times over a stand-in for the kernel tool that notes its
// arguments and reports by the kernel's name: every point ok, a panic, a
// lost run, or no verdict.
class MutantTimes : public ScratchDirectory {
protected:
  std::string tool() {
    return write_file(
        "tool",
        "#!/bin/sh\n"
        "for kernel; do :; done\n"
        "printf '%s\\n' \"$*\" >> '" +
            (scratch / "calls").string() +
            "'\n"
            "case $kernel in\n"
            "*panic) printf 'TAP version 13\\n1..2\\nnot ok 1 %s: the kernel "
            "panicked while this point ran\\n  ---\\n  kernel:\\n    - \"[    "
            "0.160000] Kernel panic - not syncing: Kernel mode fault\"\\n  "
            "...\\nnot ok 2 %s: not reached\\n' \"$kernel\" \"$kernel\"; exit "
            "1 "
            ";;\n"
            "*lost) printf 'TAP version 13\\n1..1\\nnot ok 1 "
            "/bin/exec-tid-check "
            "1 runs: 1 unexpected\\n  ---\\n  first_unexpected:\\n    pid: "
            "20\\n"
            "    why: \"the kernel lost the process\"\\n  ...\\n'; exit 1 ;;\n"
            "*silent) printf 'TAP version 13\\n1..3\\n'; printf 'console: x\\n"
            "exec-tid-check-kernel: the guest was alive at the --timeout\\n"
            "exec-tid-check-kernel: the last line:\\n  x\\n' >&2; exit 125 "
            ";;\n"
            "*) printf 'TAP version 13\\n1..1\\nok 1 /bin/exec-tid-check 200 "
            "runs: 200 ok\\n' ;;\n"
            "esac\n",
        0755);
  }
  std::string script() const {
    return setting("EXEC_TID_CHECK_SOURCE_DIR") + "/bench/mutant-times";
  }
};

constexpr char mutant_rows[] =
    "| good | 0 | every point ok | {seconds} s |\n"
    "| panic | 1 | the kernel panicked while this point ran; \"[    "
    "0.160000] Kernel panic - not syncing: Kernel mode fault\" | {seconds} s "
    "|\n"
    "| lost | 1 | /bin/exec-tid-check 1 runs: 1 unexpected; \"the kernel lost "
    "the process\" | {seconds} s |\n"
    "| silent | 125 | exec-tid-check-kernel: the guest was alive at the "
    "--timeout | {seconds} s |\n";

// Each kernel alone, with the bisect script's call unless other options
// follow --: its status, the words that name what was found, its time.
TEST_F(MutantTimes, GivesEachKernelsStatusWordsAndTime) {
  const std::vector<std::string> kernels{"good=/k/good", "panic=/k/panic",
                                         "lost=/k/lost", "silent=/k/silent"};
  std::vector<std::string> command{script(), tool()};
  command.insert(command.end(), kernels.begin(), kernels.end());
  const Result result = run_command(command);
  ASSERT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(without_varying_numbers(result.out),
            "`--bisect --runs 200`, each kernel alone:\n\n"
            "| kernel | status | first words | to the verdict |\n"
            "| --- | --- | --- | --- |\n"s +
                mutant_rows)
      << result.describe();
  EXPECT_EQ(read_file(scratch / "calls"),
            "--bisect --runs 200 /k/good\n--bisect --runs 200 /k/panic\n"
            "--bisect --runs 200 /k/lost\n--bisect --runs 200 /k/silent\n");

  command.insert(command.end(), {"--", "--runs", "20", "--scenario", "all"});
  const Result scenarios = run_command(command);
  ASSERT_EQ(scenarios.exit_status, 0) << scenarios.describe();
  EXPECT_EQ(scenarios.out.substr(0, scenarios.out.find('\n')),
            "`--runs 20 --scenario all`, each kernel alone:")
      << scenarios.describe();
  EXPECT_NE(read_file(scratch / "calls")
                .find("\n--runs 20 --scenario all /k/silent\n"),
            std::string::npos);
}

// With --before, the old tool checks each kernel just before the new one:
// both side by side, and the ratio of their times.
TEST_F(MutantTimes, PutsTheToolBeforeBesideTheToolNow) {
  const std::string stand_in = tool();
  const Result result = run_command({script(), "--before", stand_in, stand_in,
                                     "good=/k/good", "lost=/k/lost"});
  ASSERT_EQ(result.exit_status, 0) << result.describe();
  std::string out = without_varying_numbers(result.out);
  // The ratio of two stand-in calls' times says nothing: only its form,
  // in each row's last cell.
  std::string rows;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const size_t bar = line.rfind(" | ");
    const size_t cell = bar + 3;
    if (bar != std::string::npos &&
        line.ends_with(" s | " + line.substr(cell))) {
      const std::string ratio = line.substr(cell, line.size() - cell - 2);
      // Two decimals.
      EXPECT_TRUE(ratio.size() >= 4 && ratio[ratio.size() - 3] == '.') << line;
      EXPECT_EQ(ratio.find_first_not_of("0123456789."), std::string::npos)
          << line;
      line = line.substr(0, cell) + "{ratio} |";
    }
    rows += line + "\n";
  }
  out = rows;
  EXPECT_EQ(out, "`--bisect --runs 200`, each kernel alone:\n\n"
                 "| kernel | before: status | first words | to the verdict | "
                 "now: status | first words | to the verdict | now/before |\n"
                 "| --- | --- | --- | --- | --- | --- | --- | --- |\n"
                 "| good | 0 | every point ok | {seconds} s | 0 | every point "
                 "ok | {seconds} s | {ratio} |\n"
                 "| lost | 1 | /bin/exec-tid-check 1 runs: 1 unexpected; \"the "
                 "kernel lost the process\" | {seconds} s | 1 | "
                 "/bin/exec-tid-check 1 runs: 1 unexpected; \"the kernel lost "
                 "the process\" | {seconds} s | {ratio} |\n")
      << result.describe();
}

TEST_F(MutantTimes, RefusesAKernelWithoutAName) {
  const Result result = run_command({script(), tool(), "/k/good"});
  EXPECT_EQ(result.exit_status, 1) << result.describe();
  EXPECT_EQ(result.err, "usage: mutant-times [--before OLD_TOOL] TOOL "
                        "NAME=KERNEL... [-- OPTION...]\n")
      << result.describe();
  EXPECT_EQ(result.out, "");
}

} // namespace
} // namespace exec_tid_check_test
