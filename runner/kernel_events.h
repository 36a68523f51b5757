// The kernel's sched tracepoints as the events context reads them: a
// tracepoint's format file (each field's offset and size, never assumed),
// the records of a perf ring buffer, decoded with those formats, and what a
// run's events must show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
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

// The fields that the judge needs of each tracepoint that it opens, and
// the first one that a format lacks, as "sched_process_exec has no field
// old_pid"; empty when none is missing.
std::string missing_field(std::span<const known_format> formats);

// In a PID namespace other than the first, the tracepoints' fields name
// the tasks as the first namespace numbers them, and each sample's own
// thread as the namespace of the runner, which opened the events. The
// field of each tracepoint that names the task it fired in, which the
// judge then needs too, and the first one that a format lacks; empty when
// none is missing.
std::string missing_own_field(std::span<const known_format> formats);

// The events of the run whose PID is pid in the runner's namespace, with
// each one's thread renumbered as the first namespace numbers it, from
// the field that names the task the tracepoint fired in; and the run's PID
// in that numbering, from the sched_process_exec of its own start. None
// where the events hold no such exec.
std::optional<pid_t> in_first_numbering(std::vector<kernel_event> &events,
                                        pid_t pid);

// What the events of a run show, sorted by time, for a run whose PID is
// pid; empty when they show what the kernel promises of an exec from a
// thread other than the main one. has_prepare_exec: the kernel has that
// tracepoint, so it must be there.
std::string check_events(std::span<const kernel_event> events, pid_t pid,
                         bool has_prepare_exec);

// The threads made within these events: the child of each
// sched_process_fork, in order.
std::vector<pid_t> threads_made(std::span<const kernel_event> events);

// One line for the report: "NAME thread=N field=value ...".
std::string describe_event(const kernel_event &event);

// One message of the proc connector: a fork, an exec or an exit.
enum class connector_kind { fork, exec, exit };
struct connector_event {
  connector_kind kind = connector_kind::fork;
  std::uint64_t time_ns = 0; // CLOCK_MONOTONIC, as the tracepoints'
  std::uint32_t cpu = 0;
  // The thread group it is sorted by: the child's for a fork, the
  // process's otherwise.
  pid_t group = 0;
  pid_t parent_tgid = 0; // a fork's parent process
  pid_t pid = 0;         // the thread: the child of a fork, the process's
  pid_t tgid = 0;        // its thread group
  int exit_code = 0;
};

std::string_view connector_name(connector_kind kind);

// The connector messages in a netlink datagram, in order; other messages
// are passed over. Returns the reason for bytes that are no netlink
// messages.
std::string decode_connector(std::span<const std::byte> bytes,
                             std::vector<connector_event> &into);

// What the proc connector shows of a run: after its own start, exactly one
// exec naming the PID as both thread and process, and a fork of every
// thread that the tracepoints saw created (thread_forks), each a thread of
// the PID. Empty when it shows that.
std::string check_connector(std::span<const connector_event> events, pid_t pid,
                            std::span<const pid_t> thread_forks);

std::string describe_connector(const connector_event &event);

// A /proc/PID/cgroup file is a line per hierarchy; a longer one is not.
constexpr std::size_t longest_cgroup_listing = 65536;

// The process's place in the cgroup v2 hierarchy, from its
// /proc/PID/cgroup: the path of the "0::" line, "/" for the root; nullopt
// where it has none there, or a path that is not a plain absolute one
// (a cgroup since removed, ".." or a NUL within).
std::optional<std::string> unified_cgroup(std::string_view listing);

} // namespace runner
