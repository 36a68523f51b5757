// The guest's serial console, read line by line: the report between the
// runner's two marker lines passes on, and the last lines are kept for a
// guest that stops without one.
#pragma once

#include "clock.h"

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kernel {

enum class phase { booting, reporting, reported };

// How far the report that passed on has come, as TAP: so that one cut by
// an interrupt can still be closed with the points it lacks.
struct tap_progress {
  bool version_seen = false;
  std::optional<std::size_t> planned; // the "1..N" line's N
  std::size_t last_point = 0;         // the highest "ok N" / "not ok N"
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
  // Called before each write, with its descriptor, when set.
  std::function<void(int fd)> before_output;
};

class console {
public:
  // Lines of any length pass on whole; a kept line holds this much of its
  // line and says it was cut.
  static constexpr std::size_t line_bound = 1024;
  static constexpr std::size_t kept_lines = 20;

  explicit console(base::clock::time_point started,
                   console_streams streams = {})
      : started_(started), streams_(std::move(streams)) {}

  // Console bytes; the serial line ends each line with "\r\n".
  void take(std::string_view bytes);

  [[nodiscard]] phase state() const { return state_; }
  // A long line is passing on: its end is still to be written.
  [[nodiscard]] bool mid_line() const { return passing_ >= 0; }
  // How long after qemu's start the guest's runner began its report.
  [[nodiscard]] base::clock::duration begun() const { return begun_; }
  // The status text on the end marker, and its number if it is a whole one.
  [[nodiscard]] const std::string &status_text() const { return status_text_; }
  [[nodiscard]] std::optional<int> status() const { return status_; }

  // The last complete lines, and the line begun.
  [[nodiscard]] std::vector<std::string> last_lines() const;
  [[nodiscard]] std::optional<std::string> line_begun() const;

private:
  void take_byte(char byte);
  void end_line();
  void take_line();
  void start_passing(char byte);
  // The line as kept: cut at the bound, and marked if it was longer.
  [[nodiscard]] std::string kept_line() const;

  void pass_line();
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
  std::array<std::string, kept_lines> last_; // a ring of complete lines
  std::size_t line_count_ = 0;
};

} // namespace kernel
