// The kernel tool's command line, words separated by NUL bytes: a request,
// a refusal or an answer, never anything else.
#include "clock.h"
#include "fuzz_input.h"
#include "options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  const fuzz::words words("exec-tid-check-kernel", fuzz::text_of(data, size));
  try {
    bool bisect = false;
    const kernel::request taken = kernel::take_arguments(words.all(), bisect);
    if (bisect != taken.bisect) {
      __builtin_trap();
    }
    // --list names no kernel; every other request names one at least.
    if ((taken.kernels.empty() && !taken.list) || taken.chosen.runs < 1 ||
        taken.chosen.timeout_seconds < 1 ||
        taken.chosen.timeout_seconds > base::longest_timeout_seconds ||
        taken.jobs < 1) {
      __builtin_trap();
    }
  } catch (const kernel::refusal &refused) {
    if (refused.message.empty()) {
      __builtin_trap();
    }
  } catch (const kernel::answer &) {
  }
  return 0;
}
