// The parser of a tracepoint's format file.
#include "events/tracepoint_format.h"

#include "numbers.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

namespace runner {
namespace {

// Turns the text of a tracepoint's format file into its name, ID and fields. parse_format walks
// the bytes line by line, gives each field line to parse_field and passes over lines it does not
// know. One malformed ID or field line refuses the whole file, with the reason in problem; a
// parsed format is then searched by field name.
constexpr std::string_view field_start = "field:";

// One "\tfield:DECLARATION;\toffset:N;\tsize:N;\tsigned:N;" line after the
// "field:" that starts it.
std::optional<tracepoint_field> parse_field(std::string_view line) {
  const std::size_t declaration_end = line.find(';');
  if (declaration_end == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view declaration = line.substr(0, declaration_end);
  tracepoint_field field;
  field.dynamic = declaration.starts_with("__data_loc ");
  // The last space parts type from name: "__data_loc char[] filename" gives "filename", and "char
  // comm[16]" gives "comm[16]", cut at its bracket to "comm".
  const std::size_t name_start = declaration.rfind(' ');
  if (name_start == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view name = declaration.substr(name_start + 1);
  const std::size_t bracket = name.find('[');
  const std::string_view type = declaration.substr(0, name_start);
  // The type must be exactly "char": an "unsigned char" or int array is not taken for text.
  field.inline_text = bracket != std::string_view::npos && type == "char";
  field.name = name.substr(0, bracket);
  if (field.name.empty()) {
    return std::nullopt;
  }
  // The attributes, each "NAME:VALUE;", in any order.
  std::string_view rest = line.substr(declaration_end + 1);
  bool have_offset = false;
  bool have_size = false;
  for (std::size_t attribute = 0; attribute < 8 && !rest.empty(); ++attribute) {
    const std::size_t end = rest.find(';');
    std::string_view item = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view()
                                         : rest.substr(end + 1);
    item.remove_prefix(std::min(item.find_first_not_of(" \t"), item.size()));
    const std::size_t colon = item.find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    const std::string_view key = item.substr(0, colon);
    const std::optional<std::size_t> value =
        base::parse_number<std::size_t>(item.substr(colon + 1));
    // This comes before the key is looked at, so even an unknown attribute must have a number.
    if (!value) {
      return std::nullopt;
    }
    if (key == "offset") {
      field.offset = *value;
      have_offset = true;
    } else if (key == "size") {
      field.size = *value;
      have_size = true;
    } else if (key == "signed") {
      field.is_signed = *value != 0;
    }
  }
  // Offset and size are required, while a missing "signed" leaves the field unsigned. With both
  // capped at longest_format, their sum cannot overflow.
  if (!have_offset || !have_size || field.size == 0 ||
      field.offset > longest_format || field.size > longest_format) {
    return std::nullopt;
  }
  return field;
}

} // namespace

// The pointer is into fields, so it holds only while the format lives and its vector is unchanged;
// null where no field has the name.
const tracepoint_field *
tracepoint_format::field(std::string_view wanted) const {
  const auto found =
      std::find_if(fields.begin(), fields.end(), [wanted](const auto &entry) {
        return entry.name == wanted;
      });
  return found == fields.end() ? nullptr : &*found;
}

std::optional<tracepoint_format> parse_format(std::string_view bytes,
                                              std::string &problem) {
  if (bytes.size() > longest_format) {
    problem =
        "a format longer than " + std::to_string(longest_format) + " bytes";
    return std::nullopt;
  }
  tracepoint_format format;
  bool have_id = false;
  while (!bytes.empty()) {
    const std::size_t end = std::min(bytes.find('\n'), bytes.size());
    std::string_view line = bytes.substr(0, end);
    // A last line without a line feed has end equal to the size, and the min keeps end + 1 from
    // passing it.
    bytes.remove_prefix(std::min(end + 1, bytes.size()));
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    if (line.starts_with("name: ")) {
      format.name = line.substr(6);
    } else if (line.starts_with("ID: ")) {
      const std::optional<std::uint32_t> id =
          base::parse_number<std::uint32_t>(line.substr(4));
      if (!id) {
        problem = "an ID that is no number";
        return std::nullopt;
      }
      format.id = *id;
      have_id = true;
    } else if (line.starts_with(field_start)) {
      std::optional<tracepoint_field> field =
          parse_field(line.substr(field_start.size()));
      if (!field) {
        problem = "a field line that is not one: " + std::string(line);
        return std::nullopt;
      }
      // Checked before the push: the 64th field is taken, the 65th refused.
      if (format.fields.size() == most_fields) {
        problem = "more than " + std::to_string(most_fields) + " fields";
        return std::nullopt;
      }
      format.fields.push_back(std::move(*field));
    }
  }
  // have_id tells an ID of 0 that was read from none at all.
  if (format.name.empty() || !have_id) {
    problem = "no name and ID";
    return std::nullopt;
  }
  return format;
}

} // namespace runner
