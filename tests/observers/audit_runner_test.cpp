// The audit observer under the runner's --observer, in every scenario: audit
// names the process of the exec from a thread (its pid is P), no record
// names the thread, and the losing thread of racing-execs adds an
// exec_failed (EINTR) of P beside P's exec: every run is ok, none phantom.
// Audit is left as it was.
#include "audit_state.h"
#include "runner_run.h"
#include "tool_paths.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

namespace {

using exec_tid_check_test::audit_state;
using exec_tid_check_test::program_path;
using exec_tid_check_test::read_state;
using exec_tid_check_test::Result;
using exec_tid_check_test::setting;
using exec_tid_check_test::unusable_audit;

// What the runner's point of the observer says of five ok runs.
std::string observer_point(int number, const std::string &scenario) {
  return "ok " + std::to_string(number) + " " + program_path() +
         " (events, scenario " + scenario + ") 5 runs: 5 ok\n" + "ok " +
         std::to_string(number + 1) + " - observer audit: " + program_path() +
         " (events, scenario " + scenario +
         "): 5 ok\n"
         "  ---\n"
         "  source: tracepoint\n"
         "  marker_pid: {pid}\n"
         "  counts:\n"
         "    lost: 0\n"
         "    missed: 0\n"
         "    misattributed: 0\n"
         "    phantom: 0\n"
         "    ghost: 0\n"
         "    double_exit: 0\n"
         "    stale: 0\n"
         "    ok: 5\n"
         "  ...\n";
}

TEST(AuditObserverUnderTheRunner, EveryScenarioComesOutOk) {
  base::result<audit_state> before = read_state();
  if (const std::string why = unusable_audit(before); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const Result report = exec_tid_check_test::run_runner(
      {"--context", "events", "--observer",
       setting("EXEC_TID_CHECK_AUDIT_OBSERVER"), "--scenario", "all", "--runs",
       "5", program_path()});
  std::string expected = "TAP version 13\n1..10\n";
  int number = 1;
  for (const char *scenario : {"main-waits", "leader-exited", "many-threads",
                               "racing-execs", "creating-threads"}) {
    expected += observer_point(number, scenario);
    number += 2;
  }
  expected += "# 1 program in 1 context and 5 scenarios (5 points), 0 "
              "skipped, 25 runs: 25 ok, 0 fail, 0 error, 0 signal, 0 hung, 0 "
              "unexpected; {seconds} s\n";
  EXPECT_EQ(exec_tid_check_test::without_varying_numbers(report.out), expected)
      << report.describe();
  EXPECT_EQ(report.exit_status, 0) << report.describe();
  base::result<audit_state> after = read_state();
  ASSERT_TRUE(after) << after.failure().describe();
  EXPECT_EQ(*after, *before)
      << "before: " << before->describe() << "\nafter:  " << after->describe();
}

} // namespace
