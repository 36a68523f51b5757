// One point's tally: a program in one context and scenario, its runs
// counted by class.
#pragma once

#include "events/observer_point.h"
#include "judge.h"
#include "run_record.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace runner {

// One program's tally: counts per class, and the first run of each class
// other than ok.
struct program_tally {
  std::string path;
  std::string context;      // named in the report when not empty
  std::string context_name; // the context that runs it
  std::string scenario;     // named in the report when not empty
  // The scenario launcher started in place of the program; empty: the
  // program itself.
  std::string launcher;
  long runs_done = 0;
  std::array<long, all_classes.size()> counts{};
  std::array<std::optional<run_record>, all_classes.size()> first;
  std::string skip_reason;     // not empty: the pair cannot run on this machine
  long verdicts_on_stdout = 0; // under a wrapper: runs whose verdict came so
  // The kernel lost a run, and no more were started: of runs_asked.
  bool stopped_after_loss = false;
  // In a guest: a run hung, or was unexpected, and no more were started:
  // of runs_asked.
  std::optional<run_class> stopped_after;
  long runs_asked = 0;
  // In the events context with --observer: each observer's point, in the
  // order given, once the pair's runs are done.
  std::vector<observer_point> observers;
};

// At least one run, and every run ok.
bool all_ok(const program_tally &tally);

// The scenario of a pair: under one other than the program's own, the
// launcher beside the program starts each run, and without it the pair is
// a skip.
void set_scenario(program_tally &tally, const std::string &scenario);

} // namespace runner
