#include "console.h"

#include "numbers.h"

#include <algorithm>

namespace kernel {
namespace {

// Printed by the guest's runner around its report.
constexpr std::string_view report_begins =
    "exec-tid-check-run: guest report begins";
constexpr std::string_view report_ends =
    "exec-tid-check-run: guest report ends, status ";
constexpr std::string_view kernel_log_prefix = "console: ";

// A line of the kernel's own log, "[    2.615669] ...", which the quiet
// command line does not silence (warnings and worse).
bool is_kernel_log(std::string_view line) {
  if (!line.starts_with('[')) {
    return false;
  }
  const std::size_t end = line.find_first_not_of(" .0123456789", 1);
  return end != std::string_view::npos && end > 1 && line[end] == ']';
}

void put(std::FILE *stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

} // namespace

void console::take(std::string_view bytes) {
  for (const char byte : bytes) {
    take_byte(byte);
  }
}

void console::take_byte(char byte) {
  if (byte == '\r') {
    return;
  }
  if (byte == '\n') {
    end_line();
    return;
  }
  ++length_;
  if (passing_ != nullptr) {
    std::fputc(byte, passing_);
  } else if (line_.size() < line_bound) {
    line_.push_back(byte);
  } else if (state_ == phase::reporting && !line_.starts_with(report_ends)) {
    start_passing(byte);
  }
}

// A report line longer than the bound goes on as it comes, whole, and only
// its start is kept.
void console::start_passing(char byte) {
  if (is_kernel_log(line_)) {
    passing_ = stderr;
    put(passing_, kernel_log_prefix);
  } else {
    passing_ = stdout;
  }
  put(passing_, line_);
  std::fputc(byte, passing_);
}

std::string console::kept_line() const {
  if (length_ <= line_.size()) {
    return line_;
  }
  return line_ + " [line cut at " + std::to_string(line_.size()) + " of " +
         std::to_string(length_) + " bytes]";
}

void console::end_line() {
  last_.at(line_count_ % kept_lines) = kept_line();
  ++line_count_;
  if (passing_ != nullptr) {
    std::fputc('\n', passing_);
    std::fflush(passing_);
  } else {
    take_line();
  }
  passing_ = nullptr;
  line_.clear();
  length_ = 0;
}

void console::take_line() {
  const bool cut = length_ > line_.size();
  if (state_ == phase::booting && !cut && line_ == report_begins) {
    state_ = phase::reporting;
    begun_ = base::clock::now() - started_;
    return;
  }
  if (state_ != phase::reporting) {
    return;
  }
  if (line_.starts_with(report_ends)) {
    status_text_ = line_.substr(report_ends.size());
    // A status cut at the bound is no whole number either.
    status_ = cut ? std::nullopt : base::parse_number<int>(status_text_);
    state_ = phase::reported;
  } else if (is_kernel_log(line_)) {
    put(stderr, kernel_log_prefix);
    put(stderr, line_);
    std::fputc('\n', stderr);
  } else {
    put(stdout, line_);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
}

void console::print_last_lines() const {
  const std::size_t shown = std::min(line_count_, kept_lines);
  std::fprintf(stderr, "exec-tid-check-kernel: the last %zu console lines:\n",
               shown);
  for (std::size_t index = line_count_ - shown; index < line_count_; ++index) {
    std::fprintf(stderr, "  %s\n", last_.at(index % kept_lines).c_str());
  }
  if (length_ > 0) {
    std::fprintf(stderr, "  %s\n", kept_line().c_str());
  }
}

} // namespace kernel
