// The records of a perf ring buffer, decoded with the formats of the
// tracepoints that wrote them.
#pragma once

#include "events/tracepoint_format.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace runner {

// The tracepoints the context opens.
enum class event_kind { fork, exit, exec, prepare_exec };

// One record of a tracepoint, with the fields the kernel gave. A field the
// format lacks stays empty.
struct kernel_event {
  event_kind kind = event_kind::fork;
  std::uint64_t time_ns = 0; // CLOCK_MONOTONIC, shared by all CPUs
  std::uint32_t cpu = 0;
  pid_t thread = 0; // the thread that the record came from
  pid_t group = 0;  // its thread group, the process
  std::optional<pid_t> pid;
  std::optional<pid_t> old_pid;
  std::optional<pid_t> parent_pid;
  std::optional<pid_t> child_pid;
  std::optional<bool> group_dead;
  std::optional<std::string> filename;
  std::optional<std::string> comm;
};

std::string_view event_name(event_kind kind);

// The formats of the tracepoints opened, each with its kind.
struct known_format {
  event_kind kind;
  tracepoint_format format;
};

// What a ring buffer's records hold: the events of known tracepoints, and
// the count of records the kernel said it lost (PERF_RECORD_LOST).
struct ring_records {
  std::vector<kernel_event> events;
  std::uint64_t lost = 0;
};

// Decodes the records of one ring buffer, laid out in order from its tail
// to its head, each sample holding TID, TIME, CPU and RAW, in that order.
// Returns the reason for bytes that are no such records; records of other
// kinds are passed over.
std::string decode_records(std::span<const std::byte> bytes,
                           std::span<const known_format> formats,
                           ring_records &into);

// One line for the report: "NAME thread=N field=value ...".
std::string describe_event(const kernel_event &event);

} // namespace runner
