// A tracepoint's format file, as tracefs gives it: each field's offset and
// size, never assumed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runner {

// A format file is a few hundred bytes; a larger one is not a format.
constexpr std::size_t longest_format = 65536;
// So are the fields of one tracepoint.
constexpr std::size_t most_fields = 64;

struct tracepoint_field {
  std::string name;
  std::size_t offset = 0;
  std::size_t size = 0;
  bool is_signed = false;
  // "__data_loc": the field holds the string's offset (low 16 bits) and
  // length (high 16 bits) within the record.
  bool dynamic = false;
  // "char NAME[N]": a string within the field's own bytes.
  bool inline_text = false;
};

struct tracepoint_format {
  std::string name; // sched_process_exec
  std::uint32_t id = 0;
  std::vector<tracepoint_field> fields;

  [[nodiscard]] const tracepoint_field *field(std::string_view wanted) const;
};

// A format file's bytes, as tracefs gives them; nullopt with the reason in
// problem for bytes that are not one.
std::optional<tracepoint_format> parse_format(std::string_view bytes,
                                              std::string &problem);

} // namespace runner
