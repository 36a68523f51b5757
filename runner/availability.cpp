// --list: each context, scenario and build, and whether it can run here,
// learnt as a check would learn it: one run of each, judged and skipped as
// the report would, with nothing of the report written.
#include "availability.h"

#include "context.h"
#include "context_container_engine.h"
#include "context_oci.h"
#include "discovery.h"
#include "exit_codes.h"
#include "runs.h"
#include "scenarios.h"
#include "settings.h"
#include "tally.h"

#include "spawn.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace runner {
namespace {

// The OCI runtimes looked for on PATH where no oci: context is named.
constexpr std::array<std::string_view, 3> known_runtimes{"runc", "crun",
                                                         "runsc"};

// One run of the pair: why it cannot run here, or empty. stopped says the
// runner was interrupted meanwhile.
std::string refusal_of(run_loop &loop, const settings &chosen,
                       program_tally &tally, bool &stopped) {
  if (!tally.skip_reason.empty()) {
    return tally.skip_reason;
  }
  const context_entry *entry = context_named(tally.context_name);
  const std::unique_ptr<context> way = entry->make(chosen, tally.context_name);
  stopped = !run_program(loop, chosen, *way, tally, false);
  return tally.skip_reason;
}

void print_line(std::string_view kind, std::string_view name,
                const std::string &refusal, std::string_view runs_here) {
  constexpr std::string_view cannot = "cannot run here: ";
  std::string said(runs_here);
  if (!refusal.empty()) {
    // A build's skip says so already.
    said =
        refusal.starts_with(cannot) ? refusal : std::string(cannot) + refusal;
  }
  std::printf("%s %s: %s\n", std::string(kind).c_str(),
              std::string(name).c_str(), said.c_str());
  std::fflush(stdout);
}

} // namespace

int list_here(const settings &chosen, const std::vector<std::string> &paths) {
  std::optional<run_loop> loop = prepare_runs();
  if (!loop) {
    return status_not_ok;
  }
  settings once = chosen;
  once.runs = 1;
  once.jobs = 1;
  once.contexts = {"plain"};
  bool stopped = false;
  // The builds first, so that the first that runs here tries the rest.
  std::vector<std::string> refusals;
  std::optional<std::string> runnable;
  for (const std::string &path : paths) {
    program_tally tally;
    tally.path = path;
    tally.context_name = "plain";
    refusals.push_back(refusal_of(*loop, once, tally, stopped));
    if (!runnable && refusals.back().empty()) {
      runnable = path;
    }
  }
  const std::string none = "no build runs here to try it with";
  for (const context_entry &entry : context_entries) {
    // A container engine's is listed only where one is named, below.
    if (entry.choice != context_choice::name || is_engine_context(entry.name)) {
      continue;
    }
    program_tally tally;
    tally.path = runnable.value_or("");
    tally.context_name = std::string(entry.name);
    tally.context = tally.context_name;
    print_line("context", entry.name,
               runnable && !stopped ? refusal_of(*loop, once, tally, stopped)
                                    : none,
               "runs here");
  }
  // The oci: contexts named, else those of the runtimes found on PATH.
  settings oci = once;
  oci.contexts.clear();
  for (const std::string &name : chosen.contexts) {
    if (name.starts_with(oci_prefix)) {
      oci.contexts.push_back(name);
    }
  }
  if (oci.contexts.empty()) {
    for (const std::string_view runtime : known_runtimes) {
      if (command_found(std::string(runtime))) {
        oci.contexts.push_back(std::string(oci_prefix) + std::string(runtime));
      }
    }
  }
  if (oci.contexts.empty()) {
    print_line("context", "oci:RUNTIME",
               "no OCI runtime named, and none of runc, crun or runsc on PATH",
               "");
  } else if (runnable && !stopped) {
    probe_oci_contexts(oci);
  }
  // Each context of the settings, by the runnable build's one run.
  const auto list_contexts = [&](const settings &named) {
    for (const std::string &name : named.contexts) {
      program_tally tally;
      tally.path = runnable.value_or("");
      tally.context_name = name;
      tally.context = name;
      print_line("context", name,
                 runnable && !stopped ? refusal_of(*loop, named, tally, stopped)
                                      : none,
                 "runs here");
    }
  };
  list_contexts(oci);
  // The docker and podman contexts named, with the image of the build
  // that runs here.
  settings engines = once;
  engines.contexts.clear();
  std::copy_if(chosen.contexts.begin(), chosen.contexts.end(),
               std::back_inserter(engines.contexts), is_engine_context);
  if (runnable && !stopped && !engines.contexts.empty()) {
    prepare_engine_contexts(engines, {*runnable});
  }
  list_contexts(engines);
  for (const std::string_view scenario : scenario_names) {
    std::string refusal = none;
    if (runnable && !stopped) {
      program_tally tally;
      tally.path = *runnable;
      tally.context_name = "plain";
      set_scenario(tally, std::string(scenario));
      refusal = refusal_of(*loop, once, tally, stopped);
    }
    print_line("scenario", scenario, refusal, "runs here");
  }
  for (std::size_t index = 0; index < paths.size(); ++index) {
    print_line("build", paths[index], refusals[index], "runs here");
  }
  if (stopped) {
    std::fprintf(stderr, "exec-tid-check-run: interrupted\n");
    return loop->interrupt_signal != 0 ? 128 + loop->interrupt_signal
                                       : status_not_ok;
  }
  return status_ok;
}

} // namespace runner
