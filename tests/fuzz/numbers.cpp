// The checked number parsers against a reference written the plain way:
// digits with an optional '-', accumulated in 128 bits.
#include "numbers.h"
#include "fuzz_input.h"

#include <limits>
#include <optional>

namespace {

template <class T> std::optional<T> reference(std::string_view text) {
  bool negative = false;
  // Only a signed T gives up its '-'; for std::size_t it stays and the digit loop refuses it, so
  // "-1" gives nullopt.
  if (!text.empty() && text.front() == '-' &&
      std::numeric_limits<T>::is_signed) {
    negative = true;
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  // Past 10^30 no T holds it: the value stays there, out of range.
  constexpr __int128 beyond =
      static_cast<__int128>(1000000000000000LL) * 1000000000000000LL;
  __int128 value = 0;
  for (const char digit : text) {
    if (digit < '0' || digit > '9') {
      return std::nullopt;
    }
    // The bound is tested before multiplying, so value stays below 10^31 and cannot overflow,
    // while the loop still reaches a stray character after a huge number and refuses it.
    value = value >= beyond ? beyond : value * 10 + (digit - '0');
  }
  // Negating before the range check lets "-2147483648" fit a 32-bit int, though its magnitude
  // alone would not.
  if (negative) {
    value = -value;
  }
  if (value < std::numeric_limits<T>::min() ||
      value > std::numeric_limits<T>::max()) {
    return std::nullopt;
  }
  return static_cast<T>(value);
}

template <class T> void compare(std::string_view text) {
  if (base::parse_number<T>(text) != reference<T>(text)) {
    __builtin_trap();
  }
  std::optional<T> positive = reference<T>(text);
  if (!text.empty() && (text.front() < '0' || text.front() > '9')) {
    positive.reset();
  }
  // For "0" the reference holds 0, yet parse_positive must give nullopt.
  if (positive && *positive < 1) {
    positive.reset();
  }
  if (base::parse_positive<T>(text) != positive) {
    __builtin_trap();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  compare<int>(text);
  compare<long>(text);
  compare<std::size_t>(text);
  // No type's range applies here: "007" and forty nines count, "000" and empty text do not.
  const bool digits =
      !text.empty() &&
      text.find_first_not_of("0123456789") == std::string_view::npos &&
      text.find_first_not_of('0') != std::string_view::npos;
  if (base::is_positive_digits(text) != digits) {
    __builtin_trap();
  }
  return 0;
}
