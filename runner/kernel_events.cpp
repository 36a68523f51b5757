// Tracepoint formats, ring buffer records and the judge of a run's events.
#include "kernel_events.h"

#include "numbers.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <linux/perf_event.h>

namespace runner {
namespace {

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
  // The last space parts the type from the name, since a type can hold spaces itself: "unsigned
  // short common_type" gives the name "common_type", and "char comm[16]" gives the type "char" and
  // the name "comm[16]".
  const std::size_t name_start = declaration.rfind(' ');
  if (name_start == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view name = declaration.substr(name_start + 1);
  const std::size_t bracket = name.find('[');
  const std::string_view type = declaration.substr(0, name_start);
  // A bracket in the name with the type "char" means that the text lies in the record itself. In
  // "__data_loc char[] filename" the bracket belongs to the type, so that field is dynamic and not
  // inline.
  field.inline_text = bracket != std::string_view::npos && type == "char";
  field.name = name.substr(0, bracket);
  if (field.name.empty()) {
    return std::nullopt;
  }
  // The attributes, each "NAME:VALUE;", in any order.
  std::string_view rest = line.substr(declaration_end + 1);
  bool have_offset = false;
  bool have_size = false;
  // Each turn takes one item off the front of rest, and the bound of eight caps the work on a
  // malformed line. A well-formed line uses three.
  for (std::size_t attribute = 0; attribute < 8 && !rest.empty(); ++attribute) {
    const std::size_t end = rest.find(';');
    std::string_view item = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view()
                                         : rest.substr(end + 1);
    // For an empty or blank item find_first_not_of gives npos, and the minimum then removes just
    // what is there. Removing more than the view holds would be undefined.
    item.remove_prefix(std::min(item.find_first_not_of(" \t"), item.size()));
    const std::size_t colon = item.find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    const std::string_view key = item.substr(0, colon);
    const std::optional<std::size_t> value =
        base::parse_number<std::size_t>(item.substr(colon + 1));
    // A value that is no number refuses the whole line, even under a key that is not read below.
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
  // Offset and size have no usable default, so both must have been given, while "signed" may be
  // absent. A size of 0 would make a field with no bytes to read.
  if (!have_offset || !have_size || field.size == 0 ||
      field.offset > longest_format || field.size > longest_format) {
    return std::nullopt;
  }
  return field;
}

// Little- or big-endian as the kernel wrote it: in the machine's own order.
std::uint64_t read_unsigned(std::span<const std::byte> bytes) {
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
  // Copies eight bytes whatever the span's size is, so a caller must have made sure of 1, 2, 4 or
  // 8 first, as integer_field and text_field do.
  default:
    std::memcpy(&value, bytes.data(), 8);
    break;
  }
  return value;
}

// The widths that read_unsigned can take. Another size would fall into its eight-byte case and
// read past a shorter field.
bool is_integer_size(std::size_t size) {
  return size == 1 || size == 2 || size == 4 || size == 8;
}

// The field's bytes within the raw record, or none when it lies outside.
std::optional<std::span<const std::byte>>
field_bytes(std::span<const std::byte> raw, const tracepoint_field &field) {
  // The offset is compared first, so the subtraction cannot wrap. The offset and size come from
  // the format or from a record's own location word, and neither is known to fit this record.
  if (field.offset > raw.size() || field.size > raw.size() - field.offset) {
    return std::nullopt;
  }
  return raw.subspan(field.offset, field.size);
}

// None stands for each way of having no number: the format lacks the field, it is dynamic, its
// width is no integer's, or it lies outside the record. Callers pass the none on instead of
// putting a 0 in its place.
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
  // An unsigned field keeps its plain value, and one of eight bytes has no higher bits left to
  // fill.
  if (!field->is_signed || field->size == 8) {
    return static_cast<std::int64_t>(value);
  }
  // Sign-extended from the field's own width.
  const unsigned shift = 64U - 8U * static_cast<unsigned>(field->size);
  // For a signed two-byte 0xfffe the shift is 48: the left shift puts the field's sign bit at the
  // top, and the arithmetic right shift copies it down, which gives -2 and not 65534.
  return static_cast<std::int64_t>(value << shift) >> shift;
}

// Up to the first NUL within bytes.
std::string text_until_nul(std::span<const std::byte> bytes) {
  // Where there is no NUL, find stops at the end of the span, so the text is the whole field and
  // nothing beyond it is read.
  const auto *begin = reinterpret_cast<const char *>(bytes.data());
  return {begin, static_cast<std::size_t>(
                     std::find(begin, begin + bytes.size(), '\0') - begin)};
}

// Reads both ways a tracepoint stores text: inside the field itself, or elsewhere in the record
// with the field holding a four-byte word that says where. A field of another shape gives none.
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
  // The word's low half is the text's offset from the start of the raw record and its high half is
  // the length. 0x000c0028 means 12 bytes at offset 40.
  const auto location = static_cast<std::uint32_t>(read_unsigned(*bytes));
  constexpr std::uint32_t low_half = 0xffffU;
  // The location is dressed as a field so that field_bytes checks its bounds as it does for any
  // other. A record whose word points outside it gives none.
  const tracepoint_field text{"", location & low_half, location >> 16U};
  // A present but empty text is an empty string, which differs from the none of a missing field.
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

// Asks for the same names whatever the kind is. Those that the format lacks stay none, and as an
// empty optional equals no PID, a missing field cannot pass for a match in the checks below.
kernel_event decode_raw(event_kind kind, const tracepoint_format &format,
                        std::span<const std::byte> raw) {
  kernel_event event;
  event.kind = kind;
  event.pid = pid_field(raw, format, "pid");
  event.old_pid = pid_field(raw, format, "old_pid");
  event.parent_pid = pid_field(raw, format, "parent_pid");
  event.child_pid = pid_field(raw, format, "child_pid");
  // Stays none on a kernel whose exit tracepoint has no such field, so that the checks can tell
  // "not said" from "false".
  if (const std::optional<std::int64_t> dead =
          integer_field(raw, format, "group_dead")) {
    event.group_dead = *dead != 0;
  }
  event.filename = text_field(raw, format, "filename");
  event.comm = text_field(raw, format, "comm");
  // The fork tracepoint has no plain "comm" but names the new task's as "child_comm".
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
  // The kernel pads the CPU number to eight bytes with this word. It is not copied, but it is why
  // the raw size stands at byte 24.
  std::uint32_t reserved;
  std::uint32_t raw_size;
};
// 28 bytes, written out as a sum because sizeof(sample_head) may be 32: the 64-bit time can make
// the compiler pad the end. The raw data starts right after these 28 bytes, so sizeof would skip
// its first four.
constexpr std::size_t sample_head_size = 4 + 4 + 8 + 4 + 4 + 4;

// Adds at most one event to into and returns a problem in words, empty when there is none. The
// sample must have been recorded with exactly the fields of sample_head followed by the raw data,
// since nothing in the body says which fields it holds.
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
  std::memcpy(&head.raw_size, body.data() + 24, 4);
  const std::span<const std::byte> rest = body.subspan(sample_head_size);
  // Must come before first(), whose behaviour is undefined for a count larger than the span.
  if (head.raw_size > rest.size()) {
    return "a sample whose raw data runs past its record";
  }
  const std::span<const std::byte> raw = rest.first(head.raw_size);
  // Which tracepoint: the common_type field, as every format has it.
  for (const known_format &known : formats) {
    // The type is read at the offset each format itself gives, then compared with that format's
    // ID. The first match decides how the remaining bytes are read.
    const std::optional<std::int64_t> type =
        integer_field(raw, known.format, "common_type");
    if (type && *type == static_cast<std::int64_t>(known.format.id)) {
      kernel_event event = decode_raw(known.kind, known.format, raw);
      event.time_ns = head.time;
      event.cpu = head.cpu;
      // In perf's terms the sample's tid is the thread and its pid is the thread group. Both are
      // numbered in the PID namespace of whoever opened the event, unlike the PIDs within the raw
      // data; in_first_numbering reconciles the two.
      event.thread = static_cast<pid_t>(head.tid);
      event.group = static_cast<pid_t>(head.pid);
      into.events.push_back(std::move(event));
      return {};
    }
  }
  // A sample of a tracepoint that is not among the formats is dropped without a problem.
  return {};
}

// The fields that each tracepoint must have for the judge.
struct needed_fields {
  event_kind kind;
  std::array<std::string_view, 3> names; // "": none
};
// Without these fields check_events could not reach a verdict. group_dead is not asked for, as the
// checks do without it where it is absent, and sched_prepare_exec needs no PID field because
// check_prepare goes by the sample's thread.
constexpr std::array needed{
    needed_fields{event_kind::fork, {"common_type", "child_pid", ""}},
    needed_fields{event_kind::exit, {"common_type", "pid", ""}},
    needed_fields{event_kind::exec, {"common_type", "pid", "old_pid"}},
    needed_fields{event_kind::prepare_exec, {"common_type", "", ""}},
};

// The field that names the task each tracepoint fired in: the parent of a
// fork, the task that exits, the task that execs (its new TID).
constexpr std::array own_fields{
    needed_fields{event_kind::fork, {"parent_pid", "", ""}},
    needed_fields{event_kind::exit, {"pid", "", ""}},
    needed_fields{event_kind::exec, {"pid", "", ""}},
    needed_fields{event_kind::prepare_exec, {"pid", "", ""}},
};

// Looks just at the formats given, so a tracepoint that the kernel does not have, and that is thus
// not among them, is not reported as missing a field. Empty when each wanted field is there.
std::string first_missing(std::span<const known_format> formats,
                          std::span<const needed_fields> wanted) {
  for (const known_format &known : formats) {
    for (const needed_fields &entry : wanted) {
      if (entry.kind != known.kind) {
        continue;
      }
      for (const std::string_view name : entry.names) {
        if (!name.empty() && known.format.field(name) == nullptr) {
          return known.format.name + " has no field " + std::string(name);
        }
      }
    }
  }
  return {};
}

// The counterpart in code of the own_fields table: a change to one needs the same change in the
// other.
std::optional<pid_t> own_thread(const kernel_event &event) {
  return event.kind == event_kind::fork ? event.parent_pid : event.pid;
}

bool has_exit_of(std::span<const kernel_event> events, pid_t who) {
  return std::any_of(events.begin(), events.end(), [who](const auto &event) {
    return event.kind == event_kind::exit && event.pid == who;
  });
}

std::string number(pid_t value) { return std::to_string(value); }

// The exits before the exec: of the old leader and of every thread created
// before it but the one that became it, each with group_dead false where
// the kernel says it. A thread the new image makes (a sanitizer's runtime
// does) is none of the exec's business.
std::string check_exits(std::span<const kernel_event> before, pid_t pid,
                        pid_t former,
                        std::span<const kernel_event> after_start) {
  // A thread other than the leader takes over the PID when it execs, so the old leader has to exit
  // first. With PID 100 and threads 101 and 102, an exec from 102 needs exits of 100 and 101
  // before it, and none of 102.
  if (!has_exit_of(before, pid)) {
    return "no sched_process_exit of the old leader " + number(pid) +
           " before the exec";
  }
  for (const pid_t thread : threads_made(before)) {
    if (thread != former && !has_exit_of(before, thread)) {
      return "no sched_process_exit of thread " + number(thread) +
             " before the exec";
    }
  }
  // Searches past the exec too: the execing thread does not exit, it lives on under the PID, so
  // its old TID must not show an exit at any point after the start.
  if (has_exit_of(after_start, former)) {
    return "a sched_process_exit of the execing thread's old TID " +
           number(former);
  }
  for (const kernel_event &event : before) {
    // The execing thread is still alive at each of these exits, so none of them can be the group's
    // last. A kernel that does not give group_dead passes.
    if (event.kind == event_kind::exit && event.group_dead.value_or(false)) {
      return "group_dead is true for the exit of " +
             number(event.pid.value_or(0)) + " before the exec";
    }
  }
  return {};
}

// Where the kernel has sched_prepare_exec: one from the old TID before the
// first exit that the exec caused.
// The threads the exec kills exit after it; a leader that had ended on
// its own (a scenario's) exits before it, which the order cannot tell
// apart, so only its place before the exec is asked.
std::string check_prepare(std::span<const kernel_event> before, pid_t former) {
  const bool prepared =
      std::any_of(before.begin(), before.end(), [former](const auto &event) {
        // Compares the thread the event fired in, which at this point still has its old TID; the
        // change to the PID comes later in the exec.
        return event.kind == event_kind::prepare_exec && event.thread == former;
      });
  return prepared ? std::string()
                  : "no sched_prepare_exec from the old TID " + number(former) +
                        " before the exec";
}

std::string check_last_exit(std::span<const kernel_event> after, pid_t pid) {
  // Searched from the end, because threads of the new image may exit before the process does, and
  // those exits are not the group's last.
  const auto last =
      std::find_if(after.rbegin(), after.rend(), [](const auto &event) {
        return event.kind == event_kind::exit;
      });
  // Nothing to judge where no exit was seen after the exec, or where the kernel does not give
  // group_dead.
  if (last == after.rend() || !last->group_dead) {
    return {};
  }
  if (!*last->group_dead || last->pid != pid) {
    return "the last sched_process_exit is not the PID's with group_dead "
           "true";
  }
  return {};
}

} // namespace

// The pointer leads into this format's own fields: it dangles once the format is gone or its
// fields change. Null when no field has the name.
const tracepoint_field *
tracepoint_format::field(std::string_view wanted) const {
  const auto found =
      std::find_if(fields.begin(), fields.end(), [wanted](const auto &entry) {
        return entry.name == wanted;
      });
  return found == fields.end() ? nullptr : &*found;
}

// Reads a tracepoint's format text line by line and passes over lines it does not know, such as
// "print fmt". Each return of none sets problem; on success problem is left as it was.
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
    // Both minimums serve a last line without a line feed: for "ID: 5" end is 5, and 5 bytes are
    // removed, not 6.
    const std::size_t end = std::min(bytes.find('\n'), bytes.size());
    std::string_view line = bytes.substr(0, end);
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
      if (format.fields.size() == most_fields) {
        problem = "more than " + std::to_string(most_fields) + " fields";
        return std::nullopt;
      }
      format.fields.push_back(std::move(*field));
    }
  }
  // A format without fields gets through here; missing_field is what finds that the needed ones
  // are absent.
  if (format.name.empty() || !have_id) {
    problem = "no name and ID";
    return std::nullopt;
  }
  return format;
}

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

// Walks the records by the size in each header, so types it does not read are stepped over. The
// bytes must start at a record's header. On a problem it stops, and the events and losses already
// added to into stay there.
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
    // Copied out because the bytes need not be aligned for the header's type.
    std::memcpy(&header, bytes.data(), header_size);
    // A size below the header's would wrap the subtraction below, and a size of 0 would keep the
    // loop on the same record for ever.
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
      // The body starts with the event's eight-byte ID; the count follows it. A lost record counts
      // as one loss at least, even if its count is 0, so that a loss cannot go unnoticed.
      std::memcpy(&lost, body.data() + 8, 8);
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

std::string missing_field(std::span<const known_format> formats) {
  return first_missing(formats, needed);
}

// To be asked before in_first_numbering is relied on: an event without its own field would keep
// its thread in the other numbering.
std::string missing_own_field(std::span<const known_format> formats) {
  return first_missing(formats, own_fields);
}

// The samples' thread IDs are in the opener's PID namespace, the tracepoints' own fields in the
// kernel's first one. The exec whose thread is pid links the two: if its pid field says 4321 where
// the runner knows the process as 7, the result is 4321, and that is the PID to give check_events.
// Without such an exec the events stay unchanged.
std::optional<pid_t> in_first_numbering(std::vector<kernel_event> &events,
                                        pid_t pid) {
  const auto start =
      std::find_if(events.begin(), events.end(), [pid](const auto &event) {
        return event.kind == event_kind::exec && event.thread == pid;
      });
  if (start == events.end() || !start->pid) {
    return std::nullopt;
  }
  const pid_t first = *start->pid;
  for (kernel_event &event : events) {
    if (const std::optional<pid_t> own = own_thread(event)) {
      // Replaces just the thread; the event's group keeps the sample's numbering.
      event.thread = *own;
    }
  }
  return first;
}

// Expects events in time order, as it does not sort them. For PID 100 and its thread 101 a good
// run is: exec with pid and old_pid 100, fork of 101, prepare_exec from 101 where the kernel has
// it, exit of 100, exec with pid 100 and old_pid 101, and at the end an exit of 100 with
// group_dead true. Returns the first departure in words, empty when there is none.
std::string check_events(std::span<const kernel_event> events, pid_t pid,
                         bool has_prepare_exec) {
  const auto is_exec = [](const kernel_event &event) {
    return event.kind == event_kind::exec;
  };
  const auto start = std::find_if(events.begin(), events.end(), is_exec);
  // The run's start is itself an exec, made by a process whose PID does not change, so its pid and
  // old_pid are equal. What came before it is left out of the checks.
  if (start == events.end() || start->pid != pid || start->old_pid != pid) {
    return "no sched_process_exec of the run's own start";
  }
  const std::span<const kernel_event> after_start(start + 1, events.end());
  const auto execs =
      std::count_if(after_start.begin(), after_start.end(), is_exec);
  // The count of 1 also guarantees that the search below finds an exec to dereference.
  if (execs != 1) {
    return std::to_string(execs) +
           " sched_process_exec events after the run's own start, not 1";
  }
  const auto exec =
      std::find_if(after_start.begin(), after_start.end(), is_exec);
  if (exec->pid != pid) {
    return "the sched_process_exec names pid " + number(exec->pid.value_or(0)) +
           ", not the run's PID";
  }
  // A missing old_pid becomes 0, which is no thread's ID, and so ends at the check for a thread
  // seen created.
  const pid_t former = exec->old_pid.value_or(0);
  if (former == pid) {
    return "the exec came from the main thread: its old_pid is the PID";
  }
  // Looks between the two execs alone: the old TID must belong to a thread that the run's first
  // image made.
  const bool created = std::any_of(
      after_start.begin(), exec, [former](const kernel_event &event) {
        return event.kind == event_kind::fork && event.child_pid == former;
      });
  if (!created) {
    return "the exec's old_pid " + number(former) +
           " names no thread the events saw created";
  }
  const std::span<const kernel_event> before(after_start.begin(), exec);
  const std::span<const kernel_event> after(exec + 1, after_start.end());
  std::string problem = check_exits(before, pid, former, after_start);
  if (problem.empty() && has_prepare_exec) {
    problem = check_prepare(before, former);
  }
  if (problem.empty()) {
    problem = check_last_exit(after, pid);
  }
  return problem;
}

// In the order of the events; a fork whose child_pid could not be read is left out.
std::vector<pid_t> threads_made(std::span<const kernel_event> events) {
  std::vector<pid_t> threads;
  for (const kernel_event &event : events) {
    if (event.kind == event_kind::fork && event.child_pid) {
      threads.push_back(*event.child_pid);
    }
  }
  return threads;
}

std::string describe_event(const kernel_event &event) {
  std::string line(event_name(event.kind));
  line += " thread=" + number(event.thread);
  const auto add_number = [&line](const char *name,
                                  const std::optional<pid_t> &value) {
    // A field that was not read is left out of the line, so that it is not mistaken for a 0.
    if (value) {
      line += std::string(" ") + name + "=" + number(*value);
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

std::string_view connector_name(connector_kind kind) {
  switch (kind) {
  case connector_kind::fork:
    return "PROC_EVENT_FORK";
  case connector_kind::exec:
    return "PROC_EVENT_EXEC";
  case connector_kind::exit:
    return "PROC_EVENT_EXIT";
  }
  return "unknown";
}

namespace {

// The proc_event in a connector message's data, if it is one of the kinds
// read.
std::optional<connector_event>
decode_proc_event(std::span<const std::byte> data) {
  // what, cpu, timestamp_ns, then the event's own fields.
  constexpr std::size_t head_size = 16;
  if (data.size() < head_size) {
    return std::nullopt;
  }
  std::uint32_t what = 0;
  connector_event event;
  std::memcpy(&what, data.data(), 4);
  std::memcpy(&event.cpu, data.data() + 4, 4);
  std::memcpy(&event.time_ns, data.data() + 8, 8);
  const std::span<const std::byte> fields = data.subspan(head_size);
  std::array<std::int32_t, 4> numbers{};
  // Takes whole numbers, four at most: 20 bytes of fields give 4, and 10 bytes give 2. Each kind
  // below then asks for as many as it reads.
  const std::size_t count = std::min(fields.size() / 4, numbers.size());
  std::memcpy(numbers.data(), fields.data(), count * 4);
  if (what == proc_event::PROC_EVENT_FORK && count == 4) {
    // A new thread's parent is its process's parent, not the thread that
    // made it: the fork is sorted by the child's thread group.
    event.kind = connector_kind::fork;
    // A fork's numbers are the parent's PID and thread group, then the child's PID and thread
    // group.
    event.parent_tgid = numbers[1];
    event.group = numbers[3];
    event.pid = numbers[2];
    event.tgid = numbers[3];
  } else if (what == proc_event::PROC_EVENT_EXEC && count >= 2) {
    event.kind = connector_kind::exec;
    event.group = numbers[1];
    event.pid = numbers[0];
    event.tgid = numbers[1];
  } else if (what == proc_event::PROC_EVENT_EXIT && count >= 3) {
    event.kind = connector_kind::exit;
    event.group = numbers[1];
    event.pid = numbers[0];
    event.tgid = numbers[1];
    // The kernel's raw exit code, not the exit status: a process that calls exit(1) has 256 here.
    event.exit_code = numbers[2];
  } else {
    return std::nullopt;
  }
  return event;
}

} // namespace

// One buffer may hold several netlink messages. Broken framing is a problem and ends the walk,
// with the events found so far kept in into; a well-framed message that is no process event read
// here is skipped.
std::string decode_connector(std::span<const std::byte> bytes,
                             std::vector<connector_event> &into) {
  constexpr std::size_t header_size = sizeof(nlmsghdr);
  constexpr std::size_t message_head = sizeof(cn_msg);
  // Each message is at least its header long: the loop ends.
  while (bytes.size() >= header_size) {
    nlmsghdr header{};
    std::memcpy(&header, bytes.data(), header_size);
    if (header.nlmsg_len < header_size || header.nlmsg_len > bytes.size()) {
      return "a netlink message of " + std::to_string(header.nlmsg_len) +
             " bytes where " + std::to_string(bytes.size()) + " are left";
    }
    const std::span<const std::byte> body =
        bytes.subspan(header_size, header.nlmsg_len - header_size);
    // Messages start on four-byte boundaries: one of 77 bytes is followed by the next at 80. The
    // last may come without its padding, hence the minimum.
    const std::size_t aligned = NLMSG_ALIGN(header.nlmsg_len);
    bytes = bytes.subspan(std::min(aligned, bytes.size()));
    // The connector sends its messages with the type NLMSG_DONE, so here it marks a payload and
    // not the end of a series.
    if (header.nlmsg_type != NLMSG_DONE || body.size() < message_head) {
      continue;
    }
    cn_msg message{};
    std::memcpy(&message, body.data(), message_head);
    const std::span<const std::byte> data = body.subspan(message_head);
    // The length is the sender's claim; first() below must not be given more than the data holds.
    if (message.id.idx != CN_IDX_PROC || message.len > data.size()) {
      continue;
    }
    if (std::optional<connector_event> event =
            decode_proc_event(data.first(message.len))) {
      into.push_back(*event);
    }
  }
  return bytes.empty() ? std::string() : "a netlink message cut in its header";
}

// A second witness beside the tracepoints. These messages do not carry the execing thread's old
// TID, so what is asked is that the exec names the PID as both thread and group. An empty
// thread_forks asks nothing of the forks.
std::string check_connector(std::span<const connector_event> events, pid_t pid,
                            std::span<const pid_t> thread_forks) {
  std::vector<const connector_event *> execs;
  for (const connector_event &event : events) {
    if (event.kind == connector_kind::exec) {
      execs.push_back(&event);
    }
  }
  if (execs.size() != 2) {
    return "the proc connector gave " + std::to_string(execs.size()) +
           " PROC_EVENT_EXEC messages, not 2 (the run's own start and its "
           "exec)";
  }
  // The events are taken in the order given, so the first exec is the run's start and the second
  // the one to judge.
  const connector_event &exec = *execs[1];
  if (exec.pid != pid || exec.tgid != pid) {
    return "the proc connector's PROC_EVENT_EXEC names process_pid " +
           number(exec.pid) + " and process_tgid " + number(exec.tgid) +
           ", not the PID twice";
  }
  for (const pid_t thread : thread_forks) {
    const bool forked = std::any_of(
        events.begin(), events.end(), [thread, pid](const auto &event) {
          // The group must be the PID as well: a forked child process would have a group of its
          // own.
          return event.kind == connector_kind::fork && event.pid == thread &&
                 event.tgid == pid;
        });
    if (!forked) {
      return "the proc connector gave no PROC_EVENT_FORK of thread " +
             number(thread);
    }
  }
  return {};
}

std::string describe_connector(const connector_event &event) {
  std::string line(connector_name(event.kind));
  line += (event.kind == connector_kind::fork ? " child_pid=" : " pid=") +
          number(event.pid);
  line += (event.kind == connector_kind::fork ? " child_tgid=" : " tgid=") +
          number(event.tgid);
  if (event.kind == connector_kind::exit) {
    line += " exit_code=" + std::to_string(event.exit_code);
  }
  return line;
}

// Finds the cgroup v2 entry in the text of /proc/PID/cgroup: "0::/a/b" gives "/a/b", and a v1 line
// such as "4:memory:/a" is passed over. None when the listing is too long, has no v2 entry, or has
// one whose path is not plain.
std::optional<std::string> unified_cgroup(std::string_view listing) {
  if (listing.size() > longest_cgroup_listing) {
    return std::nullopt;
  }
  constexpr std::string_view unified = "0::";
  while (!listing.empty()) {
    const std::size_t end = listing.find('\n');
    const std::string_view line = listing.substr(0, end);
    listing = end == std::string_view::npos ? std::string_view()
                                            : listing.substr(end + 1);
    if (!line.starts_with(unified)) {
      continue;
    }
    const std::string_view path = line.substr(unified.size());
    // The kernel adds " (deleted)" to the path of a removed cgroup and shows one outside the
    // reader's cgroup namespace with "/..". Neither names a directory below the cgroup root as the
    // reader sees it.
    const bool plain =
        path.starts_with('/') && path.find('\0') == std::string_view::npos &&
        !path.ends_with(" (deleted)") && !path.ends_with("/..") &&
        path.find("/../") == std::string_view::npos;
    if (!plain) {
      return std::nullopt;
    }
    return std::string(path);
  }
  return std::nullopt;
}

} // namespace runner
