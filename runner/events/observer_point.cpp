// The counts of an observer's point, and its first runs of each class.
#include "events/observer_point.h"

#include "events/observer_judgement.h"
#include "events/observer_lines.h"

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace runner {
namespace {

// Folds the judgement of an observer's runs into its point, and words events for the report.
// Counting adds to what the point already holds, so a point should start out fresh. The verdict is
// read from those counts alone, and so means something only after the counting.
constexpr std::size_t quoted_losses = 3;

std::string_view kind_name(observed_kind kind) {
  switch (kind) {
  case observed_kind::ready:
    return "ready";
  case observed_kind::exec:
    return "exec";
  case observed_kind::exec_failed:
    return "exec_failed";
  case observed_kind::exit:
    return "exit";
  case observed_kind::fork:
    return "fork";
  case observed_kind::lost:
    break;
  }
  return "lost";
}

} // namespace

bool observer_failed(const observer_point &point) {
  if (!point.skip_reason.empty()) {
    return false;
  }
  // Lost runs don't fail the observer, however many there are; one run of any other class but ok
  // does.
  for (const observer_class which : observer_classes) {
    if (which != observer_class::ok && which != observer_class::lost &&
        point.counts[index_of(which)] > 0) {
      return true;
    }
  }
  return false;
}

std::string shown_event(const observed_event &event) {
  if (!event.raw.empty()) {
    return event.raw;
  }
  std::string text(kind_name(event.kind));
  // Generic because the fields are optionals of different integer types; an empty one adds nothing
  // to the text.
  const auto put = [&text](const char *name, const auto &field) {
    if (field) {
      text += " " + std::string(name) + "=" + std::to_string(*field);
    }
  };
  put("pid", event.pid);
  put("tid", event.tid);
  put("old_tid", event.old_tid);
  put("ppid", event.ppid);
  if (event.argv) {
    text += " argv=";
    for (std::size_t at = 0; at < event.argv->size(); ++at) {
      text += (at == 0 ? "" : ",") + (*event.argv)[at];
    }
  }
  put("error", event.error);
  put("time_ns", event.time_ns);
  return text;
}

void count_runs(observer_point &point, std::span<const run_truth> truth,
                std::span<const observed_event> events) {
  const std::vector<observed_run> judged =
      judge_observer(truth, events, point.source);
  // The judgements come in the order of truth, so one index serves both.
  for (std::size_t run = 0; run < judged.size(); ++run) {
    const std::size_t which = index_of(judged[run].which);
    ++point.counts[which];
    // The count has gone up by now, so later runs of a class are still counted though only its
    // first is shown.
    if (judged[run].which == observer_class::ok || point.first[which]) {
      continue;
    }
    observed_run_shown shown{
        truth[run].number, truth[run].pid, truth[run].exec_tid, {}};
    for (const std::size_t at : judged[run].events) {
      shown.lines.push_back(shown_event(events[at]));
    }
    point.first[which] = std::move(shown);
  }
  for (const observed_event &event : events) {
    if (event.kind != observed_kind::lost) {
      continue;
    }
    ++point.loss_count;
    // Five lost events on a fresh point give a count of 5 and three quoted lines.
    if (point.losses.size() < quoted_losses) {
      point.losses.push_back(shown_event(event));
    }
  }
}

} // namespace runner
