// The audit observer's reading of audit's records, from any bytes: the
// whole input as a datagram of the log group, and its lines as records,
// the first byte of each naming the type ('0' SYSCALL, '1' EXECVE, '2' the
// end of an event, any other byte a type of its own). Every line made is
// one JSON object of an exec, whose argv, where it has one, is strings,
// and no more events wait for their end than the bound.
#include "audit_records.h"
#include "fuzz_input.h"

#include <linux/audit.h>
#include <nlohmann/json.hpp>

namespace {

constexpr std::size_t pending_limit = 8;

void check_line(const std::string &line) {
  const nlohmann::json read = nlohmann::json::parse(line, nullptr, false);
  if (read.is_discarded() || !read.is_object() || !read.contains("pid") ||
      !read["pid"].is_number_integer() || read["pid"].get<long long>() < 1 ||
      !read.contains("raw") || !read["raw"].is_string()) {
    __builtin_trap();
  }
  const std::string event = read["event"];
  if (event != "exec" && event != "exec_failed") {
    __builtin_trap();
  }
  if (read.contains("argv")) {
    for (const nlohmann::json &argument : read["argv"]) {
      if (!argument.is_string()) {
        __builtin_trap();
      }
    }
  }
}

void take(audit::event_assembler &assembler, const audit::record &taken) {
  for (const audit::exec_report &report : assembler.take(taken)) {
    check_line(audit::exec_line(report));
  }
  if (assembler.pending() > pending_limit) {
    __builtin_trap();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  const std::vector<audit::exec_call> calls{{AUDIT_ARCH_X86_64, 59},
                                            {AUDIT_ARCH_I386, 11}};
  audit::event_assembler assembler(calls, pending_limit);
  std::vector<audit::record> records;
  const std::string reason =
      audit::decode_datagram(fuzz::bytes_of(data, size), records);
  if (!reason.empty() && reason.find("netlink message") == std::string::npos) {
    __builtin_trap();
  }
  for (const audit::record &each : records) {
    take(assembler, each);
  }
  std::string_view lines = fuzz::text_of(data, size);
  // Each line is taken off the front: the loop ends.
  while (!lines.empty()) {
    const std::size_t end = std::min(lines.find('\n'), lines.size());
    const std::string_view line = lines.substr(0, end);
    lines.remove_prefix(std::min(end + 1, lines.size()));
    if (line.empty()) {
      continue;
    }
    const auto type = static_cast<std::uint16_t>(
        line[0] == '0'   ? audit::syscall_record
        : line[0] == '1' ? audit::execve_record
        : line[0] == '2' ? audit::end_of_event
                         : 1300 + static_cast<unsigned char>(line[0]));
    take(assembler, audit::record{type, std::string(line.substr(1))});
  }
  return 0;
}
