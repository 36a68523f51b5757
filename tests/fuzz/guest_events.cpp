// A guest's event log as its console carries it, in pieces of any size:
// each framed line checked and written to the tool's log, or counted. What
// reaches the log is always a line of the runner's (its JSON as the
// runner writes it, within the bound, with the kernel first where one is
// named), never more lines than came, and a log said whole has no fault.
// The first byte chooses the size of the pieces and whether a kernel is
// named.
#include "report/guest_events.h"
#include "fuzz_input.h"
#include "report/console.h"

#include "event_log.h"
#include "guest_protocol.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  if (size == 0) {
    return 0;
  }
  static const base::result<base::file_descriptor> null =
      base::open_file("/dev/null", O_WRONLY);
  base::result<base::file_descriptor> kept =
      base::make_memory_file("fuzz-events", MFD_CLOEXEC);
  if (!null || !kept) {
    __builtin_trap();
  }
  const int kept_fd = kept->get();
  const std::size_t piece = 1 + (data[0] & 0x3fU) * 67;
  const std::string image = (data[0] & 0x40U) != 0 ? "vm\"linuz" : "";
  const std::shared_ptr<base::event_log> log =
      base::event_log::framed(std::move(*kept), "fuzz", nullptr);
  const auto events = std::make_shared<kernel::guest_events>(log, image);
  kernel::console_streams streams;
  streams.report = null->get();
  streams.messages = null->get();
  streams.events = events;
  kernel::console screen(base::clock::now(), streams);
  std::string_view rest = fuzz::text_of(data + 1, size - 1);
  std::size_t newlines = 0;
  for (const char byte : rest) {
    newlines += byte == '\n' ? 1 : 0;
  }
  while (!rest.empty()) {
    screen.take(rest.substr(0, piece));
    rest.remove_prefix(std::min(piece, rest.size()));
  }
  screen.close();
  if (events->written() != log->lines() || events->written() > newlines ||
      (events->whole() != events->incomplete_text().empty())) {
    __builtin_trap();
  }
  if (::lseek(kept_fd, 0, SEEK_SET) != 0) {
    __builtin_trap();
  }
  const base::result<std::string> written = base::read_to_end(kept_fd);
  if (!written) {
    __builtin_trap();
  }
  const std::string head = image.empty() ? "" : R"({"kernel":"vm\"linuz",)";
  std::size_t lines = 0;
  for (std::string_view text = *written; !text.empty(); ++lines) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      __builtin_trap();
    }
    std::string line(text.substr(0, end));
    text.remove_prefix(end + 1);
    if (!head.empty()) {
      if (!line.starts_with(head)) {
        __builtin_trap();
      }
      line = "{" + line.substr(head.size());
    }
    if (line.size() > protocol::event_json_bound ||
        !kernel::event_json_problem(line).empty()) {
      __builtin_trap();
    }
  }
  if (lines != events->written()) {
    __builtin_trap();
  }
  return 0;
}
