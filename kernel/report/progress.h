// The line the tool keeps up to date on standard error while guests run,
// when standard error is a terminal: how many kernels are done, how many
// were ok and not ok, and which are booting, which are reporting (their
// guest's report has begun), and for how long.
#pragma once

#include "clock.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kernel {

class progress_line {
public:
  // Whether standard error is a terminal, where the line is kept.
  static bool wanted();

  explicit progress_line(std::size_t kernels);
  progress_line(const progress_line &) = delete;
  progress_line &operator=(const progress_line &) = delete;
  progress_line(progress_line &&) = delete;
  progress_line &operator=(progress_line &&) = delete;
  // Leaves the terminal as it found it.
  ~progress_line();

  void started(std::size_t index, std::string_view image,
               base::clock::time_point at);
  // The guest's report has begun: it is reporting, no longer booting.
  void report_begun(std::size_t index);
  // verdict: the guest runner's 0 or 1, none without a verdict.
  void ended(std::size_t index, std::optional<int> verdict);

  // Before the tool writes to fd: the line goes where the text would run
  // into it (standard error, and standard output on the same terminal).
  void before_output(int fd);
  void erase();
  // Writes the line as it reads now, unless it shows so already.
  void show(base::clock::time_point now);

  // The line's text at a moment, within the terminal's width.
  [[nodiscard]] std::string text(base::clock::time_point now) const;

private:
  struct guest {
    std::size_t index = 0;
    std::string name;
    base::clock::time_point since; // its boot's start
    bool reporting = false;
  };

  std::size_t kernels_;
  std::size_t done_ = 0;
  std::size_t ok_ = 0;
  std::size_t not_ok_ = 0;
  std::size_t no_verdict_ = 0;
  std::vector<guest> running_;
  std::string shown_; // what the terminal shows; empty when erased
  bool output_shares_terminal_ = false;
  std::size_t width_ = 0; // 0: the terminal does not say
};

// How often a shown line is looked at again, for its times.
constexpr base::milliseconds progress_interval(500);

} // namespace kernel
