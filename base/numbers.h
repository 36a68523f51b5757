// Whole numbers read from text with std::from_chars: all of the text must
// be the number, in range; anything else is no number (never a silent 0).
#pragma once

#include <charconv>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

namespace base {

// Decimal digits with an optional leading '-' (for a signed T) and nothing
// else: no blanks, no '+', no trailing text, within [low, high].
template <class T>
std::optional<T> parse_number(std::string_view text,
                              T low = std::numeric_limits<T>::min(),
                              T high = std::numeric_limits<T>::max()) {
  T value{};
  const char *end = text.data() + text.size();
  const auto [stop, status] = std::from_chars(text.data(), end, value, 10);
  if (text.empty() || status != std::errc{} || stop != end || value < low ||
      value > high) {
    return std::nullopt;
  }
  return value;
}

// Digits only, greater than 0: a count of runs, jobs or seconds.
template <class T> std::optional<T> parse_positive(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '9') {
    return std::nullopt;
  }
  return parse_number<T>(text, T{1});
}

// Digits only, naming a number above 0 however many digits it has: what
// parse_positive takes, or a number too large for it.
inline bool is_positive_digits(std::string_view text) {
  return !text.empty() &&
         text.find_first_not_of("0123456789") == std::string_view::npos &&
         text.find_first_not_of('0') != std::string_view::npos;
}

} // namespace base
