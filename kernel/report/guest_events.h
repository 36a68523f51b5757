// A guest runner's event log as its console carries it (guest_protocol.h's
// event_line): each line checked, then written to the tool's --events
// FILE, and what came damaged, or never, counted. A guest is not trusted:
// a line is held up to a bound, its number and byte count must add up,
// its JSON must be a line as the runner writes it.
#pragma once

#include "event_log.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kernel {

// How one console line of the log came.
enum class frame_fault { none, cut, garbled, too_long };

struct frame_check {
  frame_fault fault = frame_fault::none;
  std::optional<std::size_t> number; // the line's number, where it has one
  std::string_view json;             // fault none: the line's JSON
  std::string reason;                // a fault: why, as a phrase
};

// A console line of the log after its marker, "N L JSON", as the console
// held it; whole_length is the length of all of it, longer where the
// console stopped holding it.
frame_check check_frame(std::string_view rest, std::size_t whole_length);

// Why JSON is not a line of the runner's event log, as a phrase; empty
// where it is one: an object as the JSON library writes it, without
// nesting, with the fields every line has (build, context, scenario, run,
// run_pid, source, event) and no kernel field.
std::string event_json_problem(std::string_view json);

// One guest's log, into the tool's log; kernel, where given, goes into
// each line as its kernel field.
class guest_events {
public:
  guest_events(std::shared_ptr<base::event_log> file, std::string kernel)
      : file_(std::move(file)), kernel_(std::move(kernel)) {}

  // A console line that began with the marker, without it.
  void take_line(std::string_view rest, std::size_t whole_length);
  // The log's end line, without its marker: the guest's count of lines.
  void take_end(std::string_view count);
  // A line the console had begun when the guest ended.
  void take_unended();

  // Every line came whole, and the end too.
  [[nodiscard]] bool whole() const;
  // Why the log is not whole, as a sentence; empty where it is.
  [[nodiscard]] std::string incomplete_text() const;
  [[nodiscard]] std::size_t written() const { return written_; }

private:
  void count_fault(const frame_check &check);

  std::shared_ptr<base::event_log> file_;
  std::string kernel_;
  std::size_t next_ = 1;       // the number the next line should have
  std::size_t unnumbered_ = 0; // damaged lines without one since
  std::size_t written_ = 0;
  std::size_t cut_ = 0;
  std::size_t garbled_ = 0;
  std::size_t too_long_ = 0;
  std::size_t missing_ = 0;          // numbers skipped: lines that never came
  std::string first_problem_;        // the first garbled line's reason
  std::optional<std::size_t> ended_; // the end line's count
};

} // namespace kernel
