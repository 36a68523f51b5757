/*
 * Splits the guest's console bytes into lines and passes on those between the report's begin and
 * end markers. Bytes enter through take; take_byte collects up to line_bound of them in line_, and
 * end_line keeps the line among the last ones and hands it to take_line, which moves state_ from
 * booting through reporting to reported. A report line that outgrows the bound is written as it
 * arrives and skips take_line. length_ counts the whole line, so a length_ above line_.size()
 * marks a cut one.
 */
#include "console.h"

#include "kernel_tool.h"

#include "io.h"
#include "numbers.h"

#include <algorithm>

namespace kernel {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view version_line = "TAP version ";

// A line of the kernel's own log, "[    2.615669] ...", which the quiet
// command line does not silence (warnings and worse).
bool is_kernel_log(std::string_view line) {
  if (!line.starts_with('[')) {
    return false;
  }
  const std::size_t end = line.find_first_not_of(" .0123456789", 1);
  // In "[    2.6] x" the search stops at the bracket; "[]" stops at 1, with no time inside, and is
  // no log line.
  return end != std::string_view::npos && end > 1 && line[end] == ']';
}

// The number after a point's "ok " or "not ok ", or the plan's N.
std::optional<std::size_t> leading_number(std::string_view text) {
  const std::size_t end = text.find_first_not_of("0123456789");
  return base::parse_number<std::size_t>(text.substr(0, end));
}

void note_progress(tap_progress &progress, std::string_view line) {
  if (line.starts_with(version_line)) {
    progress.version_seen = true;
  } else if (line.starts_with("1..")) {
    // A plan with more after its number, such as "1..5 # x", leaves planned unset.
    if (line.find_first_not_of("0123456789", 3) == std::string_view::npos) {
      progress.planned = leading_number(line.substr(3));
    }
  } else {
    for (const std::string_view point : {"ok "sv, "not ok "sv}) {
      if (!line.starts_with(point)) {
        continue;
      }
      if (const auto number = leading_number(line.substr(point.size()))) {
        // The maximum keeps a point that comes out of order from lowering the count.
        progress.last_point = std::max(progress.last_point, *number);
      }
    }
  }
}

} // namespace

void console::put(int fd, std::string_view text) const {
  if (text.empty()) {
    return;
  }
  if (streams_.before_output) {
    streams_.before_output(fd);
  }
  static_cast<void>(base::write_all(fd, text));
}

void console::write_to(int fd, std::string_view text) {
  if (fd == streams_.report && streams_.report_limit != 0) {
    // report_bytes_ never exceeds the limit, so the subtraction cannot wrap. With a limit of 100
    // and 90 bytes written, a text of 30 is cut to 10 and overflowed_ makes take drop the rest.
    if (text.size() > streams_.report_limit - report_bytes_) {
      text = text.substr(0, streams_.report_limit - report_bytes_);
      overflowed_ = true;
    }
    report_bytes_ += text.size();
  }
  put(fd, text);
}

void console::take(std::string_view bytes) {
  while (!bytes.empty() && !overflowed_) {
    // The rest of a long line passes on in one write, up to its end.
    if (passing_ >= 0) {
      const std::string_view run = bytes.substr(0, bytes.find_first_of("\r\n"));
      write_to(passing_, passing_text_.shown(run));
      length_ += run.size();
      bytes.remove_prefix(run.size());
      if (bytes.empty()) {
        return;
      }
    }
    take_byte(bytes.front());
    bytes.remove_prefix(1);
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
  if (passing_ >= 0) {
    write_to(passing_, passing_text_.shown(std::string_view(&byte, 1)));
  } else if (line_.size() < line_bound) {
    // Bytes past the bound are dropped here outside a report, but length_ has already counted
    // them. A long end marker is not passed on either, since take_line must still read it.
    line_.push_back(byte);
  } else if (state_ == phase::reporting && !line_.starts_with(report_ends)) {
    start_passing(byte);
  }
}

// A report line longer than the bound goes on as it comes, whole, and only
// its start is kept.
void console::start_passing(char byte) {
  // The choice of stream is made once, from the line's start, and holds until end_line resets
  // passing_.
  if (is_kernel_log(line_)) {
    passing_ = streams_.messages;
    put(passing_, streams_.message_prefix);
  } else {
    passing_ = streams_.report;
    if (streams_.progress != nullptr) {
      streams_.progress->mid_line = true;
    }
  }
  write_to(passing_, passing_text_.shown(line_) +
                         passing_text_.shown(std::string_view(&byte, 1)));
}

std::string console::kept_line() const {
  if (length_ <= line_.size()) {
    return line_;
  }
  return line_ + " [line cut at " + std::to_string(line_.size()) + " of " +
         std::to_string(length_) + " bytes]";
}

void console::end_line() {
  // The guest runner's heartbeat would crowd out the lines worth keeping.
  if (length_ > line_.size() || line_ != heartbeat) {
    // A ring: with 20 slots, the 21st line overwrites slot 0.
    last_.at(line_count_ % kept_lines) = kept_line();
    ++line_count_;
  }
  if (passing_ >= 0) {
    write_to(passing_, passing_text_.end() + "\n");
    if (streams_.progress != nullptr) {
      streams_.progress->mid_line = false;
    }
  } else {
    take_line();
  }
  passing_ = -1;
  line_.clear();
  length_ = 0;
}

void console::take_line() {
  const bool cut = length_ > line_.size();
  // Only an exact, uncut marker starts the report, and the marker itself is not written.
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
    // This goes through put, not write_to, so it does not count against the report's limit.
    put(streams_.messages,
        streams_.message_prefix + base::shown_text(line_) + "\n");
  } else if (cut || line_ != heartbeat) {
    pass_line();
  }
}

void console::pass_line() {
  std::string text;
  // The note closes the header: the comments after the version line.
  if (note_due_ && !line_.starts_with('#')) {
    note_due_ = false;
    text = streams_.header_note + "\n";
  }
  text += base::shown_text(line_) + "\n";
  if (!version_seen_ && line_.starts_with(version_line)) {
    version_seen_ = true;
    note_due_ = !streams_.header_note.empty();
  }
  write_to(streams_.report, text);
  if (streams_.progress != nullptr) {
    note_progress(*streams_.progress, line_);
  }
}

std::vector<std::string> console::last_lines() const {
  const std::size_t shown = std::min(line_count_, kept_lines);
  std::vector<std::string> lines;
  // Oldest first: after 25 lines, indexes 5 to 24 read slots 5 to 19, then 0 to 4.
  for (std::size_t index = line_count_ - shown; index < line_count_; ++index) {
    lines.push_back(last_.at(index % kept_lines));
  }
  return lines;
}

std::optional<std::string> console::line_begun() const {
  if (length_ == 0) {
    return std::nullopt;
  }
  return kept_line();
}

} // namespace kernel
