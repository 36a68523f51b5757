// An observer's lines, read with the JSON library: any byte may come, and
// none of it is trusted.
#include "events/observer_lines.h"

#include <array>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace runner {
namespace {

using nlohmann::json;

// Turns an observer's byte stream into events in two stages. The cutter gathers bytes across calls
// until a line feed and hands each line to a callback; the parser takes one line, reads it as JSON
// and yields either an event or a reason. The two share no state, only the length limit: the
// cutter keeps one byte more than the parser accepts, so a truncated line can't pass as a whole
// one. The field readers return empty both for an absent and for a bad field, and only the problem
// string tells them apart.
struct kind_entry {
  std::string_view name;
  observed_kind kind;
};
constexpr std::array kind_names{
    kind_entry{"ready", observed_kind::ready},
    kind_entry{"exec", observed_kind::exec},
    kind_entry{"exec_failed", observed_kind::exec_failed},
    kind_entry{"exit", observed_kind::exit},
    kind_entry{"fork", observed_kind::fork},
    kind_entry{"lost", observed_kind::lost},
};

// A JSON integer of 0 or more, compared as the library holds it: a
// number past INT64_MAX is unsigned only.
std::optional<std::uint64_t> whole_number(const json &value) {
  // The library calls an unsigned number an integer too, so this test must come first: a value
  // past INT64_MAX read as signed would come out negative.
  if (value.is_number_unsigned()) {
    return value.get<std::uint64_t>();
  }
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

// A field that is there must have its type; one that is not stays empty.
// The reason names the field.
std::optional<pid_t> task_number(const json &object, const char *name,
                                 std::string &problem) {
  const auto found = object.find(name);
  if (found == object.end()) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> number = whole_number(*found);
  // The range is checked while the number is still 64 bits wide, since the cast to pid_t could
  // turn a large value into some other task's number. Zero is refused as well.
  if (!number || *number == 0 ||
      *number > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) {
    problem = std::string(name) + " is no positive integer";
    return std::nullopt;
  }
  return static_cast<pid_t>(*number);
}

std::optional<std::uint64_t> time_of(const json &object, std::string &problem) {
  const auto found = object.find("time_ns");
  if (found == object.end()) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> number = whole_number(*found);
  // Unlike a task number, a time of 0 is accepted.
  if (!number) {
    problem = "time_ns is no integer of nanoseconds";
  }
  return number;
}

std::optional<std::vector<std::string>> words_of(const json &object,
                                                 std::string &problem) {
  const auto found = object.find("argv");
  if (found == object.end()) {
    return std::nullopt;
  }
  // The size is checked before any word is copied: 256 words pass, 257 are refused. An empty array
  // gives an empty list, which stays distinct from an absent argv.
  if (!found->is_array() || found->size() > most_observed_words) {
    problem = "argv is no array of at most " +
              std::to_string(most_observed_words) + " strings";
    return std::nullopt;
  }
  std::vector<std::string> words;
  for (const json &word : *found) {
    if (!word.is_string()) {
      problem = "argv holds a word that is no string";
      return std::nullopt;
    }
    words.push_back(word.get<std::string>());
  }
  return words;
}

// The event of an object, or the first reason why it is none.
parsed_observer_line event_of(const json &object) {
  parsed_observer_line parsed;
  // A reference into the result, so whatever a field reader writes here is returned with it.
  std::string &problem = parsed.problem;
  const auto named = object.find("event");
  if (named == object.end() || !named->is_string()) {
    problem = "no event named";
    return parsed;
  }
  // Taking a string reference throws on any other type, so the is_string test above has to stay
  // ahead of it.
  const auto &name = named->get_ref<const std::string &>();
  const kind_entry *kind = nullptr;
  for (const kind_entry &entry : kind_names) {
    if (entry.name == name) {
      kind = &entry;
    }
  }
  if (kind == nullptr) {
    problem = "an unknown event";
    return parsed;
  }
  observed_event event;
  event.kind = kind->kind;
  if (event.kind == observed_kind::ready) {
    const auto source = object.find("source");
    // Without a source the event keeps its default, tracepoint. A source of another type, such as
    // a number, compares unequal to both names and is refused.
    if (source != object.end() && *source == "connector") {
      event.source = observer_source::connector;
    } else if (source != object.end() && *source != "tracepoint") {
      problem = "a source that is neither tracepoint nor connector";
      return parsed;
    }
    parsed.event = std::move(event);
    return parsed;
  }
  event.pid = task_number(object, "pid", problem);
  event.tid = task_number(object, "tid", problem);
  event.old_tid = task_number(object, "old_tid", problem);
  event.ppid = task_number(object, "ppid", problem);
  event.time_ns = time_of(object, problem);
  event.argv = words_of(object, problem);
  if (const auto error = object.find("error"); error != object.end()) {
    if (error->is_number_integer()) {
      event.error = error->get<long long>();
    } else {
      problem = "error is no integer";
    }
  }
  if (const auto raw = object.find("raw"); raw != object.end()) {
    if (raw->is_string()) {
      event.raw = raw->get<std::string>();
    } else {
      problem = "raw is no string";
    }
  }
  // Asked only while there is no problem yet, so that a malformed pid keeps its own reason and
  // isn't reported as missing. A lost event may come without a pid.
  if (problem.empty() && !event.pid && event.kind != observed_kind::lost) {
    problem = "no pid";
  }
  if (problem.empty()) {
    parsed.event = std::move(event);
  }
  return parsed;
}

} // namespace

parsed_observer_line parse_observer_line(std::string_view line) {
  // Checked before parsing, which bounds the work one line can cause: 65536 bytes pass, 65537 do
  // not.
  if (line.size() > longest_observer_line) {
    return {std::nullopt, "a line longer than " +
                              std::to_string(longest_observer_line) + " bytes"};
  }
  // The last argument turns exceptions off, so malformed text comes back as a discarded value.
  const json object = json::parse(line.begin(), line.end(), nullptr, false);
  if (object.is_discarded()) {
    return {std::nullopt, "no JSON"};
  }
  if (!object.is_object()) {
    return {std::nullopt, "no JSON object"};
  }
  return event_of(object);
}

void observer_line_cutter::take(std::string_view bytes,
                                const line_taker &each) {
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::string_view part = bytes.substr(0, end);
    // Can't wrap below zero, as line_ never grows past the limit plus one. With 65530 bytes held,
    // 7 more fit.
    const std::size_t room = longest_observer_line + 1 - line_.size();
    if (part.size() > room) {
      cut_ = true;
    }
    // One byte past the longest is kept, so that a cut line is too long.
    line_.append(part.substr(0, std::min(part.size(), room)));
    // No line feed in these bytes: what was kept waits in line_ for the next call, and cut_ with
    // it.
    if (end == std::string_view::npos) {
      return;
    }
    // The view points into line_, which is cleared next, so a callback must copy what it wants to
    // keep.
    each(line_, cut_);
    line_.clear();
    cut_ = false;
    bytes.remove_prefix(end + 1);
  }
}

void observer_line_cutter::end(const line_taker &each) {
  // A stream that ended with a line feed leaves nothing here, so no extra empty line is reported.
  // The reset below makes a second call harmless.
  if (!line_.empty()) {
    each(line_, cut_);
  }
  line_.clear();
  cut_ = false;
}

} // namespace runner
