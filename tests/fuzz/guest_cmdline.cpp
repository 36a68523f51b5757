// A guest's kernel command line, as its runner takes its settings from
// it: exec_tid_check.runs=, .jobs=, .timeout=, .context= among any words.
#include "clock.h"
#include "fuzz_input.h"
#include "guest.h"
#include "settings.h"

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/) {
  fuzz::forbid_exec();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  runner::settings chosen;
  std::string refusal;
  const bool taken = runner::parse_kernel_command_line(
      fuzz::text_of(data, size), chosen, refusal);
  if (taken != refusal.empty() || chosen.runs < 1 || chosen.jobs < 0 ||
      chosen.timeout_seconds < 1 ||
      chosen.timeout_seconds > base::longest_timeout_seconds ||
      chosen.contexts.empty()) {
    __builtin_trap();
  }
  return 0;
}
