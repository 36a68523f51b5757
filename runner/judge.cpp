// The class of one ended run, from its status and its standard error.
#include "judge.h"

#include "captured_text.h"
#include "run_record.h"

#include "numbers.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

namespace runner {
namespace {

constexpr std::array<std::string_view, all_classes.size()> class_names{
    "ok", "fail", "error", "signal", "hung", "unexpected"};

constexpr std::string_view ok_start = "OK: ";

// Exactly the OK line for the PID the runner started: that the verifier
// saw its own thread ID equal to this number proves from outside that the
// process kept its PID across the exec.
bool is_ok_line_for(const captured_text &text, pid_t pid) {
  const std::string number = std::to_string(pid);
  return !text.cut() && text.text() == "OK: Child Parent PID " + number +
                                           " == Exec PID " + number + "\n";
}

// "OK: Child Parent PID N == Exec PID N\n" for some number N.
bool is_equal_ok_line(std::string_view line) {
  if (!line.starts_with(ok_verdict_start)) {
    return false;
  }
  constexpr std::string_view separator = " == Exec PID ";
  std::string_view rest = line.substr(ok_verdict_start.size());
  const std::size_t between = rest.find(separator);
  if (between == std::string_view::npos || !rest.ends_with('\n')) {
    return false;
  }
  rest.remove_suffix(1);
  const std::string_view first = rest.substr(0, between);
  const std::string_view second = rest.substr(between + separator.size());
  return base::parse_number<long>(first).has_value() && first == second;
}

// One line that starts as the verdict does and ends the output.
bool is_fail_line(std::string_view bytes) {
  return bytes.starts_with(fail_start) && bytes.find('\n') == bytes.size() - 1;
}

bool is_ok_for_rule(const run_record &run) {
  switch (run.rule) {
  case ok_rule::own_pid:
    return is_ok_line_for(run.err, run.pid);
  case ok_rule::namespace_init:
    return is_ok_line_for(run.err, 1);
  case ok_rule::any_equal:
    return verdict_problem(find_verdict(run.out, run.err)).empty();
  }
  return false;
}

// Under a wrapper only the verdict lines say what the program did.
std::string verdict_of(const run_record &run) {
  return run.rule == ok_rule::any_equal ? find_verdict(run.out, run.err).lines
                                        : std::string(run.err.text());
}

// Status 1 with the program's FAIL line, or with its own report of a failed
// call: fail or error, whatever the context saw; nullopt otherwise.
std::optional<run_class> own_failure(const run_record &run) {
  if (run.ending.status != 1) {
    return std::nullopt;
  }
  const std::string verdict = verdict_of(run);
  if (verdict.starts_with(ok_start)) {
    return std::nullopt;
  }
  // Under a wrapper the verdict lines come from the whole output; else the
  // whole of standard error must be the one line.
  const bool whole = run.rule == ok_rule::any_equal || !run.err.cut();
  if (whole && is_fail_line(verdict)) {
    return run_class::fail;
  }
  if (has_program_report(run.out, run.err)) {
    return run_class::error;
  }
  return std::nullopt;
}

} // namespace

std::string_view class_name(run_class which) {
  return class_names[index_of(which)];
}

run_class judge(const run_record &run) {
  if (run.lost) {
    return run_class::unexpected;
  }
  if (run.hung) {
    return run_class::hung;
  }
  if (run.exec_error != 0 || !run.ending.exited) {
    return run.ending.signal != 0 ? run_class::signal : run_class::unexpected;
  }
  // The program's own word on its failure decides before any context's
  // evidence: a context's proof is asked for only of a run that claims OK.
  if (const std::optional<run_class> own = own_failure(run)) {
    return *own;
  }
  if (!run.problem.empty()) {
    return run_class::unexpected;
  }
  if (run.ending.status == 0) {
    return is_ok_for_rule(run) ? run_class::ok : run_class::unexpected;
  }
  if (run.ending.status != 1 || verdict_of(run).starts_with(ok_start)) {
    return run_class::unexpected;
  }
  return run_class::error;
}

std::string unexpected_why(const run_record &run) {
  if (!run.problem.empty()) {
    return run.problem;
  }
  if (run.lost) {
    return "the kernel never reported its end";
  }
  if (run.exec_error != 0) {
    return "the runner could not start it";
  }
  if (!run.ending.exited) {
    return "it ended with neither an exit status nor a signal";
  }
  const std::string verdict = verdict_of(run);
  if (run.ending.status == 1 && verdict.starts_with(ok_start)) {
    return "exit status 1 after an OK line";
  }
  if (run.ending.status > 128 && run.ending.status < 256) {
    return "exit status " + std::to_string(run.ending.status) +
           ", which the program never ends with: 128 + " +
           std::to_string(run.ending.status - 128) +
           ", a shell's or a wrapper's word for a process killed by that "
           "signal";
  }
  if (run.ending.status != 0) {
    return "exit status " + std::to_string(run.ending.status) +
           ", which the program never ends with";
  }
  // Under a wrapper the verdict lines come from the whole output; else the
  // whole of standard error must be the OK line.
  if (run.rule != ok_rule::any_equal && run.err.cut()) {
    return "standard error is longer than the runner keeps";
  }
  const std::string found =
      run.rule == ok_rule::any_equal ? verdict : run.err.verdict_lines();
  const auto lines = std::count(found.begin(), found.end(), '\n');
  if (lines == 0) {
    return "exit status 0 without a verdict";
  }
  if (lines > 1) {
    return "exit status 0 with " + std::to_string(lines) + " verdict lines";
  }
  if (!is_equal_ok_line(found)) {
    return "exit status 0, and the verdict is no OK line with equal numbers";
  }
  if (run.rule != ok_rule::any_equal && found != run.err.text()) {
    return "standard error holds more than the OK line";
  }
  return run.rule == ok_rule::namespace_init
             ? "the OK line is for another PID than 1, the namespace's init"
             : "the OK line is for another PID than the run's own";
}

wrapped_verdict find_verdict(const captured_text &out,
                             const captured_text &err) {
  wrapped_verdict found{
      err.verdict_lines(), {}, err.verdict_count() + out.verdict_count()};
  if (err.verdict_count() > 0) {
    found.stream = "stderr";
  } else if (out.verdict_count() > 0) {
    found.stream = "stdout";
  }
  found.lines += out.verdict_lines();
  return found;
}

bool has_program_report(const captured_text &out, const captured_text &err) {
  return err.has_program_report() || out.has_program_report();
}

std::string verdict_problem(const wrapped_verdict &found) {
  if (found.count == 0) {
    return "no verdict";
  }
  if (found.count > 1) {
    return std::to_string(found.count) + " verdict lines";
  }
  return is_equal_ok_line(found.lines) ? std::string()
                                       : "the verdict is no OK line "
                                         "with equal numbers";
}

std::string likely_cause(const run_record &run) {
  constexpr std::string_view no_libgcc =
      "libgcc_s.so.1 must be installed for pthread_exit to work";
  const auto says = [no_libgcc](const captured_text &output) {
    return output.text().find(no_libgcc) != std::string_view::npos ||
           output.tail().find(no_libgcc) != std::string_view::npos;
  };
  if (says(run.err) || says(run.out)) {
    return "the root lacks libgcc_s.so.1, which glibc's pthread_exit loads "
           "in a dynamically linked build: install it there, or check the "
           "static build, which needs nothing";
  }
  return {};
}

} // namespace runner
