// Time is the monotonic clock's: a deadline does not move when the wall
// clock is set.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

namespace base {

using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The longest timeout, in seconds, that a deadline from now can hold: half
// the clock's range, so that the clock's reading (the time since boot) plus
// the timeout stays inside it for a machine up less than 146 years; and
// where a long has 32 bits, the most it holds.
constexpr long longest_timeout_seconds = static_cast<long>(std::min<long long>(
    std::chrono::duration_cast<std::chrono::seconds>(clock::duration::max())
            .count() /
        2,
    std::numeric_limits<long>::max()));

// Now as nanoseconds of CLOCK_MONOTONIC, which steady_clock is on Linux:
// the clock of the kernel's tracepoints and proc connector, and of the
// times an observer reports.
inline std::uint64_t monotonic_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          clock::now().time_since_epoch())
          .count());
}

// Seconds between two moments, for reports.
inline double seconds_between(clock::time_point start, clock::time_point end) {
  return std::chrono::duration<double>(end - start).count();
}

class deadline {
public:
  deadline() = default;
  explicit deadline(clock::time_point at) : at_(at) {}
  static deadline after(clock::duration span) {
    return deadline(clock::now() + span);
  }

  clock::time_point at() const { return at_; }
  bool passed(clock::time_point now = clock::now()) const { return now >= at_; }
  // What is left, never below zero.
  milliseconds left(clock::time_point now = clock::now()) const {
    return std::max(milliseconds(0),
                    std::chrono::ceil<milliseconds>(at_ - now));
  }
  // The earlier of the two.
  deadline earliest(deadline other) const {
    return at_ <= other.at_ ? *this : other;
  }

private:
  clock::time_point at_{};
};

// A poll(2) timeout in milliseconds for the nearest deadline: -1 with
// none, held at limit so that far deadlines are looked at again then.
inline int poll_timeout(std::optional<deadline> nearest,
                        milliseconds limit = milliseconds(60000),
                        clock::time_point now = clock::now()) {
  if (!nearest) {
    return -1;
  }
  return static_cast<int>(std::min(nearest->left(now), limit).count());
}

} // namespace base
