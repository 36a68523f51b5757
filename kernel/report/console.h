// The guest's serial console, read line by line: the report between the
// runner's two marker lines passes on, and the last lines are kept for a
// guest that stops without one. Once the report has begun, the console
// also keeps what tells whether the guest is alive (the runner's heartbeat
// and its report lines) and what the kernel printed of its own faults.
#pragma once

#include "clock.h"
#include "guest_protocol.h"
#include "report/guest_events.h"
#include "terminal_text.h"

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kernel {

enum class phase { booting, reporting, reported };

// The worst the kernel printed of itself, in order: a WARNING is only a
// comment; an oops or BUG makes the kernel not ok; a panic ends the guest.
enum class kernel_fault { none, warning, oops, panic };

// How far the report that passed on has come, as TAP: so that one cut by
// an interrupt can still be closed with the points it lacks.
struct tap_progress {
  bool version_seen = false;
  std::optional<std::size_t> planned; // the "1..N" line's N
  std::size_t last_point = 0;         // the highest "ok N" / "not ok N"
  bool not_ok_seen = false;           // a "not ok N" line passed on
  bool mid_line = false;              // a long line is passing on
};

// Where a console's report and the kernel messages inside it go.
struct console_streams {
  int report = 1;   // standard output
  int messages = 2; // standard error
  std::string message_prefix = "console: ";
  // A comment line that ends the report's header: after the "TAP version"
  // line and the comments that follow it.
  std::string header_note;
  // Where the report's progress is kept, when the caller watches it.
  tap_progress *progress = nullptr;
  // The most bytes the report may pass on; 0: no bound. Past it the
  // console takes nothing more.
  std::size_t report_limit = 0;
  // Called before each write, with its descriptor, when set.
  std::function<void(int fd)> before_output;
  // Where the guest runner's event log goes, line by line, when the tool
  // writes one. Its lines never pass on with the report.
  std::shared_ptr<guest_events> events;
};

// What the console saw of the kernel's faults after the report began.
struct fault_record {
  kernel_fault worst = kernel_fault::none;
  // From the first oops, BUG or panic on: the kernel's lines, as kept.
  std::vector<std::string> lines;
  bool panic_over = false; // the panic's "---[ end Kernel panic" came
};

// A YAML double-quoted scalar: every byte shows as it was.
std::string yaml_quoted(std::string_view text);
// "  KEY:" and a line "    - LINE" for each, as the runner writes its
// blocks; "  KEY: []" for none.
std::string yaml_sequence(std::string_view key,
                          const std::vector<std::string> &lines);

class console {
public:
  // Lines of any length pass on whole; a kept line holds this much of its
  // line and says it was cut. An event log's line is held whole up to its
  // bound (its marker, room for its two numbers, its JSON), and never kept.
  static constexpr std::size_t line_bound = 1024;
  static constexpr std::size_t event_numbers_room = 48;
  static constexpr std::size_t event_line_bound = protocol::event_line.size() +
                                                  event_numbers_room +
                                                  protocol::event_json_bound;
  static constexpr std::size_t kept_lines = 20;

  explicit console(base::clock::time_point started,
                   console_streams streams = {})
      : started_(started), streams_(std::move(streams)) {}

  // Console bytes; the serial line ends each line with "\r\n".
  void take(std::string_view bytes);

  [[nodiscard]] phase state() const { return state_; }
  // The report reached its limit: what came after is lost.
  [[nodiscard]] bool overflowed() const { return overflowed_; }
  // A long line is passing on: its end is still to be written.
  [[nodiscard]] bool mid_line() const { return passing_ >= 0; }
  // How long after qemu's start the guest's runner began its report.
  [[nodiscard]] base::clock::duration begun() const { return begun_; }
  // The status text on the end marker, and its number if it is a whole one.
  [[nodiscard]] const std::string &status_text() const { return status_text_; }
  [[nodiscard]] std::optional<int> status() const { return status_; }
  [[nodiscard]] const tap_progress &progress() const { return progress_; }

  // The last sign of life since the report began (its start, a heartbeat
  // or a report line), and when the point that runs now began.
  [[nodiscard]] base::clock::time_point last_life() const { return last_life_; }
  [[nodiscard]] base::clock::time_point point_started() const {
    return point_started_;
  }
  [[nodiscard]] const fault_record &faults() const { return faults_; }
  // Why the report is malformed, once it is; the console then takes no
  // more.
  [[nodiscard]] const std::string &malformed() const { return malformed_; }
  // The last complete lines since the report began.
  [[nodiscard]] std::vector<std::string> report_lines() const;
  // Writes what is still due for the last point: the YAML of the kernel's
  // faults while it ran. For a guest that ended.
  void close();

  // The last complete lines, and the line begun.
  [[nodiscard]] std::vector<std::string> last_lines() const;
  [[nodiscard]] std::optional<std::string> line_begun() const;

private:
  void take_byte(char byte);
  void end_line();
  void take_line();
  // A line of the guest runner's event log, or its end: to streams_.events.
  [[nodiscard]] bool take_event_line();
  void take_frame();
  [[nodiscard]] bool is_frame_tail() const;
  void start_passing(char byte);
  // The line as kept: cut at the bound, and marked if it was longer.
  [[nodiscard]] std::string kept_line() const;

  void pass_line();
  void take_report_end();
  void take_kernel_line();
  // The point line as it passes on, and what goes before it.
  std::string point_text(std::string_view line);
  // The YAML block due after a point: its own start, or the runner's.
  std::string due_yaml(std::string_view next_line);
  void note_progress(std::string_view line);
  // Guest bytes pass on only as a terminal may show them (terminal_text).
  // Sent to the report, they count towards its limit.
  void write_to(int fd, std::string_view text);
  // A closed or full stream loses the text, never the guest's verdict.
  void put(int fd, std::string_view text) const;

  base::clock::time_point started_;
  console_streams streams_;
  bool version_seen_ = false;
  bool note_due_ = false;
  base::clock::duration begun_{};
  phase state_ = phase::booting;
  std::string status_text_;
  std::optional<int> status_;

  std::string line_;       // the line begun, up to line_bound bytes
  std::size_t length_ = 0; // its whole length so far
  int passing_ = -1;       // where a long report line goes as it comes
  base::terminal_text passing_text_; // the long line, as it is shown
  std::size_t report_bytes_ = 0;
  bool overflowed_ = false;
  std::array<std::string, kept_lines> last_; // a ring of complete lines
  std::size_t line_count_ = 0;
  std::size_t begin_line_ = 0; // the ring's count when the report began

  tap_progress progress_;
  base::clock::time_point last_life_{};
  base::clock::time_point point_started_{};
  fault_record faults_;
  bool collecting_ = false; // the kernel's lines go to faults_.lines
  // The kernel's faults while the current point runs: the worst, and its
  // lines from the first fault on.
  kernel_fault point_worst_ = kernel_fault::none;
  std::vector<std::string> point_faults_;
  std::string yaml_due_; // the fields for the point that just passed on
  std::string malformed_;
  bool frame_tail_ = false; // a damaged line of the log may go on after it
};

} // namespace kernel
