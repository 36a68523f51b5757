// The events context's readers of the kernel's bytes: a tracepoint's format
// file, and a ring buffer's records decoded with the formats of the real
// tracepoints, and as proc connector datagrams; the first byte says how
// much of the input is the format. The whole input is also read as a
// process's cgroup listing.
#include "events/event_checks.h"
#include "events/perf_records.h"
#include "events/proc_connector.h"
#include "events/runs_cgroup.h"
#include "events/tracepoint_format.h"
#include "fuzz_input.h"

#include <array>

namespace {

constexpr char exec_format[] =
    "name: sched_process_exec\nID: 368\nformat:\n"
    "\tfield:unsigned short common_type;\toffset:0;\tsize:2;\tsigned:0;\n"
    "\tfield:__data_loc char[] filename;\toffset:8;\tsize:4;\tsigned:0;\n"
    "\tfield:pid_t pid;\toffset:12;\tsize:4;\tsigned:1;\n"
    "\tfield:pid_t old_pid;\toffset:16;\tsize:4;\tsigned:1;\n";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  if (size < 1) {
    return 0;
  }
  const std::string_view input = fuzz::text_of(data + 1, size - 1);
  const std::size_t cut = std::min<std::size_t>(data[0] * 4U, input.size());
  std::string problem;
  std::vector<runner::known_format> formats;
  if (std::optional<runner::tracepoint_format> format =
          runner::parse_format(input.substr(0, cut), problem)) {
    formats.push_back({runner::event_kind::exit, std::move(*format)});
  }
  if (std::optional<runner::tracepoint_format> exec =
          runner::parse_format(exec_format, problem)) {
    formats.push_back({runner::event_kind::exec, std::move(*exec)});
  }
  static_cast<void>(runner::missing_field(formats));
  const auto *bytes = reinterpret_cast<const std::byte *>(data + 1 + cut);
  runner::ring_records records;
  static_cast<void>(runner::decode_records(
      std::span<const std::byte>(bytes, size - 1 - cut), formats, records));
  static_cast<void>(runner::check_events(records.events, 1, true));
  for (const runner::kernel_event &event : records.events) {
    static_cast<void>(runner::describe_event(event));
  }
  // The same bytes as proc connector datagrams.
  std::vector<runner::connector_event> messages;
  static_cast<void>(runner::decode_connector(
      std::span<const std::byte>(bytes, size - 1 - cut), messages));
  const std::array<pid_t, 2> forks{2, 3};
  static_cast<void>(runner::check_connector(messages, 1, forks));
  for (const runner::connector_event &message : messages) {
    static_cast<void>(runner::describe_connector(message));
  }
  // The whole input as a /proc/PID/cgroup listing.
  static_cast<void>(runner::unified_cgroup(fuzz::text_of(data, size)));
  return 0;
}
