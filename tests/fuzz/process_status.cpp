// The fields of /proc/PID/status that the runner reports of a hung run,
// and those of /proc/PID/stat that it checks across an exec, from any
// bytes: a state is a value of its line, threads a number; a stat line's
// fields are whole numbers, found only after the name's last parenthesis.
#include "process_status.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  const runner::process_status found = runner::process_status_of(text);
  if (found.state.size() > text.size() ||
      found.state.find('\n') != std::string::npos) {
    __builtin_trap();
  }
  const std::optional<runner::process_identity> identity =
      runner::process_identity_of(text);
  if (identity &&
      (identity->state == 0 || identity->parent < 0 || identity->group < 0 ||
       identity->session < 0 || text.find(')') == std::string_view::npos)) {
    __builtin_trap();
  }
  return 0;
}
