// The class of one ended run, from its status, its outputs and what its
// context saw.
#pragma once

#include "captured_text.h"
#include "run_record.h"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace runner {

// Each run falls in exactly one class; the report lists them in this order.
enum class run_class { ok, fail, error, signal, hung, unexpected };
inline constexpr std::array all_classes{
    run_class::ok,     run_class::fail, run_class::error,
    run_class::signal, run_class::hung, run_class::unexpected};
constexpr std::size_t index_of(run_class which) {
  return static_cast<std::size_t>(which);
}
std::string_view class_name(run_class which);

run_class judge(const run_record &run);
// Why a run that judge calls unexpected is so, in words: what its context
// saw, or else what its end and its standard error show.
std::string unexpected_why(const run_record &run);
// What the program's outputs say of a cause that the run's end alone does
// not show (a root without a library that glibc loads), in words; empty
// when they say nothing of one.
std::string likely_cause(const run_record &run);

// Under a wrapper, the verdict lines of both outputs, wherever they stand,
// each ending in a line feed (a terminal's CR LF taken for one), the output
// that held them, and how many there were.
struct wrapped_verdict {
  std::string lines;
  std::string_view stream; // "stdout" or "stderr"; empty: no verdict line
  std::size_t count = 0;
};
wrapped_verdict find_verdict(const captured_text &out,
                             const captured_text &err);
// Why the outputs, whose verdict lines were found, do not hold exactly one
// verdict line that is an OK line with equal numbers ("no verdict"); empty
// when they do.
std::string verdict_problem(const wrapped_verdict &found);
// Whether the program itself reported a failure on either output: a failed
// call's perror lines or its "pthread_create" line.
bool has_program_report(const captured_text &out, const captured_text &err);

} // namespace runner
