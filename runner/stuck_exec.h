// An exec from a thread that sleeps in de_thread() with nothing left to
// wait for. De_thread waits for the process's other threads to be
// released and for the old leader to become a zombie; once /proc/PID/task
// lists only that zombie leader and the thread in the exec, a sound kernel
// has already woken the exec, which then runs or is runnable. The same
// sleep, in the same place, with no CPU time spent, over stuck_exec_bound
// is a wake-up the kernel lost: the run is hung then, not at its timeout.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>

namespace runner {

// One thread of a process, as /proc/PID/task/TID shows it.
struct thread_look {
  pid_t tid = 0;
  std::string stat;  // the stat line
  std::string wchan; // where it sleeps, by the kernel's symbol
  std::string stack; // its kernel stack; empty where it cannot be read
};

struct stuck_exec {
  pid_t thread = 0;                 // the thread in the exec
  std::string state;                // its state letter
  std::string wchan;                // the function it sleeps in
  unsigned long long cpu_ticks = 0; // its user and system time

  bool operator==(const stuck_exec &) const = default;
};

// How long the exec must stay so before the run is called hung, and how
// often a run that has not ended is looked at (from its first second on).
constexpr std::chrono::seconds stuck_exec_bound(2);
constexpr std::chrono::seconds stuck_look_interval(1);

// The exec of process pid that the threads show stuck, if they do: exactly
// two threads, pid a zombie and the other asleep in de_thread (or in
// begin_new_exec, where de_thread is inlined).
std::optional<stuck_exec> stuck_exec_of(pid_t pid,
                                        std::span<const thread_look> threads);

// The same, from /proc now; none when /proc cannot say.
std::optional<stuck_exec> look_for_stuck_exec(pid_t pid);

// The words for a run killed for it.
std::string stuck_exec_words(pid_t pid, const stuck_exec &stuck);

} // namespace runner
