// The class of one ended run, from its status and its standard error.
#include "runner.h"

#include <string>

namespace runner {
namespace {

constexpr std::array<std::string_view, all_classes.size()> class_names{
    "ok", "fail", "error", "signal", "hung", "unexpected"};

constexpr std::string_view fail_start = "FAIL: Child Parent PID ";
constexpr std::string_view ok_start = "OK: ";

// Exactly the OK line for the PID the runner started: that the verifier
// saw its own thread ID equal to this number proves from outside that the
// process kept its PID across the exec.
bool is_ok_line_for(const captured_text &text, pid_t pid) {
  const std::string number = std::to_string(pid);
  return !text.cut() && text.text() == "OK: Child Parent PID " + number +
                                           " == Exec PID " + number + "\n";
}

// One line that starts as the verdict does and ends the output.
bool is_fail_line(const captured_text &text) {
  const std::string_view bytes = text.text();
  return !text.cut() && bytes.starts_with(fail_start) &&
         bytes.find('\n') == bytes.size() - 1;
}

} // namespace

std::string_view class_name(run_class which) {
  return class_names[index_of(which)];
}

bool all_ok(const program_tally &tally) {
  return tally.runs_done > 0 &&
         tally.counts[index_of(run_class::ok)] == tally.runs_done;
}

run_class judge(const run_record &run) {
  if (run.hung) {
    return run_class::hung;
  }
  if (run.exec_error != 0 || !run.ending.exited) {
    return run.ending.signal != 0 ? run_class::signal : run_class::unexpected;
  }
  if (run.ending.status == 0) {
    return is_ok_line_for(run.err, run.pid) ? run_class::ok
                                            : run_class::unexpected;
  }
  if (run.ending.status != 1 || run.err.text().starts_with(ok_start)) {
    return run_class::unexpected;
  }
  return is_fail_line(run.err) ? run_class::fail : run_class::error;
}

} // namespace runner
