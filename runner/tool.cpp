// The runner's front: the programs named or found, each point run in its
// context, the verdict.
#include "run_tool.h"

#include "availability.h"
#include "clock.h"
#include "command_line.h"
#include "context.h"
#include "context_container_engine.h"
#include "context_oci.h"
#include "context_under.h"
#include "discovery.h"
#include "event_log.h"
#include "events/observer_point.h"
#include "exit_codes.h"
#include "guest.h"
#include "guest_protocol.h"
#include "junit.h"
#include "leftovers.h"
#include "report.h"
#include "report_stream.h"
#include "runs.h"
#include "settings.h"
#include "shell_words.h"
#include "tally.h"
#include "usage.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fnmatch.h>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace runner {
namespace {

// Each (program, context, scenario), program by program, then context by
// context; a context is named in the report unless the plain context is
// the only one, a scenario when any was asked for.
std::vector<program_tally> pairs_of(const std::vector<std::string> &paths,
                                    const settings &chosen) {
  std::vector<program_tally> tallies;
  const bool named = chosen.contexts != std::vector<std::string>{"plain"};
  // With no scenario asked for, the list holds one empty name, so the inner loop still runs once
  // per context. Two programs in two contexts then give 2 * 2 * 1 = 4 tallies before the filter.
  const std::vector<std::string> scenarios = chosen.scenarios.empty()
                                                 ? std::vector<std::string>{""}
                                                 : chosen.scenarios;
  for (const std::string &path : paths) {
    for (const std::string &name : chosen.contexts) {
      for (const std::string &scenario : scenarios) {
        // The reference points into the vector and holds only until the next emplace_back, which
        // may move the elements; it is not used beyond this pass.
        program_tally &tally = tallies.emplace_back();
        tally.path = path;
        tally.context_name = name;
        // A wrapper's quoted words take precedence over the context's own name in the report;
        // context_name keeps the real name, which make_context and observers_of go by.
        if (!chosen.under.empty()) {
          tally.context = "under " + base::quoted_shell_words(chosen.under);
        } else if (named) {
          tally.context = name;
        }
        // The path must be set by now, since the launcher's place is worked out from it.
        set_scenario(tally, scenario);
        // The tally is filled in before its name is matched, and taken off again when it does not
        // match. fnmatch gives 0 for a match, so a pattern error drops the point just as a
        // mismatch does.
        if (!chosen.filter.empty() &&
            ::fnmatch(chosen.filter.c_str(), point_name(tally).c_str(), 0) !=
                0) {
          tallies.pop_back();
        }
      }
    }
  }
  return tallies;
}

// The points that --filter chooses from: every one, when it matches none.
std::string every_point(const std::vector<std::string> &paths,
                        const settings &chosen) {
  // The filter is cleared in a copy, so the caller's settings keep theirs; with it empty, pairs_of
  // drops nothing.
  settings unfiltered = chosen;
  unfiltered.filter.clear();
  std::string names;
  for (const program_tally &tally : pairs_of(paths, unfiltered)) {
    names += (names.empty() ? "" : ", ") + point_name(tally);
  }
  return names;
}

// 0 stands for no signal: the loop stopped for another cause. Every value but 0 and SIGINT is
// reported as SIGTERM.
const char *stop_reason(int interrupt_signal) {
  switch (interrupt_signal) {
  case 0:
    return "the runner failed";
  case SIGINT:
    return "interrupted by SIGINT";
  default:
    return "interrupted by SIGTERM";
  }
}

// The observers of a pair: those of --observer in the events context.
std::span<const observer_command> observers_of(const program_tally &tally,
                                               const settings &chosen) {
  // The span returned below refers to the settings' own vector, so it must not outlive them.
  if (tally.context_name != protocol::events_context) {
    return {};
  }
  return chosen.observers;
}

// The pair's runs, and each observer judged, all ok.
bool pair_ok(const program_tally &tally) {
  // A pair with no runs is not ok here, and a skipped pair has none: callers look at skip_reason
  // first.
  return all_ok(tally) && std::none_of(tally.observers.begin(),
                                       tally.observers.end(), observer_failed);
}

// Skipped pairs have no say, and the first pair that ran and is not ok decides. One skipped and
// one ok give status_ok; nothing but skips gives status_all_skipped. A pair never reached has zero
// runs and so counts as not ok.
int verdict(std::span<const program_tally> tallies) {
  bool any_ran = false;
  for (const program_tally &tally : tallies) {
    if (!tally.skip_reason.empty()) {
      continue;
    }
    any_ran = true;
    if (!pair_ok(tally)) {
      return status_not_ok;
    }
  }
  return any_ran ? status_ok : status_all_skipped;
}

// Builds all the points first, since the plan gives their number before any run, then runs and
// reports them in order. The totals follow, then at most one "Bail out!" line. When several causes
// hold, the event log's failure wins over a runner fault, that over a stop, and that over
// --fail-fast.
int check_programs(run_loop &loop, const settings &chosen,
                   const std::vector<std::string> &paths,
                   std::string_view comment) {
  std::vector<program_tally> tallies = pairs_of(paths, chosen);
  // usage_error throws, so from here on there is at least one tally.
  if (tallies.empty()) {
    usage_error("--filter: no point's name matches " + chosen.filter +
                    "; the points: ",
                every_point(paths, chosen));
  }
  const bool show_progress = ::isatty(STDERR_FILENO) != 0 && ::getpid() != 1;
  const base::clock::time_point start = base::clock::now();
  // Each pair's point, then its observers' points.
  std::size_t points = 0;
  // Three pairs, one of them in the events context with two observers, make 1 + 1 + 3 = 5 points.
  // A skipped pair counts its observers too.
  for (const program_tally &tally : tallies) {
    points += 1 + observers_of(tally, chosen).size();
  }
  report_plan(points, comment);
  std::size_t done = 0;
  std::size_t number = 1;
  bool stopped = false;
  bool failed_fast = false;
  // done goes up even after the pass that stops the loop, so it counts the pairs reported, the
  // last one included.
  for (; done < tallies.size() && !stopped && !failed_fast; ++done) {
    // A skipped pair gets no context and no runs, but is still reported below, so that the point
    // numbers keep to the plan.
    if (tallies[done].skip_reason.empty()) {
      const std::unique_ptr<context> way =
          make_context(chosen, tallies[done].context_name);
      stopped = !run_program(loop, chosen, *way, tallies[done], show_progress);
    }
    report_program(number++, tallies[done], stopped);
    number += report_observers(number, tallies[done],
                               observers_of(tallies[done], chosen), stopped);
    // A skip is no failure: only a pair that was run can end the loop early.
    failed_fast = chosen.fail_fast && tallies[done].skip_reason.empty() &&
                  !pair_ok(tallies[done]);
  }
  report_totals(std::span(tallies).first(done),
                base::seconds_between(start, base::clock::now()), stopped);
  report_left_to_kernel(loop.left_to_kernel);
  int status = verdict(tallies);
  const std::shared_ptr<event_log> &log = chosen.events_log;
  if (log && log->failure()) {
    std::printf("Bail out! the event log %s: %s\n", log->path().c_str(),
                log->failure()->describe().c_str());
    std::fflush(stdout);
    status = status_runner_fault;
  } else if (loop.runner_fault) {
    std::printf("Bail out! no run can start: %s\n",
                loop.runner_fault->describe().c_str());
    std::fflush(stdout);
    status = status_runner_fault;
  } else if (stopped) {
    std::printf("Bail out! %s\n", stop_reason(loop.interrupt_signal));
    std::fflush(stdout);
    // The shell's convention for death by a signal: SIGINT, 2, gives 130 and SIGTERM, 15, gives
    // 143.
    status = loop.interrupt_signal != 0 ? 128 + loop.interrupt_signal
                                        : status_not_ok;
  } else if (failed_fast && done < tallies.size()) {
    // number is already past the failed pair and its observers. With the pair at point 3 and two
    // observers at 4 and 5, number is 6: the line names point 6 - 1 - 2 = 3, and of 8 points 8 - 5
    // = 3 are not run.
    std::printf("Bail out! --fail-fast: point %zu is not ok, %zu more not "
                "run\n",
                number - 1 - observers_of(tallies[done - 1], chosen).size(),
                points - (number - 1));
    std::fflush(stdout);
  }
  return status;
}

// The report passes on through a stream of the runner's own where it is
// coloured or kept for JUnit XML; none where neither.
std::unique_ptr<tap::report_stream> report_stream_for(const settings &chosen,
                                                      bool guest) {
  const tap::stream_settings wanted{!guest && tap::colour_wanted(STDOUT_FILENO),
                                    !chosen.junit_path.empty()};
  if (!wanted.colour && !wanted.keep) {
    return nullptr;
  }
  base::result<std::unique_ptr<tap::report_stream>> stream =
      tap::report_stream::install(wanted);
  // The exception ends in run_tool, which prints it and returns status_not_ok.
  if (!stream) {
    throw std::runtime_error(stream.failure().describe());
  }
  return std::move(*stream);
}

// Once the report has ended: the JUnit file, or why it could not be
// written (the runner's own fault).
int write_junit(const settings &chosen, const tap::report_stream *stream,
                double seconds, int status) {
  if (stream == nullptr || chosen.junit_path.empty()) {
    return status;
  }
  const base::result<void> written = tap::write_junit(
      chosen.junit_path, stream->kept(), "exec-tid-check-run", seconds);
  if (!written) {
    std::fprintf(stderr, "exec-tid-check-run: --junit %s: %s\n",
                 chosen.junit_path.c_str(),
                 written.failure().describe().c_str());
    // This replaces the verdict, even one that was ok.
    return status_runner_fault;
  }
  return status;
}

// The order matters: settings and paths come first, --list answers before anything is swept or
// probed, and the report stream is installed only after the steps that can still return early.
// Failures leave by a status or by an exception that run_tool turns into one.
int run(std::span<char *const> arguments, bool guest) {
  settings chosen;
  if (guest && !set_up_guest(chosen)) {
    return status_usage;
  }
  std::vector<std::string> paths;
  // subspan(1) drops the program's name and needs at least one element, hence the test for empty.
  // A guest's arguments are not parsed; its settings come from set_up_guest.
  if (!guest && !arguments.empty()) {
    paths = parse_command_line(arguments.subspan(1), chosen);
  }
  if (paths.empty()) {
    paths = find_installed_builds();
  }
  if (chosen.jobs == 0) {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 when it cannot tell; one job is then used.
    chosen.jobs = online > 0 ? online : 1;
  }
  if (paths.empty()) {
    std::fputs("exec-tid-check-run: no build of exec-tid-check found beside "
               "the runner\n",
               stderr);
    return status_not_ok;
  }
  if (chosen.list) {
    return list_here(chosen, paths);
  }
  sweep_left_behind();
  // Held by the settings, made before the loop: removed once its runs
  // have ended.
  if (!chosen.under.empty()) {
    base::result<scratch_space> made = scratch_space::make();
    if (!made) {
      std::fprintf(stderr,
                   "exec-tid-check-run: no scratch space for the wrapper: %s\n",
                   made.failure().describe().c_str());
      return status_runner_fault;
    }
    // Copies of the settings, such as the one every_point makes, share this one scratch space; it
    // goes with the last of them.
    chosen.wrapper_scratch = std::make_shared<scratch_space>(std::move(*made));
  }
  probe_oci_contexts(chosen);
  prepare_engine_contexts(chosen, paths);
  probe_wrapper(chosen);
  std::optional<run_loop> loop = prepare_runs();
  if (!loop) {
    return status_not_ok;
  }
  loop->heartbeat = guest;
  loop->guest = guest;
  // A guest's log is open already, on its console.
  if (!chosen.events_path.empty() && !chosen.events_log) {
    base::result<std::shared_ptr<event_log>> log =
        event_log::open(chosen.events_path);
    if (!log) {
      usage_error("cannot write the event log: ",
                  chosen.events_path + ": " +
                      std::strerror(log.failure().number));
    }
    chosen.events_log = std::move(*log);
  }
  const std::unique_ptr<tap::report_stream> stream =
      report_stream_for(chosen, guest);
  const base::clock::time_point start = base::clock::now();
  // A guest's report says which kernel gave it.
  const int status = check_programs(*loop, chosen, paths,
                                    guest ? describe_kernel() : std::string());
  (void)std::fflush(stdout);
  // Standard output is flushed just before, so that no report line still sits in the stdio buffer
  // when kept() is read.
  return write_junit(chosen, stream.get(),
                     base::seconds_between(start, base::clock::now()), status);
}

} // namespace

// Turns whatever run throws into an exit status. The two usage types do not derive from
// std::exception, so each needs its own handler.
int run_tool(std::span<char *const> arguments) {
  const bool guest = is_guest_init(arguments.empty() ? nullptr : arguments[0]);
  int status = status_not_ok;
  try {
    status = run(arguments, guest);
  } catch (const usage_answer &answered) {
    std::fputs(answered.text.c_str(), stdout);
    status = status_ok;
  } catch (const usage_refusal &refused) {
    std::fprintf(stderr, "exec-tid-check-run: %s\n%s", refused.message.c_str(),
                 usage_text);
    status = status_usage;
  } catch (const std::exception &failure) {
    // status still holds status_not_ok from its initialisation, as run returned nothing.
    std::fprintf(stderr, "exec-tid-check-run: %s\n", failure.what());
  }
  // Placed after the handlers, so that a guest whose run threw one of these is powered off with
  // its status too.
  if (guest) {
    power_off_guest(status);
  }
  return status;
}

} // namespace runner
