// Ring buffer records, decoded with the tracepoints' own formats.
#include "events/perf_records.h"

#include "events/tracepoint_format.h"

#include <algorithm>
#include <cstring>
#include <linux/perf_event.h>
#include <optional>
#include <string>

namespace runner {
namespace {

// Little- or big-endian as the kernel wrote it: in the machine's own order.
std::uint64_t read_unsigned(std::span<const std::byte> bytes) {
  // The kernel writes a field at whatever offset its format gives, so the bytes are copied out
  // with memcpy instead of being read through a cast pointer, which could be misaligned. Each
  // width goes through an integer of that same width, so the result is right in either byte order.
  std::uint64_t value = 0;
  switch (bytes.size()) {
  case 1: {
    std::uint8_t narrow = 0;
    std::memcpy(&narrow, bytes.data(), 1);
    value = narrow;
    break;
  }
  case 2: {
    std::uint16_t narrow = 0;
    std::memcpy(&narrow, bytes.data(), 2);
    value = narrow;
    break;
  }
  case 4: {
    std::uint32_t narrow = 0;
    std::memcpy(&narrow, bytes.data(), 4);
    value = narrow;
    break;
  }
  // Takes every size but 1, 2 and 4 to be 8 bytes. Callers must rule out other sizes first, as
  // integer_field does with is_integer_size and text_field with its test for 4; a shorter span
  // would be read past its end.
  default:
    std::memcpy(&value, bytes.data(), 8);
    break;
  }
  return value;
}

bool is_integer_size(std::size_t size) {
  return size == 1 || size == 2 || size == 4 || size == 8;
}

// The field's bytes within the raw record, or none when it lies outside.
std::optional<std::span<const std::byte>>
field_bytes(std::span<const std::byte> raw, const tracepoint_field &field) {
  // The offset is tested first so that the subtraction cannot wrap below zero. Adding offset and
  // size instead could overflow and let a bad field through. A field that ends exactly at the end
  // of raw is accepted.
  if (field.offset > raw.size() || field.size > raw.size() - field.offset) {
    return std::nullopt;
  }
  return raw.subspan(field.offset, field.size);
}

// Gives none where the format lacks the field, where the field is dynamic (its bytes then hold a
// location, not a value), where its size is no integer's, or where it lies outside raw. Callers
// thus need not tell an older format from a short record.
std::optional<std::int64_t> integer_field(std::span<const std::byte> raw,
                                          const tracepoint_format &format,
                                          std::string_view name) {
  const tracepoint_field *field = format.field(name);
  if (field == nullptr || field->dynamic || !is_integer_size(field->size)) {
    return std::nullopt;
  }
  const std::optional<std::span<const std::byte>> bytes =
      field_bytes(raw, *field);
  if (!bytes) {
    return std::nullopt;
  }
  const std::uint64_t value = read_unsigned(*bytes);
  if (!field->is_signed || field->size == 8) {
    return static_cast<std::int64_t>(value);
  }
  // Sign-extended from the field's own width.
  const unsigned shift = 64U - 8U * static_cast<unsigned>(field->size);
  // The shift puts the field's top bit at bit 63, and the arithmetic shift back copies it
  // downwards. For a 2-byte field the shift is 48, so 0xfffe becomes 0xfffe000000000000 and then
  // -2. Unsigned fields have returned above with their upper bits zero.
  return static_cast<std::int64_t>(value << shift) >> shift;
}

// Up to the first NUL within bytes.
std::string text_until_nul(std::span<const std::byte> bytes) {
  // Where there is no NUL, find gives the end and the whole span is taken, so the text never runs
  // past its field.
  const auto *begin = reinterpret_cast<const char *>(bytes.data());
  return {begin, static_cast<std::size_t>(
                     std::find(begin, begin + bytes.size(), '\0') - begin)};
}

// Reads both forms of text: characters held in the field itself, and a dynamic field whose 4 bytes
// say where in the record the characters are. Other fields give none, so an absent text stays
// distinct from an empty one.
std::optional<std::string> text_field(std::span<const std::byte> raw,
                                      const tracepoint_format &format,
                                      std::string_view name) {
  const tracepoint_field *field = format.field(name);
  if (field == nullptr) {
    return std::nullopt;
  }
  const std::optional<std::span<const std::byte>> bytes =
      field_bytes(raw, *field);
  if (!bytes) {
    return std::nullopt;
  }
  if (field->inline_text) {
    return text_until_nul(*bytes);
  }
  if (!field->dynamic || field->size != 4) {
    return std::nullopt;
  }
  const auto location = static_cast<std::uint32_t>(read_unsigned(*bytes));
  constexpr std::uint32_t low_half = 0xffffU;
  // The low half is the offset from the start of raw and the high half is the length. 0x0010002c,
  // for example, means 16 bytes at offset 44. The pair is wrapped as a field so that field_bytes
  // checks its bounds too, as both numbers come from the record.
  const tracepoint_field text{"", location & low_half, location >> 16U};
  if (text.size == 0) {
    return std::string();
  }
  const std::optional<std::span<const std::byte>> text_bytes =
      field_bytes(raw, text);
  if (!text_bytes) {
    return std::nullopt;
  }
  return text_until_nul(*text_bytes);
}

std::optional<pid_t> pid_field(std::span<const std::byte> raw,
                               const tracepoint_format &format,
                               std::string_view name) {
  const std::optional<std::int64_t> value = integer_field(raw, format, name);
  if (!value) {
    return std::nullopt;
  }
  return static_cast<pid_t>(*value);
}

// Asks for every field whatever the kind, and those the format lacks stay empty. One decoder thus
// serves all the tracepoints, and the time, CPU and thread are filled in by decode_sample from the
// sample's head.
kernel_event decode_raw(event_kind kind, const tracepoint_format &format,
                        std::span<const std::byte> raw) {
  kernel_event event;
  event.kind = kind;
  event.pid = pid_field(raw, format, "pid");
  event.old_pid = pid_field(raw, format, "old_pid");
  event.parent_pid = pid_field(raw, format, "parent_pid");
  event.child_pid = pid_field(raw, format, "child_pid");
  if (const std::optional<std::int64_t> dead =
          integer_field(raw, format, "group_dead")) {
    event.group_dead = *dead != 0;
  }
  event.filename = text_field(raw, format, "filename");
  event.comm = text_field(raw, format, "comm");
  // A format that names its text child_comm rather than comm still fills comm; where both exist,
  // comm wins.
  if (!event.comm) {
    event.comm = text_field(raw, format, "child_comm");
  }
  return event;
}

// The leading fields of a sample: PERF_SAMPLE_TID, TIME and CPU.
struct sample_head {
  std::uint32_t pid;
  std::uint32_t tid;
  std::uint64_t time;
  std::uint32_t cpu;
  std::uint32_t reserved;
  std::uint32_t raw_size;
};
// Summed by hand because sizeof(sample_head) would be 32 with its tail padding, while the record
// has 28 bytes before the raw data.
constexpr std::size_t sample_head_size = 4 + 4 + 8 + 4 + 4 + 4;

// Returns an empty string on success and a reason otherwise. A sample whose type matches none of
// the formats is no error: it adds no event and still returns empty.
std::string decode_sample(std::span<const std::byte> body,
                          std::span<const known_format> formats,
                          ring_records &into) {
  if (body.size() < sample_head_size) {
    return "a sample shorter than its fixed fields";
  }
  sample_head head{};
  std::memcpy(&head.pid, body.data(), 4);
  std::memcpy(&head.tid, body.data() + 4, 4);
  std::memcpy(&head.time, body.data() + 8, 8);
  std::memcpy(&head.cpu, body.data() + 16, 4);
  // The raw size is at 24, as the 4 bytes at 20 are the reserved half of the CPU field.
  std::memcpy(&head.raw_size, body.data() + 24, 4);
  const std::span<const std::byte> rest = body.subspan(sample_head_size);
  if (head.raw_size > rest.size()) {
    return "a sample whose raw data runs past its record";
  }
  const std::span<const std::byte> raw = rest.first(head.raw_size);
  // Which tracepoint: the common_type field, as every format has it.
  for (const known_format &known : formats) {
    // The type is looked up through each format in turn, and the first whose id equals it decodes
    // the whole record, so the ids in formats should be distinct.
    const std::optional<std::int64_t> type =
        integer_field(raw, known.format, "common_type");
    if (type && *type == static_cast<std::int64_t>(known.format.id)) {
      kernel_event event = decode_raw(known.kind, known.format, raw);
      event.time_ns = head.time;
      event.cpu = head.cpu;
      event.thread = static_cast<pid_t>(head.tid);
      event.group = static_cast<pid_t>(head.pid);
      into.events.push_back(std::move(event));
      return {};
    }
  }
  return {};
}

} // namespace

std::string_view event_name(event_kind kind) {
  switch (kind) {
  case event_kind::fork:
    return "sched_process_fork";
  case event_kind::exit:
    return "sched_process_exit";
  case event_kind::exec:
    return "sched_process_exec";
  case event_kind::prepare_exec:
    return "sched_prepare_exec";
  }
  return "unknown";
}

// Appends to into without clearing it, so several buffers can be gathered in one ring_records.
// When a reason is returned, the events and losses decoded before the bad record are still there.
std::string decode_records(std::span<const std::byte> bytes,
                           std::span<const known_format> formats,
                           ring_records &into) {
  constexpr std::size_t header_size = sizeof(perf_event_header);
  // Each record is at least its header long: the loop ends.
  while (!bytes.empty()) {
    if (bytes.size() < header_size) {
      return "a record cut within its header";
    }
    perf_event_header header{};
    std::memcpy(&header, bytes.data(), header_size);
    // The size counts the header itself. A 48-byte record has an 8-byte header and a 40-byte body,
    // of which a sample's head takes 28 and leaves 12 for raw data. A size below 8 would make the
    // subtraction below wrap.
    if (header.size < header_size || header.size > bytes.size()) {
      return "a record of " + std::to_string(header.size) + " bytes where " +
             std::to_string(bytes.size()) + " are left";
    }
    const std::span<const std::byte> body =
        bytes.subspan(header_size, header.size - header_size);
    bytes = bytes.subspan(header.size);
    if (header.type == PERF_RECORD_LOST) {
      std::uint64_t lost = 0;
      if (body.size() < 16) {
        return "a lost record shorter than its count";
      }
      // The first 8 bytes of the body are the event's id; the count follows them.
      std::memcpy(&lost, body.data() + 8, 8);
      // A lost record counts as one loss at least, so that lost being zero means that no such
      // record was seen.
      into.lost += std::max<std::uint64_t>(lost, 1);
    } else if (header.type == PERF_RECORD_SAMPLE) {
      std::string problem = decode_sample(body, formats, into);
      if (!problem.empty()) {
        return problem;
      }
    }
  }
  return {};
}

std::string describe_event(const kernel_event &event) {
  std::string line(event_name(event.kind));
  line += " thread=" + std::to_string(event.thread);
  const auto add_number = [&line](const char *name,
                                  const std::optional<pid_t> &value) {
    // Fields that the kernel did not give are left out of the line, so a missing pid is not shown
    // as 0.
    if (value) {
      line += std::string(" ") + name + "=" + std::to_string(*value);
    }
  };
  add_number("pid", event.pid);
  add_number("old_pid", event.old_pid);
  add_number("child_pid", event.child_pid);
  if (event.group_dead) {
    line += *event.group_dead ? " group_dead=true" : " group_dead=false";
  }
  return line;
}

} // namespace runner
