// The fields of /proc/PID/status that say where a hung run was (its state
// and its thread count), and those of /proc/PID/stat that an exec keeps.
#include "process_status.h"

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

// Field 3 of a stat line is the first after the name's closing
// parenthesis; the name itself may hold blanks and parentheses.
constexpr std::size_t state_field = 3;
constexpr std::size_t parent_field = 4;
constexpr std::size_t group_field = 5;
constexpr std::size_t session_field = 6;
constexpr std::size_t start_time_field = 22;

} // namespace

std::optional<process_identity> process_identity_of(std::string_view text) {
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view rest = text.substr(name_end + 1);
  process_identity found;
  std::optional<pid_t> parent;
  std::optional<pid_t> group;
  std::optional<pid_t> session;
  std::optional<unsigned long long> start_time;
  for (std::size_t field = state_field; field <= start_time_field; ++field) {
    if (!rest.starts_with(' ')) {
      return std::nullopt;
    }
    rest.remove_prefix(1);
    const std::string_view value = rest.substr(0, rest.find_first_of(" \n"));
    rest.remove_prefix(value.size());
    if (field == state_field && value.size() == 1) {
      found.state = value.front();
    } else if (field == parent_field) {
      parent = base::parse_number<pid_t>(value, 0);
    } else if (field == group_field) {
      group = base::parse_number<pid_t>(value, 0);
    } else if (field == session_field) {
      session = base::parse_number<pid_t>(value, 0);
    } else if (field == start_time_field) {
      start_time = base::parse_number<unsigned long long>(value);
    }
  }
  if (found.state == 0 || !parent || !group || !session || !start_time) {
    return std::nullopt;
  }
  found.parent = *parent;
  found.group = *group;
  found.session = *session;
  found.start_time = *start_time;
  return found;
}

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
