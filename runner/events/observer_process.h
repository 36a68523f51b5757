// An observer as the runner runs it for one pair: started in a process
// group of its own, read while the runs go, waited for (its ready line,
// then its account of the last run) and stopped, every wait bounded.
#pragma once

#include "captured_text.h"
#include "events/observer_lines.h"
#include "settings.h"

#include "file_descriptor.h"
#include "process_group.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <poll.h>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace runner {

// How long the runner waits for an observer's ready line, for its account
// of the last run, and for each step of its stop (SIGINT, SIGTERM, then
// the rest of its output after SIGKILL).
constexpr std::chrono::seconds observer_ready_bound(20);
constexpr std::chrono::seconds observer_drain_bound(2);
constexpr std::chrono::seconds observer_stop_step(2);
// The bytes of an observer's output read in one pair at the most, and the
// events kept (a line of the fewest bytes is some 20 bytes, and some 200
// in memory): what comes after either is counted, not read.
constexpr std::size_t most_observer_bytes = std::size_t{64} << 20U;
constexpr std::size_t most_observer_events = std::size_t{1} << 20U;
// The unreadable lines quoted, and the bytes of each line quoted.
constexpr std::size_t quoted_unreadable_lines = 3;
constexpr std::size_t longest_quoted_line = 1024;

// Where an observer's life has come.
enum class observer_state {
  not_started, // the start failed: why in failure()
  starting,    // no ready line yet
  ready,
  never_ready, // no ready line within observer_ready_bound
  ended_before_ready,
  ended_while_running, // ended before the runner stopped it
  stopped,
};

struct unreadable_line {
  std::string text; // its first longest_quoted_line bytes
  std::string problem;
};

class observer_process {
public:
  // Starts the command with EXEC_TID_CHECK_OBSERVED=observed added to the
  // runner's environment; a start that fails is the state not_started.
  observer_process(observer_command command, const std::string &observed);

  [[nodiscard]] const observer_command &command() const { return command_; }
  [[nodiscard]] observer_state state() const { return state_; }
  [[nodiscard]] const std::string &failure() const { return failure_; }
  [[nodiscard]] observer_source source() const { return source_; }
  // The events after the ready line, in the order read.
  [[nodiscard]] const std::vector<observed_event> &events() const {
    return events_;
  }
  [[nodiscard]] std::size_t unreadable_count() const {
    return unreadable_count_;
  }
  [[nodiscard]] const std::vector<unreadable_line> &unreadable() const {
    return unreadable_;
  }
  // Bytes past most_observer_bytes or most_observer_events, not read as
  // lines.
  [[nodiscard]] std::size_t bytes_left_out() const { return left_out_; }
  // The first lines of its standard error, then of its standard output
  // before its ready line, as a refusal quotes them; empty: it wrote none.
  [[nodiscard]] std::string first_lines() const;
  // How it ended by itself, as " (exit status 1)"; empty where it did
  // not, or where the runner had to kill it.
  [[nodiscard]] std::string ending_words() const;

  // The descriptors to poll while the runs go, appended; after the poll,
  // the entries appended, in that order.
  void watch(std::vector<pollfd> &fds) const;
  void read_ready(std::span<const pollfd> ready);
  // A wait status that the run loop reaped; false: not this observer's.
  bool note_reaped(pid_t pid, int wait_status);
  // The observer's end seen: its output closed, or its leader ended.
  [[nodiscard]] bool ended() const;
  // Once the runs are done: from running to ended_while_running where it
  // has ended by itself.
  void note_end_of_runs();
  // After the wait for the ready line: one still without it is
  // ended_before_ready or never_ready, and stopped.
  void settle_start();
  // An event after its ready line past end_ns, or naming the marker.
  [[nodiscard]] bool reported_after(std::uint64_t end_ns, pid_t marker);
  // SIGINT to its group, up to observer_stop_step to end; SIGTERM, the
  // step again; SIGKILL; then the rest of its output, for a step at the
  // most.
  void stop();

private:
  void take(std::string_view bytes);
  void take_line(std::string_view line);
  // Reads both outputs once, as much as they hold.
  void read_outputs();

  observer_command command_;
  std::optional<base::process_group> group_;
  base::file_descriptor out_;
  base::file_descriptor err_;
  observer_state state_ = observer_state::not_started;
  std::string failure_;
  observer_source source_ = observer_source::tracepoint;
  observer_line_cutter cutter_;
  captured_text err_text_;
  std::string before_ready_; // its first bytes on stdout before ready
  std::vector<observed_event> events_;
  std::size_t unreadable_count_ = 0;
  std::vector<unreadable_line> unreadable_;
  std::size_t bytes_read_ = 0;
  std::size_t left_out_ = 0;
  std::optional<int> wait_status_; // of its leader, once it ended by itself
  std::size_t looked_at_ = 0;      // the events reported_after has looked at
};

// Waits for each observer's ready line, all at once, up to
// observer_ready_bound; those without one are never_ready or
// ended_before_ready.
void wait_until_ready(std::span<observer_process> observers);

// Reads every observer until each has told of an event past end_ns, or
// of the marker's process, or has ended, for observer_drain_bound at the
// most.
void drain_observers(std::span<observer_process> observers,
                     std::uint64_t end_ns, pid_t marker);

} // namespace runner
