// A run's output as the runner keeps it, and the lines picked out of it
// on the way.
#include "captured_text.h"

#include "terminal_text.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace runner {
namespace {

// The calls whose failure the program, or its scenario launcher, reports
// with perror: the call's name on a line, then ": " and the system's text.
constexpr std::array<std::string_view, 16> reported_calls{
    "asprintf",
    "execv",
    "pthread_join",
    "pthread_attr_init",
    "pthread_attr_destroy",
    "pthread_attr_setdetachstate",
    "pthread_create",
    "pthread_barrier_init",
    "pthread_barrier_wait",
    "pthread_mutex_lock",
    "pthread_cond_wait",
    "pthread_sigmask",
    "sigwaitinfo",
    "pipe2",
    "read",
    "setvbuf"};
constexpr std::string_view create_failure = "pthread_create";
constexpr std::string_view program_prefix = "exec-tid-check: ";

bool is_reported_call(std::string_view name) {
  return std::find(reported_calls.begin(), reported_calls.end(), name) !=
         reported_calls.end();
}

} // namespace

void captured_text::keep(std::string_view bytes) {
  if (left_out_ == 0 && head_.size() + bytes.size() <= kept_head + kept_tail) {
    head_.append(bytes);
  } else {
    std::string_view later = bytes;
    if (left_out_ == 0) {
      // From here on the head and the tail are apart, and the text between
      // them only counted.
      if (head_.size() > kept_head) {
        tail_.assign(head_, kept_head);
        head_.resize(kept_head);
      } else {
        const std::size_t room = kept_head - head_.size();
        head_.append(later.substr(0, room));
        later.remove_prefix(room);
      }
    }
    if (later.size() >= kept_tail) {
      left_out_ += tail_.size() + later.size() - kept_tail;
      tail_.assign(later.substr(later.size() - kept_tail));
    } else {
      tail_.append(later);
      const std::size_t over =
          tail_.size() > kept_tail ? tail_.size() - kept_tail : 0;
      tail_.erase(0, over);
      left_out_ += over;
    }
  }
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, end);
    const std::size_t room = longest_kept_line - line_.size();
    line_.append(piece.substr(0, room));
    line_long_ = line_long_ || piece.size() > room;
    if (end == std::string_view::npos) {
      break;
    }
    end_line();
    bytes.remove_prefix(end + 1);
  }
}

void captured_text::end_line() {
  std::string_view line = line_;
  // A terminal's CR LF ends a line as a line feed does.
  if (!line_long_ && line.ends_with('\r')) {
    line.remove_suffix(1);
  }
  if (is_verdict_line(line)) {
    ++verdict_count_;
    if (verdict_count_ <= most_kept_verdicts) {
      verdicts_ += line;
      // A line kept only in part is no verdict: no line feed ends it.
      verdicts_ += line_long_ ? "" : "\n";
    }
  }
  const bool whole = !line_long_;
  program_report_ =
      program_report_ || (line_is_call_ && line.starts_with(": ")) ||
      (whole && line == create_failure) || line.starts_with(program_prefix);
  line_is_call_ = whole && is_reported_call(line);
  sought_found_ =
      sought_found_ || (whole && !sought_.empty() && line == sought_);
  line_.clear();
  line_long_ = false;
}

bool captured_text::pending_is_verdict() const {
  return is_verdict_line(line_);
}

std::string captured_text::verdict_lines() const {
  // The output's last line, with no line feed after it, is a line too.
  return verdict_count_ < most_kept_verdicts && pending_is_verdict()
             ? verdicts_ + line_
             : verdicts_;
}

std::size_t captured_text::verdict_count() const {
  return verdict_count_ + (pending_is_verdict() ? 1 : 0);
}

bool captured_text::has_program_report() const {
  return program_report_ || (line_is_call_ && line_.starts_with(": ")) ||
         (!line_long_ && line_ == create_failure) ||
         std::string_view(line_).starts_with(program_prefix);
}

bool captured_text::found_sought() const {
  return sought_found_ || (!line_long_ && !sought_.empty() && line_ == sought_);
}

bool is_verdict_line(std::string_view line) {
  return line.starts_with(ok_verdict_start) || line.starts_with(fail_start);
}

std::string first_lines(std::string_view text) {
  std::string lines;
  std::size_t taken = 0;
  while (!text.empty() && taken < quoted_lines) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    if (line.find_first_not_of(" \t") == std::string_view::npos) {
      continue;
    }
    lines += (taken++ == 0 ? "" : " / ") + base::shown_text(line);
  }
  return lines;
}

} // namespace runner
