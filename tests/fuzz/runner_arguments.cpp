// The runner's command line, words separated by NUL bytes: the programs
// and settings, a refusal or an answer, never anything else.
#include "clock.h"
#include "command_line.h"
#include "fuzz_input.h"
#include "settings.h"
#include "usage.h"

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/) {
  fuzz::forbid_exec();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  const fuzz::words words("exec-tid-check-run", fuzz::text_of(data, size));
  runner::settings chosen;
  try {
    static_cast<void>(
        runner::parse_command_line(words.all().subspan(1), chosen));
    if (chosen.runs < 1 || chosen.timeout_seconds < 1 ||
        chosen.timeout_seconds > base::longest_timeout_seconds) {
      __builtin_trap();
    }
  } catch (const runner::usage_refusal &refused) {
    if (refused.message.empty()) {
      __builtin_trap();
    }
  } catch (const runner::usage_answer &) {
  }
  return 0;
}
