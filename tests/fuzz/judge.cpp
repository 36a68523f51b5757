// The runner's judge of one ended run, from its status and its outputs as
// the program (or its wrapper) left them; the first bytes choose how it
// ended and which OK line makes it ok.
#include "judge.h"
#include "captured_text.h"
#include "fuzz_input.h"
#include "run_record.h"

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
  // Standard error comes in pieces, as reads of a pipe give it: the same
  // bytes in one piece are kept and read the same.
  // Repeated, a small input outgrows what is kept of an output.
  std::string err;
  for (unsigned copies = 1 + data[4] / 32U; copies > 0; --copies) {
    err += outputs.substr(cut);
  }
  runner::captured_text whole;
  whole.keep(err);
  const std::size_t piece = 1 + (data[4] % 7U);
  for (std::size_t at = 0; at < err.size(); at += piece) {
    run.err.keep(std::string_view(err).substr(at, piece));
  }
  if (run.err.size() != err.size() || whole.text() != run.err.text() ||
      whole.tail() != run.err.tail() ||
      whole.left_out() != run.err.left_out() ||
      whole.verdict_lines() != run.err.verdict_lines() ||
      whole.verdict_count() != run.err.verdict_count() ||
      whole.has_program_report() != run.err.has_program_report() ||
      run.err.text().size() > runner::kept_head + runner::kept_tail ||
      run.err.tail().size() > runner::kept_tail ||
      (!run.err.cut() && run.err.text() != err)) {
    __builtin_trap();
  }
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
