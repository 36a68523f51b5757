// What a guest's runner takes from its kernel command line, the
// exec_tid_check.* words: the settings it chose, or its refusal.
#include "guest.h"
#include "settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace exec_tid_check_test {
namespace {

// A guest takes its scenarios from one word of the kernel's command line,
// as the runner takes --scenario; a word it refuses is named.
TEST(GuestCommandLine, ScenarioWordSetsTheScenarios) {
  struct Case {
    std::string line;
    bool taken;
    std::vector<std::string> scenarios;
    std::string refusal;
  };
  const std::vector<std::string> all{"main-waits", "leader-exited",
                                     "many-threads", "racing-execs",
                                     "creating-threads"};
  const Case cases[] = {
      {"quiet exec_tid_check.scenario=all panic=-1", true, all, ""},
      {"exec_tid_check.scenario=racing-execs,main-waits",
       true,
       {"racing-execs", "main-waits"},
       ""},
      {"exec_tid_check.scenario=leader-gone",
       false,
       {},
       "unknown scenario leader-gone (known: main-waits, leader-exited, "
       "many-threads, racing-execs, creating-threads, or all) in "
       "exec_tid_check.scenario=leader-gone"},
      {"exec_tid_check.runs=5", true, {}, ""},
  };
  for (const Case &item : cases) {
    runner::settings chosen;
    std::string refusal;
    const bool taken =
        runner::parse_kernel_command_line(item.line, chosen, refusal);
    EXPECT_EQ(refusal, item.refusal) << item.line;
    EXPECT_EQ(taken, item.taken) << item.line;
    EXPECT_EQ(chosen.scenarios, item.scenarios) << item.line;
  }
}

// A guest's runner takes both from its kernel command line.
TEST(GuestCommandLine, FilterAndFailFastAreTaken) {
  runner::settings chosen;
  std::string refusal;
  EXPECT_TRUE(runner::parse_kernel_command_line(
      "quiet exec_tid_check.filter=*(ptrace) exec_tid_check.fail_fast=1",
      chosen, refusal))
      << refusal;
  EXPECT_EQ(chosen.filter, "*(ptrace)");
  EXPECT_TRUE(chosen.fail_fast);
  runner::settings other;
  EXPECT_FALSE(runner::parse_kernel_command_line("exec_tid_check.fail_fast=yes",
                                                 other, refusal));
  EXPECT_EQ(refusal,
            "fail_fast is 1 or absent, not: exec_tid_check.fail_fast=yes");
  EXPECT_FALSE(other.fail_fast);
}

// In a guest a timeout past the clock is refused as any other setting.
TEST(GuestCommandLine, TimeoutPastWhatTheClockHoldsIsRefused) {
  struct Case {
    const char *line;
    bool taken;
    long timeout;
    const char *refusal;
  };
  for (const Case &item :
       {Case{"quiet exec_tid_check.timeout=4611686018 panic=-1", true,
             4611686018, ""},
        Case{"exec_tid_check.timeout=9223372037", false, 30,
             "more seconds than the clock holds (at most 4611686018): "
             "exec_tid_check.timeout=9223372037"},
        Case{"exec_tid_check.timeout=0", false, 30,
             "not a positive integer: exec_tid_check.timeout=0"}}) {
    runner::settings chosen;
    std::string refusal;
    const bool taken =
        runner::parse_kernel_command_line(item.line, chosen, refusal);
    EXPECT_EQ(refusal, item.refusal) << item.line;
    EXPECT_EQ(taken, item.taken) << item.line;
    EXPECT_EQ(chosen.timeout_seconds, item.timeout) << item.line;
  }
}

} // namespace
} // namespace exec_tid_check_test
