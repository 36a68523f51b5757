// The event log's lines, built by the JSON library.
#include "events/event_lines.h"

#include "events/perf_records.h"
#include "events/proc_connector.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace runner {
namespace {

using nlohmann::json;

constexpr std::string_view context_name = "events";

// The keys that tracepoint and connector lines share, so both sources can be matched by run and
// time. Each inner pair begins with a string, which makes the library build an object and not an
// array.
json line_head(const line_origin &origin, std::string_view source,
               std::string_view event, std::uint64_t time_ns,
               std::uint32_t cpu) {
  return {{"build", origin.build},
          {"context", context_name},
          {"scenario", origin.scenario},
          {"run", origin.run},
          {"run_pid", origin.run_pid},
          {"source", source},
          {"event", event},
          {"time_ns", time_ns},
          {"cpu", cpu}};
}

} // namespace

std::string event_line(const line_origin &origin, const kernel_event &event) {
  json line = line_head(origin, "tracepoint", event_name(event.kind),
                        event.time_ns, event.cpu);
  line["tid"] = event.thread;
  // Tests whether the optional holds a value, not the value itself: group_dead false is written,
  // while a field the event lacks leaves its key out instead of giving null.
  const auto put = [&line](const char *name, const auto &value) {
    if (value) {
      line[name] = *value;
    }
  };
  put("pid", event.pid);
  put("old_pid", event.old_pid);
  put("parent_pid", event.parent_pid);
  put("child_pid", event.child_pid);
  put("group_dead", event.group_dead);
  put("filename", event.filename);
  put("comm", event.comm);
  // dump without an indent gives one line and escapes line breaks inside strings, as one line per
  // event requires.
  return line.dump();
}

std::string connector_line(const line_origin &origin,
                           const connector_event &event) {
  json line = line_head(origin, "proc_connector", connector_name(event.kind),
                        event.time_ns, event.cpu);
  // In a fork message pid and tgid are the child's, so they go under other keys: a new thread 102
  // of process 100 gives child_pid 102 and child_tgid 100.
  if (event.kind == connector_kind::fork) {
    line["parent_tgid"] = event.parent_tgid;
    line["child_pid"] = event.pid;
    line["child_tgid"] = event.tgid;
  } else {
    line["pid"] = event.pid;
    line["tgid"] = event.tgid;
  }
  if (event.kind == connector_kind::exit) {
    line["exit_code"] = event.exit_code;
  }
  return line.dump();
}

// Spells out its own head, because a run has a start and an end in place of line_head's single
// time_ns, and no cpu. exec_tid is left out when the run has none.
std::string run_line(const line_origin &origin, const run_summary &run) {
  json line = {{"build", origin.build},
               {"context", context_name},
               {"scenario", origin.scenario},
               {"run", origin.run},
               {"run_pid", origin.run_pid},
               {"source", "runner"},
               {"event", "run"},
               {"start_ns", run.start_ns},
               {"end_ns", run.end_ns},
               {"threads", run.threads},
               {"class", run.run_class}};
  if (run.exec_tid) {
    line["exec_tid"] = *run.exec_tid;
  }
  return line.dump();
}

} // namespace runner
