// What /proc says of a process, in the texts of its status and stat files.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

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

// Fields 3 (the state) to last of a /proc/PID/stat line, as the kernel
// writes them: after the name's last closing parenthesis (the name may
// hold blanks and parentheses of its own), each after one blank, up to the
// next blank or line feed. Views into the line's text.
struct stat_fields {
  std::vector<std::string_view> values; // field 3 first

  // The field of that number, from 3 to last.
  [[nodiscard]] std::string_view field(std::size_t number) const;
  // Field 3 where it is one letter, else 0.
  [[nodiscard]] char state() const;
};
// The fields of a stat line's text up to last; none when it does not hold
// them so. Bounded by the text, whatever it holds.
std::optional<stat_fields> stat_fields_of(std::string_view text,
                                          std::size_t last);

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
