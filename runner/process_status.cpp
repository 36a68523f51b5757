// The fields of /proc/PID/status that say where a hung run was: its state
// and its thread count.
#include "runner.h"

#include "numbers.h"

namespace runner {
namespace {

constexpr std::string_view state_key = "State:";
constexpr std::string_view threads_key = "Threads:";
constexpr std::string_view blanks = " \t";

// The value after key on a line, without its blanks.
std::string_view value_after(std::string_view line, std::string_view key) {
  std::string_view value = line.substr(key.size());
  const std::size_t first = value.find_first_not_of(blanks);
  if (first == std::string_view::npos) {
    return {};
  }
  value.remove_prefix(first);
  const std::size_t last = value.find_last_not_of(blanks);
  return value.substr(0, last + 1);
}

} // namespace

process_status process_status_of(std::string_view text) {
  process_status found;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.starts_with(state_key) && found.state.empty()) {
      found.state = value_after(line, state_key);
    } else if (line.starts_with(threads_key) && !found.threads) {
      found.threads = base::parse_number<long>(value_after(line, threads_key));
    }
  }
  return found;
}

} // namespace runner
