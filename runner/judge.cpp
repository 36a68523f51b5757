#include "runner.h"

#include <stdio.h>
#include <string.h>

namespace {

constexpr const char *class_names[class_count] = {
    "ok", "fail", "error", "signal", "hung", "unexpected"};

constexpr char fail_start[] = "FAIL: Child Parent PID ";
constexpr char ok_start[] = "OK: ";

bool starts_with(const captured_text &text, const char *prefix) {
  const size_t length = strlen(prefix);
  return text.length >= length && memcmp(text.bytes, prefix, length) == 0;
}

// Exactly the OK line for the PID the runner started: that the verifier
// saw its own thread ID equal to this number proves from outside that the
// process kept its PID across the exec.
bool is_ok_line_for(const captured_text &text, pid_t pid) {
  char expected[96];
  const int length = snprintf(expected, sizeof expected,
                              "OK: Child Parent PID %d == Exec PID %d\n",
                              static_cast<int>(pid), static_cast<int>(pid));
  return !text.cut && length > 0 &&
         text.length == static_cast<size_t>(length) &&
         memcmp(text.bytes, expected, text.length) == 0;
}

// One line that starts as the verdict does and ends the output.
bool is_fail_line(const captured_text &text) {
  if (text.cut || !starts_with(text, fail_start)) {
    return false;
  }
  const void *first_end = memchr(text.bytes, '\n', text.length);
  return first_end == text.bytes + text.length - 1;
}

} // namespace

const char *class_name(run_class which) { return class_names[which]; }

bool all_ok(const program_tally &tally) {
  return tally.runs_done > 0 && tally.counts[class_ok] == tally.runs_done;
}

run_class judge(const run_record &run) {
  if (run.hung) {
    return class_hung;
  }
  if (run.exec_error != 0 || !run.exited) {
    return run.signal != 0 ? class_signal : class_unexpected;
  }
  if (run.exit_status == 0) {
    return is_ok_line_for(run.err, run.pid) ? class_ok : class_unexpected;
  }
  if (run.exit_status != 1 || starts_with(run.err, ok_start)) {
    return class_unexpected;
  }
  return is_fail_line(run.err) ? class_fail : class_error;
}
