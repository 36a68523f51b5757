// A guest's serial console, as qemu's pipe hands it over in pieces: the
// marker lines, the report passing on, the kernel's messages, the last
// lines kept, the TAP progress, and once the report has begun the
// heartbeats, the kernel's faults and a malformed report. The first byte
// chooses the size of the pieces and whether the report has a bound.
#include "report/console.h"
#include "fuzz_input.h"

#include <fcntl.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  if (size == 0) {
    return 0;
  }
  static const base::result<base::file_descriptor> null =
      base::open_file("/dev/null", O_WRONLY);
  if (!null) {
    __builtin_trap();
  }
  const std::size_t piece = 1 + (data[0] & 0x3fU) * 67;
  kernel::tap_progress progress;
  kernel::console_streams streams;
  streams.report = null->get();
  streams.messages = null->get();
  streams.header_note = "# a note";
  streams.progress = &progress;
  streams.report_limit = (data[0] & 0x40U) != 0 ? 3000 : 0;
  kernel::console screen(base::clock::now(), streams);
  std::string_view rest = fuzz::text_of(data + 1, size - 1);
  while (!rest.empty()) {
    screen.take(rest.substr(0, piece));
    rest.remove_prefix(std::min(piece, rest.size()));
  }
  if (screen.last_lines().size() > kernel::console::kept_lines) {
    __builtin_trap();
  }
  for (const std::string &line : screen.last_lines()) {
    if (line.size() > kernel::console::line_bound + 64) {
      __builtin_trap();
    }
  }
  screen.close();
  if (screen.report_lines().size() > screen.last_lines().size() ||
      screen.faults().lines.size() > kernel::console::kept_lines) {
    __builtin_trap();
  }
  static_cast<void>(screen.line_begun());
  static_cast<void>(screen.status());
  return 0;
}
