// Numbers as text. Whole numbers are read with std::from_chars: all of the
// text must be the number, in range; anything else is no number (never a
// silent 0). Decimals are written with std::to_chars, whole.
#pragma once

#include <charconv>
#include <limits>
#include <optional>
#include <string>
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

// The value with that many digits after the point, rounded as printf's
// "%.*f" rounds it: "12.35" for 12.345 and 2. The text is made as long as
// the value needs (a double in fixed notation has up to 309 digits before
// its point).
inline std::string fixed_decimals(double value, int places) {
  std::string text(32, '\0');
  for (;;) {
    const auto [end, status] =
        std::to_chars(text.data(), text.data() + text.size(), value,
                      std::chars_format::fixed, places);
    if (status == std::errc{}) {
      text.resize(static_cast<std::size_t>(end - text.data()));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

} // namespace base
