// The guest's serial console, read line by line: the report between the
// runner's two marker lines passes on, and the last lines are kept for a
// guest that stops without one.
#pragma once

#include "clock.h"

#include <array>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace kernel {

enum class phase { booting, reporting, reported };

class console {
public:
  // Lines of any length pass on whole; a kept line holds this much of its
  // line and says it was cut.
  static constexpr std::size_t line_bound = 1024;
  static constexpr std::size_t kept_lines = 20;

  explicit console(base::clock::time_point started) : started_(started) {}

  // Console bytes; the serial line ends each line with "\r\n".
  void take(std::string_view bytes);

  [[nodiscard]] phase state() const { return state_; }
  // How long after qemu's start the guest's runner began its report.
  [[nodiscard]] base::clock::duration begun() const { return begun_; }
  // The status text on the end marker, and its number if it is a whole one.
  [[nodiscard]] const std::string &status_text() const { return status_text_; }
  [[nodiscard]] std::optional<int> status() const { return status_; }

  // The last complete lines, then the line begun, on standard error.
  void print_last_lines() const;

private:
  void take_byte(char byte);
  void end_line();
  void take_line();
  void start_passing(char byte);
  // The line as kept: cut at the bound, and marked if it was longer.
  [[nodiscard]] std::string kept_line() const;

  base::clock::time_point started_;
  base::clock::duration begun_{};
  phase state_ = phase::booting;
  std::string status_text_;
  std::optional<int> status_;

  std::string line_;             // the line begun, up to line_bound bytes
  std::size_t length_ = 0;       // its whole length so far
  std::FILE *passing_ = nullptr; // where a long report line goes as it comes
  std::array<std::string, kept_lines> last_; // a ring of complete lines
  std::size_t line_count_ = 0;
};

} // namespace kernel
