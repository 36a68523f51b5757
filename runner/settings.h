// What a command line, or a guest's kernel command line, asks the runner
// for: the settings of every run.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace base {
class event_log;
} // namespace base

namespace runner {

using base::event_log;
class engine_session;
class scratch_space;

// --runtime-flag=FLAG, or --runtime-flag=RUNTIME:FLAG for one runtime.
struct runtime_flag {
  // As an oci: context names it, or docker or podman for the run command
  // of their contexts; empty: every one.
  std::string runtime;
  std::string flag;
};

// --observer 'COMMAND': its words, and the name its points go by (the
// first word's file name).
struct observer_command {
  std::string name;
  std::vector<std::string> words;
};

struct settings {
  long runs = 100;
  long jobs = 0; // 0: the number of online CPUs
  long timeout_seconds = 30;
  std::vector<std::string> contexts{"plain"};
  std::vector<std::string> under; // the wrapper's words; empty: none
  // What the probe of the wrapper, before the first run, found: why it
  // runs no program here (empty: it does).
  std::string under_refusal;
  // The wrapper's TMPDIR: the runner's own scratch space; none without a
  // wrapper.
  std::shared_ptr<scratch_space> wrapper_scratch;
  // Global options of the OCI runtimes, before the command: each for the
  // runtime named, or for every one where runtime is empty.
  std::vector<runtime_flag> runtime_flags;
  // What the probe of each oci: context, before the first run, found: why
  // it cannot start a container here (empty: it can), by context name.
  std::map<std::string, std::string, std::less<>> oci_refusals;
  // The arrangements of threads before the exec; empty: the program's own
  // (main-waits), unnamed in the report.
  std::vector<std::string> scenarios;
  // --events FILE; empty: no log. The log itself, once opened.
  std::string events_path;
  std::shared_ptr<event_log> events_log;
  // --observer, each: started once a pair of the events context, and
  // judged against the events.
  std::vector<observer_command> observers;
  // --filter PATTERN: only the points whose names it matches, as the shell
  // matches a word (fnmatch); empty: every point.
  std::string filter;
  // --fail-fast: no point starts after one that is not ok.
  bool fail_fast = false;
  // --junit FILE: the report as JUnit XML too; empty: none.
  std::string junit_path;
  // --list: what can run here, instead of any point.
  bool list = false;
  // --keep-image: the image that the docker: and podman: contexts make
  // stays when the runner ends, for the next runner with the same builds.
  bool keep_image = false;
  // Each container engine of the contexts, by its name, prepared before
  // the first run: its image goes when the last holder lets it go.
  std::map<std::string, std::shared_ptr<engine_session>, std::less<>>
      engine_sessions;
};

} // namespace runner
