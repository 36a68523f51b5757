// What /proc says of a process, in the texts of its status and stat files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace runner {

// What /proc/PID/status said of a process: its State field's text and its
// Threads count, each empty when the text held none.
struct process_status {
  std::string state;
  std::optional<long> threads;
};
// The fields of a status file's text; bounded by the text, whatever it
// holds.
process_status process_status_of(std::string_view text);

// What /proc/PID/stat says of a process that an exec must keep: its
// parent, process group and session (fields 4 to 6) and its start time
// (field 22, in clock ticks since boot), and its state (field 3).
struct process_identity {
  char state = 0;
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  unsigned long long start_time = 0;

  bool operator==(const process_identity &) const = default;
};
// The fields of a stat line's text; none when it does not hold them all.
// Bounded by the text, whatever it holds.
std::optional<process_identity> process_identity_of(std::string_view text);

} // namespace runner
