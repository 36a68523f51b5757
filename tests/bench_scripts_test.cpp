// The benchmark's scripts that read the tools' reports, over stand-ins for
// the tools that print a report of each shape.
#include "case_name.h"
#include "program.h"
#include "scratch_directory.h"
#include "tool_paths.h"

#include <gtest/gtest.h>

#include <string>

namespace exec_tid_check_test {
namespace {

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

} // namespace
} // namespace exec_tid_check_test
