// A run's output, read as it comes, in bounded memory however long it is:
// its first and its last bytes are kept for the report, and the bytes
// between only counted; the lines that the judge reads wherever they stand
// (those that start as a verdict does, the program's own reports of a
// failed call) are picked out of the whole of it on the way.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace runner {

constexpr std::size_t kept_head = 4096;
constexpr std::size_t kept_tail = 4096;
// A verdict line is a few dozen bytes: a longer line that starts as one is
// kept this far, no line feed after it, and so is no verdict.
constexpr std::size_t longest_kept_line = 256;
// Verdict lines kept at the most; all are counted.
constexpr std::size_t most_kept_verdicts = 64;
class captured_text {
public:
  captured_text() = default;
  // Looks out for one more line too, without its line feed.
  explicit captured_text(std::string sought) : sought_(std::move(sought)) {}

  void keep(std::string_view bytes);
  // The whole output, when nothing was left out; else its first bytes.
  [[nodiscard]] std::string_view text() const { return head_; }
  // The last bytes, after the text (and after what was left out); empty
  // when the text is the whole output.
  [[nodiscard]] std::string_view tail() const { return tail_; }
  // How many bytes between text and tail were not kept.
  [[nodiscard]] std::size_t left_out() const { return left_out_; }
  [[nodiscard]] bool cut() const { return left_out_ > 0; }
  [[nodiscard]] std::size_t size() const {
    return head_.size() + left_out_ + tail_.size();
  }
  // The lines that start as a verdict does, each with its line feed (a
  // terminal's CR LF taken for one), in order: the first
  // most_kept_verdicts, and how many there were in all.
  [[nodiscard]] std::string verdict_lines() const;
  [[nodiscard]] std::size_t verdict_count() const;
  // Whether the program reported a failed call anywhere in it: a perror
  // line pair, its "pthread_create" line, a line of its own name.
  [[nodiscard]] bool has_program_report() const;
  // Whether a line is exactly the one sought (a line feed or CR LF, or the
  // output's end, after it).
  [[nodiscard]] bool found_sought() const;

private:
  // A line has ended: what it says is taken.
  void end_line();
  // What the line now being read says, as if it ended here.
  [[nodiscard]] bool pending_is_verdict() const;

  std::string head_;
  std::string tail_;
  std::size_t left_out_ = 0;
  // The line being read: its first longest_kept_line bytes, and whether it
  // was longer.
  std::string line_;
  bool line_long_ = false;
  bool line_is_call_ = false; // the last whole line named a reported call
  std::string verdicts_;
  std::size_t verdict_count_ = 0;
  bool program_report_ = false;
  std::string sought_;
  bool sought_found_ = false;
};

// How the program's verdict lines start.
inline constexpr std::string_view ok_verdict_start = "OK: Child Parent PID ";
inline constexpr std::string_view fail_start = "FAIL: Child Parent PID ";
// Whether the line starts as an OK or a FAIL verdict does.
bool is_verdict_line(std::string_view line);

// How many of a helper's first lines a refusal quotes.
constexpr std::size_t quoted_lines = 3;
// The first quoted_lines lines of the text that hold anything, as a
// terminal may show them, joined by " / ".
std::string first_lines(std::string_view text);

} // namespace runner
