// The TAP report.
#pragma once

#include "settings.h"
#include "tally.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace runner {

// comment, if not empty, follows the version line as a "# " line.
void report_plan(std::size_t program_count, std::string_view comment);
void report_program(std::size_t number, const program_tally &tally,
                    bool interrupted);
void report_totals(std::span<const program_tally> tallies, double seconds,
                   bool interrupted);
// The observers' points of a pair, numbered from first_number, one for
// each observer named (a SKIP where the pair gave none). Returns how many.
std::size_t report_observers(std::size_t first_number,
                             const program_tally &tally,
                             std::span<const observer_command> observers,
                             bool interrupted);
// A comment naming the runs the runner killed and could not reap; nothing
// when there are none.
void report_left_to_kernel(std::span<const pid_t> pids);
// A point's name, as its line has it before the counts, and as --filter
// matches it: the program, with its context and scenario where named.
std::string point_name(const program_tally &tally);

} // namespace runner
