// A guest's event log, line by line from its console into the tool's log.
#include "report/guest_events.h"

#include "guest_protocol.h"

#include "numbers.h"

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kernel {
namespace {

using nlohmann::json;

// A line of the runner's is an object of plain fields; the library's
// parser is kept from deeper nesting, which costs it stack.
constexpr std::size_t deepest = 8;

// How deep the JSON's arrays and objects go, outside its strings.
std::size_t nesting(std::string_view text) {
  std::size_t depth = 0;
  std::size_t most = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char character : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (character == '\\') {
        escaped = true;
      } else if (character == '"') {
        in_string = false;
      }
    } else if (character == '"') {
      in_string = true;
    } else if (character == '{' || character == '[') {
      most = std::max(most, ++depth);
    } else if ((character == '}' || character == ']') && depth > 0) {
      --depth;
    }
  }
  return most;
}

std::string plural(std::size_t count, std::string_view what) {
  return std::to_string(count) + " " + std::string(what) +
         (count == 1 ? "" : "s");
}

// The fields every line of the runner's has, and whether each is text.
struct field_rule {
  std::string_view name;
  bool text;
};
constexpr std::array<field_rule, 7> fields{{{"build", true},
                                            {"context", true},
                                            {"scenario", true},
                                            {"run", false},
                                            {"run_pid", false},
                                            {"source", true},
                                            {"event", true}}};

} // namespace

frame_check check_frame(std::string_view rest, std::size_t whole_length) {
  frame_check check;
  const std::size_t number_end = rest.find(' ');
  const std::size_t count_end = number_end == std::string_view::npos
                                    ? std::string_view::npos
                                    : rest.find(' ', number_end + 1);
  if (count_end == std::string_view::npos) {
    check.fault = whole_length > rest.size() ? frame_fault::too_long
                                             : frame_fault::garbled;
    check.reason = "no line number and byte count";
    return check;
  }
  check.number = base::parse_positive<std::size_t>(rest.substr(0, number_end));
  const std::optional<std::size_t> count = base::parse_number<std::size_t>(
      rest.substr(number_end + 1, count_end - number_end - 1));
  if (!check.number || !count) {
    check.fault = frame_fault::garbled;
    check.reason = "no line number and byte count";
    return check;
  }
  const std::string_view json_text = rest.substr(count_end + 1);
  // The JSON as it came, whether or not the console held all of it.
  const std::size_t json_length = whole_length - (count_end + 1);
  // The console holds a line up to a bound: one whose numbers take more
  // than their room is not held whole either.
  if (*count > protocol::event_json_bound ||
      json_length > protocol::event_json_bound ||
      json_text.size() < json_length) {
    check.fault = frame_fault::too_long;
    check.reason =
        "longer than " + std::to_string(protocol::event_json_bound) + " bytes";
    return check;
  }
  if (json_length < *count) {
    check.fault = frame_fault::cut;
    check.reason = std::to_string(json_length) + " of its " +
                   std::to_string(*count) + " bytes";
    return check;
  }
  if (json_length > *count) {
    check.fault = frame_fault::garbled;
    check.reason = std::to_string(json_length) + " bytes, not its " +
                   std::to_string(*count);
    return check;
  }
  check.reason = event_json_problem(json_text);
  check.fault = check.reason.empty() ? frame_fault::none : frame_fault::garbled;
  check.json = json_text;
  return check;
}

std::string event_json_problem(std::string_view text) {
  if (nesting(text) > deepest) {
    return "nested more than " + std::to_string(deepest) + " deep";
  }
  const json line = json::parse(text, nullptr, false);
  if (line.is_discarded()) {
    return "no JSON";
  }
  if (!line.is_object()) {
    return "no JSON object";
  }
  for (const field_rule &rule : fields) {
    const auto field = line.find(rule.name);
    if (field == line.end()) {
      return "no " + std::string(rule.name) + " field";
    }
    if (rule.text ? !field->is_string() : !field->is_number_integer()) {
      return "its " + std::string(rule.name) + " field is not " +
             (rule.text ? "text" : "a whole number");
    }
  }
  if (line.contains("kernel")) {
    return "a kernel field of its own";
  }
  // The runner writes each line as the library dumps it: any other form,
  // a key twice among them, is no line of its.
  if (line.dump(-1, ' ', false, json::error_handler_t::replace) != text) {
    return "not as the runner writes its lines";
  }
  return {};
}

void guest_events::count_fault(const frame_check &check) {
  switch (check.fault) {
  case frame_fault::cut:
    ++cut_;
    break;
  case frame_fault::too_long:
    ++too_long_;
    break;
  case frame_fault::garbled:
    if (garbled_++ == 0) {
      first_problem_ = check.reason;
    }
    break;
  case frame_fault::none:
    break;
  }
}

void guest_events::take_line(std::string_view rest, std::size_t whole_length) {
  frame_check check = check_frame(rest, whole_length);
  // A number already taken: no line in place of one that never came.
  if (check.number && (ended_ || *check.number < next_)) {
    count_fault({frame_fault::garbled,
                 check.number,
                 {},
                 ended_ ? "after the log's end"
                        : "numbered " + std::to_string(*check.number) +
                              " after " + std::to_string(next_ - 1)});
    return;
  }
  if (!check.number) {
    count_fault(check);
    ++unnumbered_;
    return;
  }
  // The damaged lines without a number are among those skipped.
  const std::size_t skipped = *check.number - next_;
  missing_ += skipped > unnumbered_ ? skipped - unnumbered_ : 0;
  unnumbered_ = 0;
  next_ = *check.number + 1;
  if (check.fault != frame_fault::none) {
    count_fault(check);
    return;
  }
  if (kernel_.empty()) {
    file_->write_line(std::string(check.json));
  } else {
    // The kernel first; every other field as the guest's runner wrote it.
    file_->write_line(
        "{\"kernel\":" +
        json(kernel_).dump(-1, ' ', false, json::error_handler_t::replace) +
        "," + std::string(check.json.substr(1)));
  }
  ++written_;
}

void guest_events::take_end(std::string_view count) {
  const std::optional<std::size_t> lines =
      base::parse_number<std::size_t>(count);
  if (!lines || ended_) {
    if (garbled_++ == 0) {
      first_problem_ =
          ended_ ? "the log's end twice" : "an end without a count";
    }
    return;
  }
  ended_ = *lines;
  // Lines after the last that came.
  const std::size_t skipped = *lines >= next_ ? *lines + 1 - next_ : 0;
  missing_ += skipped > unnumbered_ ? skipped - unnumbered_ : 0;
  unnumbered_ = 0;
  next_ = std::max(next_, *lines + 1);
}

void guest_events::take_unended() { ++cut_; }

bool guest_events::whole() const {
  return ended_ && cut_ + garbled_ + too_long_ + missing_ == 0;
}

std::string guest_events::incomplete_text() const {
  if (whole()) {
    return {};
  }
  std::string parts;
  const auto add = [&parts](std::size_t count, const std::string &part) {
    if (count > 0) {
      parts += (parts.empty() ? "" : ", ") + part;
    }
  };
  add(cut_, plural(cut_, "line") + " cut");
  add(garbled_, plural(garbled_, "line") + " garbled (" + first_problem_ + ")");
  add(too_long_, plural(too_long_, "line") + " longer than " +
                     std::to_string(protocol::event_json_bound) + " bytes");
  add(missing_, plural(missing_, "line") + " that never came");
  if (!ended_) {
    add(1, "the guest ended before its log did");
  }
  return "the event log lacks lines of this guest: " + parts + "; " +
         plural(written_, "line") + " written";
}

} // namespace kernel
