#include "stuck_exec.h"

#include "io.h"
#include "lost_process.h"
#include "numbers.h"
#include "process_status.h"
#include "result.h"

#include <algorithm>
#include <array>
#include <vector>

namespace runner {
namespace {

// Where a thread that waits in de_thread sleeps: de_thread itself, or the
// one caller it is inlined into.
constexpr std::array exec_waits{std::string_view("de_thread"),
                                std::string_view("begin_new_exec")};

// Field 3 (the state) and fields 14 and 15 (user and system time) of a
// stat line.
struct thread_stat {
  char state = 0;
  unsigned long long cpu_ticks = 0;
};
constexpr std::size_t user_time_field = 14;
constexpr std::size_t system_time_field = 15;

std::optional<thread_stat> thread_stat_of(std::string_view line) {
  const std::optional<stat_fields> fields =
      stat_fields_of(line, system_time_field);
  if (!fields) {
    return std::nullopt;
  }
  const auto user =
      base::parse_number<unsigned long long>(fields->field(user_time_field));
  const auto system =
      base::parse_number<unsigned long long>(fields->field(system_time_field));
  if (fields->state() == 0 || !user || !system) {
    return std::nullopt;
  }
  return thread_stat{fields->state(), *user + *system};
}

// The first frame of a stack (/proc/TID/stack: "[<0>] NAME+0x1/0x2" a
// line) that is not the scheduler's own: where the thread went to sleep.
std::string_view first_own_frame(std::string_view stack) {
  constexpr std::array scheduler{std::string_view("__switch_to"),
                                 std::string_view("__schedule"),
                                 std::string_view("schedule")};
  while (!stack.empty()) {
    const std::size_t end = std::min(stack.find('\n'), stack.size());
    std::string_view line = stack.substr(0, end);
    stack.remove_prefix(std::min(end + 1, stack.size()));
    const std::size_t name = line.find("] ");
    if (name == std::string_view::npos) {
      continue;
    }
    line.remove_prefix(name + 2);
    line = line.substr(0, line.find('+'));
    if (std::find(scheduler.begin(), scheduler.end(), line) ==
        scheduler.end()) {
      return line;
    }
  }
  return {};
}

} // namespace

std::optional<stuck_exec> stuck_exec_of(pid_t pid,
                                        std::span<const thread_look> threads) {
  if (threads.size() != 2) {
    return std::nullopt;
  }
  const auto leader =
      std::find_if(threads.begin(), threads.end(),
                   [pid](const thread_look &look) { return look.tid == pid; });
  if (leader == threads.end()) {
    return std::nullopt;
  }
  const thread_look &other = threads[leader == threads.begin() ? 1 : 0];
  const std::optional<thread_stat> led = thread_stat_of(leader->stat);
  const std::optional<thread_stat> waits = thread_stat_of(other.stat);
  // The stack says where the thread sleeps, past the scheduler; only root
  // may read it, and wchan says the same where the kernel gives it.
  std::string_view where = first_own_frame(other.stack);
  if (where.empty()) {
    where = other.wchan;
  }
  if (!led || !waits || led->state != 'Z' ||
      (waits->state != 'D' && waits->state != 'S') ||
      std::find(exec_waits.begin(), exec_waits.end(), where) ==
          exec_waits.end()) {
    return std::nullopt;
  }
  return stuck_exec{other.tid, std::string(1, waits->state), std::string(where),
                    waits->cpu_ticks};
}

std::optional<stuck_exec> look_for_stuck_exec(pid_t pid) {
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  const base::result<std::vector<pid_t>> listed = numbered_entries(task);
  // Anything but two threads is no stuck exec: nothing more to read.
  if (!listed || listed->size() != 2) {
    return std::nullopt;
  }
  std::vector<thread_look> threads;
  for (const pid_t tid : *listed) {
    const std::string dir = task + "/" + std::to_string(tid);
    base::result<std::string> stat = base::read_file(dir + "/stat");
    if (!stat) {
      return std::nullopt;
    }
    base::result<std::string> wchan = base::read_file(dir + "/wchan");
    base::result<std::string> stack = base::read_file(dir + "/stack");
    threads.push_back({tid, std::move(*stat),
                       wchan ? std::move(*wchan) : std::string(),
                       stack ? std::move(*stack) : std::string()});
  }
  return stuck_exec_of(pid, threads);
}

std::string stuck_exec_words(pid_t pid, const stuck_exec &stuck) {
  return "the exec is stuck: thread " + std::to_string(stuck.thread) +
         " has slept in " + stuck.wchan + " for " +
         std::to_string(stuck_exec_bound.count()) + " s (state " + stuck.state +
         "), with no CPU time spent, while the leader " + std::to_string(pid) +
         " is a zombie and no other thread is left";
}

} // namespace runner
