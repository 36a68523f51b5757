// The program's own failure is error in every context the runner starts
// itself and under a wrapper, whatever the tracer or the supervisor saw:
// each failing row of the fault table, injected into the static build's
// fault twin.
#include "case_name.h"
#include "own_failure.h"
#include "program.h"
#include "runner_run.h"
#include "tool_paths.h"

#include <gtest/gtest.h>

namespace exec_tid_check_test {
namespace {

// Runs the runner as a child process on a build with an injected fault and compares its whole
// output with text built from the same table row. Each row drives both tests: one goes through
// four contexts in a single call, the other through a wrapper command. The row supplies the
// settings that go to the runner and the expected error text, so the two stay in step. Values that
// differ between runs become placeholders before the comparison.
class OwnFailure : public testing::TestWithParam<OwnFailureRow> {};

// Zero threads give " []" on the key's own line; two give the key followed by two "- {tid}" lines,
// with no space after the colon.
std::string threads_seen(int count) {
  std::string items;
  for (int thread = 0; thread < count; ++thread) {
    items += "\n      - {tid}";
  }
  return "    threads_created:" + (count == 0 ? " []" : items) + "\n";
}

// The tracer sees no exec after the run's start, the supervisor only the
// run's own: notes beside the program's report.
TEST_P(OwnFailure, IsErrorInEveryContextOfTheRunnersOwn) {
  const OwnFailureRow &row = GetParam();
  const std::string twin = fault_twin();
  if (twin.empty()) {
    GTEST_SKIP() << "no fault twin of the static build was built";
  }
  std::vector<std::string> settings = fault_settings(row);
  // One runner call covers all four contexts, so the tracer's settings reach the plain runs too.
  settings.insert(settings.end(), traced_settings.begin(),
                  traced_settings.end());
  const Result result =
      run_runner({"--runs", "2", "--jobs", "2", "--context",
                  "plain,ptrace,seccomp-notify,pid-namespace", twin},
                 settings);
  // One skipped context skips the whole test, because the expected text counts four points and 0
  // skipped.
  if (result.out.find(" # SKIP ") != std::string::npos) {
    GTEST_SKIP() << result.out;
  }
  EXPECT_EQ(result.exit_status, 1) << result.describe();
  // Two runs in each of four contexts make the 8 errors. Only the ptrace and seccomp-notify points
  // carry extra notes.
  EXPECT_EQ(
      with_tid_placeholders(with_pid_placeholders(result.out)),
      with_marker(
          "TAP version 13\n1..4\n" + error_pair(1, "plain", row) +
              error_pair(2, "ptrace", row,
                         "0 exec events after the run's own start, "
                         "not 1",
                         threads_seen(row.threads_made) +
                             "    exec_event_pids: []\n"
                             "    exec_event_messages: []\n") +
              error_pair(3, "seccomp-notify", row,
                         "1 exec notifications, not 2",
                         "    notified_threads:\n      - {pid}\n"
                         "    thread_groups:\n      - {pid}\n") +
              error_pair(4, "pid-namespace", row) +
              "# 1 program in 4 contexts (4 points), 0 skipped, 8 runs: 0 ok, "
              "0 fail, 8 error, 0 signal, 0 hung, 0 unexpected; {seconds} s\n",
          "{path}", twin))
      << result.describe();
  EXPECT_EQ(result.err, "");
}

TEST_P(OwnFailure, IsErrorUnderAWrapper) {
  const OwnFailureRow &row = GetParam();
  const std::string twin = fault_twin();
  if (twin.empty()) {
    GTEST_SKIP() << "no fault twin of the static build was built";
  }
  // The braces stay in the expected point name, which repeats the wrapper string as given.
  const std::string wrapper = stand_in("wrapper-waits") + " {}";
  const Result result =
      run_runner({"--runs", "2", "--jobs", "2", "--under", wrapper, twin},
                 fault_settings(row));
  EXPECT_EQ(result.exit_status, 1) << result.describe();
  EXPECT_EQ(
      with_pid_placeholders(result.out),
      with_marker(
          "TAP version 13\n1..1\n" + error_pair(1, "under " + wrapper, row) +
              "# 1 program in 1 context (1 point), 0 skipped, 2 runs: 0 ok, 0 "
              "fail, 2 error, 0 signal, 0 hung, 0 unexpected; {seconds} s\n",
          "{path}", twin))
      << result.describe();
  EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(Runner, OwnFailure,
                         testing::ValuesIn(own_failure_rows), CaseName());

} // namespace
} // namespace exec_tid_check_test
