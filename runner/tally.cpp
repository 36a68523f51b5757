// A point's tally, and the scenario it runs under.
#include "tally.h"

#include "discovery.h"
#include "judge.h"
#include "scenarios.h"

#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace runner {

bool all_ok(const program_tally &tally) {
  return tally.runs_done > 0 &&
         tally.counts[index_of(run_class::ok)] == tally.runs_done;
}

// Under a scenario other than the program's own, the launcher beside the
// program starts each run; without it the scenario is skipped.
void set_scenario(program_tally &tally, const std::string &scenario) {
  tally.scenario = scenario;
  if (scenario.empty() || scenario == main_waits) {
    return;
  }
  tally.launcher = scenario_launcher_of(tally.path);
  struct stat facts {};
  if (::stat(tally.launcher.c_str(), &facts) != 0 || !S_ISREG(facts.st_mode) ||
      ::access(tally.launcher.c_str(), X_OK) != 0) {
    tally.skip_reason = "no scenario launcher: " + tally.launcher;
  }
}

} // namespace runner
