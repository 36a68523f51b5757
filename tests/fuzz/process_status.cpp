// The fields of /proc/PID/status that the runner reports of a hung run,
// from any bytes: a state is a value of its line, threads a number.
#include "fuzz_input.h"
#include "runner.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  const runner::process_status found = runner::process_status_of(text);
  if (found.state.size() > text.size() ||
      found.state.find('\n') != std::string::npos) {
    __builtin_trap();
  }
  return 0;
}
