// A TAP point line, "ok 3 rest" or "not ok 3 rest", as the tools read one
// back from a report.
#pragma once

#include <optional>
#include <string_view>

namespace tap {

struct point_line {
  bool ok = true;
  std::string_view rest; // after the number and its blank; empty for none
};

// The line as a point; none for any other line, and for one whose number
// is followed by anything but a blank.
constexpr std::optional<point_line> as_point(std::string_view line) {
  constexpr std::string_view not_ok = "not ok ";
  constexpr std::string_view ok = "ok ";
  point_line point;
  if (line.starts_with(not_ok)) {
    point.ok = false;
    line.remove_prefix(not_ok.size());
  } else if (line.starts_with(ok)) {
    line.remove_prefix(ok.size());
  } else {
    return std::nullopt;
  }
  const std::size_t digits = line.find_first_not_of("0123456789");
  if (digits == 0) {
    return std::nullopt;
  }
  if (digits != std::string_view::npos) {
    if (line[digits] != ' ') {
      return std::nullopt;
    }
    point.rest = line.substr(digits + 1);
  }
  return point;
}

} // namespace tap
