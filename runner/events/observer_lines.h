// What an observer writes on its standard output: one JSON object a line,
// its ready line first, then the events it saw. The bytes are the
// observer's alone, taken as untrusted input: every line and every field
// is bounded, and a line that is no such object says why.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace runner {

enum class observed_kind { ready, exec, exec_failed, exit, fork, lost };

// The kernel's account an observer is judged against: the tracepoints'
// (readers of system calls too), or the proc connector's.
enum class observer_source { tracepoint, connector };

// One line of an observer, as it gave it; a field it did not give stays
// empty. The numbers are the first PID namespace's.
struct observed_event {
  observed_kind kind = observed_kind::exec;
  observer_source source = observer_source::tracepoint; // of a ready line
  std::optional<pid_t> pid;
  std::optional<pid_t> tid;
  std::optional<pid_t> old_tid;
  std::optional<pid_t> ppid;
  std::optional<std::vector<std::string>> argv;
  std::optional<std::uint64_t> time_ns; // CLOCK_MONOTONIC
  std::optional<long long> error;       // of an exec_failed
  std::string raw;                      // the reader's own line
  // When the runner read the line (CLOCK_MONOTONIC); 0: not known.
  std::uint64_t received_ns = 0;
};

// A line longer than this is no event: its first bytes are kept to be
// quoted, the rest only counted.
constexpr std::size_t longest_observer_line = 65536;
// The words of an exec's argv kept at the most.
constexpr std::size_t most_observed_words = 256;

// One line, without its line feed: the event, or why it is none.
struct parsed_observer_line {
  std::optional<observed_event> event;
  std::string problem;
};
parsed_observer_line parse_observer_line(std::string_view line);

// Cuts a stream of bytes into lines: each whole line, without its line
// feed, to the callback, with whether it was longer than
// longest_observer_line (then only its first bytes).
class observer_line_cutter {
public:
  using line_taker = std::function<void(std::string_view line, bool cut)>;
  void take(std::string_view bytes, const line_taker &each);
  // The stream has ended: a last line without a line feed.
  void end(const line_taker &each);

private:
  std::string line_;
  bool cut_ = false;
};

} // namespace runner
