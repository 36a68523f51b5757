// What a hung run's report takes from /proc/PID/status.
#include "process_status.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace exec_tid_check_test {
namespace {

// What a hung run's report takes from /proc/PID/status: the State value
// and the Threads count, blanks around them dropped, the first of each.
TEST(ProcessStatus, TakesTheStateAndTheThreadCountFromTheirLines) {
  struct Case {
    std::string text;
    std::string state;
    std::optional<long> threads;
  };
  const Case cases[] = {
      {"Name:\tx\nState:\tZ (zombie)\nTgid:\t7\nThreads:\t2\n", "Z (zombie)",
       2},
      {"State:\tS (sleeping)\nThreads:\t1", "S (sleeping)", 1},
      {"Threads:\t65\nState:  R (running) \t\n", "R (running)", 65},
      {"State:\tD (disk sleep)\nState:\tR (running)\nThreads:\t3\n"
       "Threads:\t4\n",
       "D (disk sleep)", 3},
      {"Threads:\tmany\nState:\n", "", std::nullopt},
      {"Threads:\t99999999999999999999999\n", "", std::nullopt},
      {"NotState:\tZ\n Threads:\t2\n", "", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const Case &item : cases) {
    const runner::process_status found = runner::process_status_of(item.text);
    EXPECT_EQ(found.state, item.state) << item.text;
    EXPECT_EQ(found.threads, item.threads) << item.text;
  }
}

} // namespace
} // namespace exec_tid_check_test
