// An observer's standard output, whatever its bytes: cut into lines in
// pieces of any size (the first byte says where), each line parsed, the
// events judged against a fixed account of two runs. Every line is
// bounded, every refusal has a reason, and every run gets one class.
#include "events/observer_lines.h"
#include "events/observer_judgement.h"
#include "events/observer_point.h"
#include "fuzz_input.h"

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  if (size < 1) {
    return 0;
  }
  const std::string_view input = fuzz::text_of(data + 1, size - 1);
  const std::size_t cut = std::min<std::size_t>(data[0] * 2U, input.size());
  std::vector<runner::observed_event> events;
  const auto take = [&events](std::string_view line, bool) {
    if (line.size() > runner::longest_observer_line + 1) {
      std::abort();
    }
    runner::parsed_observer_line parsed = runner::parse_observer_line(line);
    if (parsed.event.has_value() == !parsed.problem.empty()) {
      std::abort(); // an event, or a reason: never both, never neither
    }
    if (parsed.event) {
      parsed.event->received_ns = 1500 * events.size();
      (void)runner::shown_event(*parsed.event);
      events.push_back(std::move(*parsed.event));
    }
  };
  runner::observer_line_cutter cutter;
  cutter.take(input.substr(0, cut), take);
  cutter.take(input.substr(cut), take);
  cutter.end(take);
  // Two runs, the second's PID the first's exec'ing thread's.
  std::array<runner::run_truth, 2> truth{};
  truth[0] = {1, 1000, 2000, 100, 101, 50, {"/p", "100"}, 2, 2, 2};
  truth[1] = {2, 1500, 4000, 101, 102, 50, {"/p", "101"}, 2, 2, std::nullopt};
  for (const runner::observer_source source :
       {runner::observer_source::tracepoint,
        runner::observer_source::connector}) {
    runner::observer_point point;
    point.source = source;
    runner::count_runs(point, truth, events);
    long counted = 0;
    for (const long count : point.counts) {
      counted += count;
    }
    if (counted != static_cast<long>(truth.size()) || point.losses.size() > 3) {
      std::abort();
    }
  }
  return 0;
}
