// The runner's judge of one ended run, from its status and its outputs as
// the program (or its wrapper) left them; the first bytes choose how it
// ended and which OK line makes it ok.
#include "fuzz_input.h"
#include "runner.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  if (size < 5) {
    return 0;
  }
  runner::run_record run;
  run.pid = static_cast<pid_t>(data[0] | data[1] << 8U);
  run.ending.exited = (data[2] & 1U) != 0;
  run.ending.status = data[3] & 3U;
  run.ending.signal = run.ending.exited ? 0 : data[3] >> 2U;
  run.hung = (data[2] & 2U) != 0;
  run.rule = static_cast<runner::ok_rule>((data[2] >> 2U) % 3);
  // The fifth byte says where standard output ends and standard error
  // begins.
  const std::string_view outputs = fuzz::text_of(data + 5, size - 5);
  const std::size_t cut = std::min<std::size_t>(data[4], outputs.size());
  run.out.keep(outputs.substr(0, cut));
  run.err.keep(outputs.substr(cut));
  const runner::run_class verdict = runner::judge(run);
  if (runner::index_of(verdict) >= runner::all_classes.size() ||
      (verdict == runner::run_class::ok && (run.hung || !run.ending.exited))) {
    __builtin_trap();
  }
  const runner::wrapped_verdict found = runner::find_verdict(run.out, run.err);
  if (found.lines.empty() != found.stream.empty() && !found.lines.empty()) {
    __builtin_trap();
  }
  static_cast<void>(runner::verdict_problem(found));
  return 0;
}
