/*
 * Turns a finished boot's outcome into the words and points that complete its guest's report, and
 * works out how long a reporting guest may stay silent. closing_points takes the point after the
 * last one passed on as the one that ran, and has end_text describe the end as of that point.
 * end_text picks its sentence by how the boot ended and by whether the kernel oopsed. The
 * functions share no state: each result follows from the arguments alone.
 */
#include "report/verdict.h"

#include "guest_protocol.h"
#include "numbers.h"

#include <algorithm>

namespace kernel {
namespace {

// The run timeout that the guest's runner takes from its command line: the
// last such word, as the runner reads them in order.
long guest_run_timeout(std::string_view words) {
  long seconds = guest_run_timeout_seconds;
  constexpr std::string_view blanks = " \t\n";
  for (std::size_t start = words.find_first_not_of(blanks);
       start != std::string_view::npos;
       start = words.find_first_not_of(blanks, start)) {
    // The last word may have no blank after it; the clamp then puts start at the end of the text,
    // where the next search finds nothing and the loop ends.
    const std::size_t end =
        std::min(words.find_first_of(blanks, start), words.size());
    const std::string_view word = words.substr(start, end - start);
    if (word.starts_with(protocol::timeout_word)) {
      const std::optional<long> given = base::parse_positive<long>(
          word.substr(protocol::timeout_word.size()));
      // A value that does not parse or is too large leaves the earlier one standing. The division
      // keeps silence_bound's product within longest_timeout_seconds.
      if (given && *given <= base::longest_timeout_seconds / silence_factor) {
        seconds = *given;
      }
    }
    start = end;
  }
  return seconds;
}

std::string during(std::string_view point) {
  if (point.empty()) {
    return "after the last point";
  }
  return "while " + std::string(point) + " ran";
}

std::string timeout_text(const boot_outcome &outcome) {
  return "the tool's --timeout of " + std::to_string(outcome.timeout_seconds) +
         " s ended the guest";
}

std::string silence_text(const boot_outcome &outcome, std::string_view point) {
  const std::string seconds =
      std::to_string(static_cast<long>(outcome.into_point));
  if (point.empty()) {
    return "the guest stopped answering " + seconds + " s after the last point";
  }
  return "the guest stopped answering " + seconds + " s into " +
         std::string(point);
}

} // namespace

// With no timeout word this is 4 * 30 = 120 s; a last valid value of 10 makes it 40 s.
std::chrono::seconds silence_bound(const boot_settings &chosen) {
  return std::chrono::seconds(silence_factor *
                              guest_run_timeout(chosen.append));
}

std::string end_text(const boot_outcome &outcome, std::string_view point) {
  const bool oopsed = outcome.faults.worst >= kernel_fault::oops;
  const std::string oops = "the kernel oopsed " + during(point);
  switch (outcome.how) {
  case ending::panicked:
    return "the kernel panicked " + during(point);
  case ending::wedged:
    return oopsed ? oops + ", and " + silence_text(outcome, point)
                  : silence_text(outcome, point);
  case ending::malformed:
    return "the guest's report is malformed: " + outcome.malformed;
  case ending::timed_out_not_ok:
    return timeout_text(outcome) + " " + during(point);
  default:
    break;
  }
  // An oops goes first, as in the wedged case; a panic above is told without it.
  std::string text = oopsed ? oops + ", and the guest ended"
                            : "the guest ended " + during(point);
  if (!outcome.kernel_ending.empty()) {
    text += " (" + outcome.kernel_ending + ")";
  }
  return text;
}

std::vector<closing_point> closing_points(const boot_outcome &outcome,
                                          const std::string &name,
                                          std::size_t most_points) {
  const tap_progress &progress = outcome.progress;
  if (progress.planned && progress.last_point >= *progress.planned) {
    return {};
  }
  const std::size_t running = progress.last_point + 1;
  // With last_point 2, a plan of 5 and most_points 4, running is 3 and last is 4: two points.
  // Without a plan, only the running point is added.
  const std::size_t last = std::max(
      running, std::min(progress.planned.value_or(running), most_points));
  std::vector<std::string> console = outcome.report_lines;
  if (outcome.line_begun) {
    console.push_back(*outcome.line_begun);
  }
  std::string yaml = "  ---\n";
  if (!outcome.faults.lines.empty()) {
    yaml += yaml_sequence("kernel", outcome.faults.lines);
  }
  yaml += yaml_sequence("console", console) + "  ...\n";
  std::vector<closing_point> points{
      {name + ": " + end_text(outcome, "this point"), std::move(yaml)}};
  // These points did not run, so the text names the running one by number: "this point" would be
  // wrong here.
  const std::string not_reached =
      outcome.how == ending::timed_out_not_ok
          ? name + ": not reached: " + timeout_text(outcome)
          : name + ": not reached, " +
                end_text(outcome, "point " + std::to_string(running));
  for (std::size_t point = running + 1; point <= last; ++point) {
    points.push_back({not_reached, {}});
  }
  return points;
}

} // namespace kernel
