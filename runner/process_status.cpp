// The fields of /proc/PID/status that say where a hung run was (its state
// and its thread count); a /proc/PID/stat line's fields, and those of them
// that an exec keeps.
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

std::string_view stat_fields::field(std::size_t number) const {
  return values[number - state_field];
}

char stat_fields::state() const {
  const std::string_view letter = field(state_field);
  return letter.size() == 1 ? letter.front() : '\0';
}

std::optional<stat_fields> stat_fields_of(std::string_view text,
                                          std::size_t last) {
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string_view::npos || last < state_field) {
    return std::nullopt;
  }
  std::string_view rest = text.substr(name_end + 1);
  stat_fields found;
  for (std::size_t field = state_field; field <= last; ++field) {
    if (!rest.starts_with(' ')) {
      return std::nullopt;
    }
    rest.remove_prefix(1);
    const std::string_view value = rest.substr(0, rest.find_first_of(" \n"));
    rest.remove_prefix(value.size());
    found.values.push_back(value);
  }
  return found;
}

std::optional<process_identity> process_identity_of(std::string_view text) {
  const std::optional<stat_fields> fields =
      stat_fields_of(text, start_time_field);
  if (!fields) {
    return std::nullopt;
  }
  const std::optional<pid_t> parent =
      base::parse_number<pid_t>(fields->field(parent_field), 0);
  const std::optional<pid_t> group =
      base::parse_number<pid_t>(fields->field(group_field), 0);
  const std::optional<pid_t> session =
      base::parse_number<pid_t>(fields->field(session_field), 0);
  const std::optional<unsigned long long> start_time =
      base::parse_number<unsigned long long>(fields->field(start_time_field));
  if (fields->state() == 0 || !parent || !group || !session || !start_time) {
    return std::nullopt;
  }
  return process_identity{fields->state(), *parent, *group, *session,
                          *start_time};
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
