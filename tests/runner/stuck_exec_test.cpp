// An exec from a thread stuck in de_thread(): what /proc shows of the
// process's threads decides it, and nothing else that looks like it.
#include "stuck_exec.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace exec_tid_check_test {
namespace {

std::string stat_line(pid_t tid, char state, int user, int system) {
  return std::to_string(tid) + " (exec-tid-check) " + state +
         " 1 0 0 0 -1 4194368 3 0 1 0 " + std::to_string(user) + " " +
         std::to_string(system) + " 0 0 20 0 2 0 14 86396928 374\n";
}

const std::string leader = stat_line(20, 'Z', 0, 3);
// As User-mode Linux shows it: the scheduler's frames first.
const std::string uml_stack = "[<0>] __switch_to+0x50/0x7f\n"
                              "[<0>] __schedule+0x3b7/0x404\n"
                              "[<0>] schedule+0xc8/0x115\n"
                              "[<0>] begin_new_exec+0x205/0xa44\n"
                              "[<0>] load_elf_binary+0x2dc/0xcf9\n";
// As x86-64 shows it: from the sleeping function on.
const std::string x86_stack = "[<0>] de_thread+0x1d3/0x2a0\n"
                              "[<0>] begin_new_exec+0x13d/0x180\n"
                              "[<0>] do_syscall_64+0x15a/0x340\n";

struct Case {
  const char *name;
  std::vector<runner::thread_look> threads;
  std::optional<runner::stuck_exec> found;
};

TEST(StuckExec, IsTheZombieLeaderAndOneThreadAsleepInDeThread) {
  const Case cases[] = {
      {"AsleepInTheInlinedDeThread",
       {{20, leader, "", ""}, {21, stat_line(21, 'D', 1, 2), "", uml_stack}},
       runner::stuck_exec{21, "D", "begin_new_exec", 3}},
      {"ThreadListedFirst",
       {{21, stat_line(21, 'D', 1, 2), "", uml_stack}, {20, leader, "", ""}},
       runner::stuck_exec{21, "D", "begin_new_exec", 3}},
      {"StackFromTheSleepingFunctionOn",
       {{20, leader, "", ""}, {21, stat_line(21, 'S', 4, 0), "", x86_stack}},
       runner::stuck_exec{21, "S", "de_thread", 4}},
      // Not root: no stack, and wchan says where.
      {"WchanWhereNoStack",
       {{20, leader, "0", ""}, {21, stat_line(21, 'D', 0, 0), "de_thread", ""}},
       runner::stuck_exec{21, "D", "de_thread", 0}},
      {"Runnable",
       {{20, leader, "", ""}, {21, stat_line(21, 'R', 1, 2), "", uml_stack}},
       std::nullopt},
      {"LeaderAlive",
       {{20, stat_line(20, 'S', 0, 3), "", ""},
        {21, stat_line(21, 'D', 1, 2), "", uml_stack}},
       std::nullopt},
      // Another thread not yet released: de_thread rightly waits for it.
      {"ThirdThreadLeft",
       {{20, leader, "", ""},
        {21, stat_line(21, 'D', 1, 2), "", uml_stack},
        {22, stat_line(22, 'Z', 0, 0), "", ""}},
       std::nullopt},
      {"NewImageAlone", {{20, stat_line(20, 'S', 0, 3), "", ""}}, std::nullopt},
      // A lock inside the exec is a wait of its own, not de_thread's.
      {"WaitingForALockInTheExec",
       {{20, leader, "", ""},
        {21, stat_line(21, 'D', 1, 2), "",
         "[<0>] __mutex_lock+0x1/0x2\n" + uml_stack}},
       std::nullopt},
      {"AsleepElsewhere",
       {{20, leader, "", ""},
        {21, stat_line(21, 'S', 1, 2), "hrtimer_nanosleep", ""}},
       std::nullopt},
      {"NeitherStackNorWchan",
       {{20, leader, "", ""}, {21, stat_line(21, 'D', 1, 2), "0", ""}},
       std::nullopt},
      {"LeaderNotListed",
       {{21, stat_line(21, 'D', 1, 2), "", uml_stack},
        {22, stat_line(22, 'Z', 0, 0), "", ""}},
       std::nullopt},
      {"StatCut",
       {{20, leader, "", ""},
        {21, "21 (exec-tid-check) D 1 0 0", "", uml_stack}},
       std::nullopt},
      {"StatWithoutItsName",
       {{20, leader, "", ""},
        {21, "21 exec-tid-check D 1 0 0 0 -1 4194368 3 0 1 0 1 2 0 0 20", "",
         uml_stack}},
       std::nullopt},
  };
  for (const Case &item : cases) {
    EXPECT_EQ(runner::stuck_exec_of(20, item.threads), item.found) << item.name;
  }
}

TEST(StuckExec, WordsNameTheThreadTheFunctionAndTheLeader) {
  EXPECT_EQ(runner::stuck_exec_words(20, {21, "D", "begin_new_exec", 3}),
            "the exec is stuck: thread 21 has slept in begin_new_exec for 2 s "
            "(state D), with no CPU time spent, while the leader 20 is a "
            "zombie and no other thread is left");
}

// A process that is not stuck so, looked at through /proc: this one.
TEST(StuckExec, LiveProcessIsNotStuck) {
  EXPECT_EQ(runner::look_for_stuck_exec(::getpid()), std::nullopt);
}

} // namespace
} // namespace exec_tid_check_test
