// A wrapper the user names (--under 'COMMAND ...'): each run is that
// command with the program's full path in place of {} (or after the last
// word); under a scenario, a word {} becomes the launcher's words (the
// launcher, the scenario, the program), and a {} within a word those words
// joined by blanks. The runner cannot know the program's PID there, so a run is
// ok when it ends with status 0 and its outputs hold exactly one verdict line,
// an OK line whose two numbers are equal; the wrapper's own lines are quoted
// in the report but do not decide. A wrapper may carry the program's
// standard error on its standard output, through a terminal (CR LF): the
// verdict counts on either, and the report says which. A wrapper that fails
// with neither a verdict nor a report of the program's own failed on its
// own: unexpected, not the program's error.
//
// Before a wrapper's first run it is probed once, on a helper of the
// runner's own that only prints a known line: exec-tid-check-run-probe,
// installed beside the builds (where it is missing, the runner itself with
// --version). A wrapper that never shows that line runs no program here
// (rr without performance counters, a sandbox that cannot set itself up):
// every pair under it skips, quoting the wrapper's first lines.
#include "context_under.h"

#include "captured_text.h"
#include "child_process.h"
#include "context.h"
#include "context_plain.h"
#include "file_descriptor.h"
#include "foreign_program.h"
#include "judge.h"
#include "leftovers.h"
#include "result.h"
#include "run_bounds.h"
#include "run_record.h"
#include "settings.h"

#include "argument_vector.h"
#include "clock.h"
#include "io.h"
#include "paths.h"
#include "probe_line.h"
#include "process_group.h"
#include "spawn.h"
#include "terminal_text.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>

#include <unistd.h>

namespace runner {
namespace {

constexpr std::string_view placeholder = "{}";

std::vector<std::string> command_for(const std::vector<std::string> &words,
                                     const std::vector<std::string> &started) {
  std::string joined;
  for (const std::string &word : started) {
    joined += (joined.empty() ? "" : " ") + word;
  }
  std::vector<std::string> command;
  bool placed = false;
  for (std::string word : words) {
    if (word == placeholder) {
      command.insert(command.end(), started.begin(), started.end());
      placed = true;
      continue;
    }
    for (std::size_t at = word.find(placeholder); at != std::string::npos;
         at = word.find(placeholder, at + joined.size())) {
      word.replace(at, placeholder.size(), joined);
      placed = true;
    }
    command.push_back(std::move(word));
  }
  if (!placed) {
    command.insert(command.end(), started.begin(), started.end());
  }
  return command;
}

// The runner's environment, TMPDIR the runner's scratch space (empty:
// unchanged), so that what a wrapper leaves there goes with it.
base::argument_vector environment_for(const std::string &tmpdir) {
  base::argument_vector environment;
  constexpr std::string_view name = "TMPDIR=";
  for (char *const *entry = environ; *entry != nullptr; ++entry) {
    if (tmpdir.empty() || !std::string_view(*entry).starts_with(name)) {
      environment.push_back(*entry);
    }
  }
  if (!tmpdir.empty()) {
    environment.push_back(std::string(name) + tmpdir);
  }
  return environment;
}

// The probe's helper, which prints its line and ends at once; or the
// runner itself, which does so with --version.
constexpr std::string_view probe_helper = "exec-tid-check-run-probe";
constexpr std::string_view helper_line = EXEC_TID_CHECK_PROBE_LINE;
constexpr std::string_view runner_argument = "--version";
constexpr std::string_view runner_line =
    "exec-tid-check-run " EXEC_TID_CHECK_VERSION;
// A probe may take as long as a slow sandbox's start, or --timeout.
constexpr std::chrono::seconds probe_limit(30);
// How often the probe looks whether the wrapper has ended, and how long
// after its end what it left running may still write.
constexpr std::chrono::milliseconds probe_step(50);
constexpr std::chrono::seconds after_wrapper(1);
// What the wrapper did when it showed nothing.
std::string silent_ending(const std::optional<base::group_ending> &ending,
                          bool in_time) {
  if (!in_time || !ending || !ending->by_itself) {
    return "it wrote nothing, and had not ended within the probe's " +
           std::to_string(probe_limit.count()) + " s";
  }
  const base::exit_state state =
      base::exit_state::from_wait_status(ending->wait_status);
  return state.exited ? "it wrote nothing, and ended with status " +
                            std::to_string(state.status)
                      : "it wrote nothing, and was killed by signal " +
                            std::to_string(state.signal);
}

// Why the wrapper runs no program here, from its one run on the helper;
// empty when it ran the helper, or when it could not be probed at all.
std::string probe_refusal(const std::vector<std::string> &words,
                          base::deadline until, const std::string &tmpdir) {
  std::vector<std::string> helper;
  std::string sought(helper_line);
  if (const std::optional<std::string> own =
          base::installed_file(probe_helper)) {
    helper = {*own};
  } else if (const base::result<std::string> runner =
                 base::read_link("/proc/self/exe")) {
    helper = {*runner, std::string(runner_argument)};
    sought = runner_line;
  }
  const base::result<base::file_descriptor> null =
      base::open_file("/dev/null", O_RDONLY);
  base::result<base::pipe_ends> output = base::make_capture_pipe();
  if (helper.empty() || !null || !output) {
    return {};
  }
  base::argument_vector command(command_for(words, helper));
  // In the runs' scratch space too, which goes with what it leaves.
  base::argument_vector environment = environment_for(tmpdir);
  base::spawn_request spawn;
  spawn.path = command.words().front().c_str();
  spawn.argv = command.data();
  spawn.search_path = true;
  spawn.envp = environment.data();
  spawn.input = null->get();
  spawn.output = output->write.get();
  spawn.error = output->write.get();
  base::result<base::process_group> group =
      base::process_group::start(spawn, wrapper_grace);
  output->write.reset();
  if (!group) {
    return {};
  }
  captured_text seen{std::move(sought)};
  bool closed = false;
  bool shortened = false;
  bool leader_gone = false;
  while (!closed && !until.passed()) {
    pollfd ready{output->read.get(), POLLIN, 0};
    const int timeout = std::min(base::poll_timeout(until),
                                 static_cast<int>(probe_step.count()));
    if (::poll(&ready, 1, timeout) < 0 && errno != EINTR) {
      break;
    }
    closed = !base::read_available(
        output->read.get(),
        [&seen](std::string_view bytes) { seen.keep(bytes); });
    // Once the helper has run, the wrapper is given the grace to end; once
    // the wrapper has ended, what it left running has a moment to speak.
    if (seen.found_sought() && !shortened) {
      until = until.earliest(base::deadline::after(wrapper_grace));
      shortened = true;
    }
    if (!leader_gone && group->leader_ended()) {
      until = until.earliest(base::deadline::after(after_wrapper));
      leader_gone = true;
    }
  }
  // A wrapper that has ended, or whose output has closed, gets the grace
  // to end by itself; any other is stopped as a run is.
  const std::optional<base::group_ending> ending =
      group->end(closed || leader_gone);
  if (seen.found_sought()) {
    return {};
  }
  std::string lines = first_lines(seen.text());
  if (lines.empty()) {
    lines = silent_ending(ending, closed || leader_gone);
  }
  return "the wrapper runs no program here: " + lines;
}

class under_context final : public context {
public:
  under_context(std::vector<std::string> words, std::string refused,
                std::shared_ptr<scratch_space> scratch)
      : words_(std::move(words)), refused_(std::move(refused)),
        environment_(environment_for(scratch ? scratch->path() : "")),
        scratch_(std::move(scratch)) {}

  base::result<started_run> start(const run_request &request) override {
    if (command_.empty()) {
      command_ = base::argument_vector(command_for(words_, words_of(request)));
    }
    base::spawn_request spawn;
    spawn.path = command_.words().front().c_str();
    spawn.argv = command_.data();
    spawn.envp = environment_.data();
    // The command is found as a shell would find it.
    spawn.search_path = true;
    // Stopped through its group, the wrapper can clean up after itself.
    spawn.own_group = true;
    return start_spawned(request, spawn);
  }

  // A build this machine cannot execute skips as it does without a
  // wrapper: the wrapper would hand it on, and execvp's fallback hand a
  // foreign ELF to /bin/sh.
  std::string refusal(const std::string &program) override {
    const std::string refused = execution_refusal(program);
    return refused.empty() ? refused_ : refused;
  }

  void stopping() override {
    if (scratch_) {
      scratch_->note_cgroups();
    }
  }

  void finish(run_record &run) override {
    run.rule = ok_rule::any_equal;
    // Stopped after the timeout, it may end as it likes: it is hung.
    if (run.exec_error != 0 || !run.ending.exited || run.hung) {
      return;
    }
    const wrapped_verdict verdict = find_verdict(run.out, run.err);
    run.verdict_stream = verdict.stream;
    if (run.out.cut() || run.err.cut()) {
      run.verdict_lines = verdict.lines;
    }
    if (run.ending.status == 0) {
      run.problem = verdict_problem(verdict);
    } else if (verdict.lines.empty() && !has_program_report(run.out, run.err)) {
      run.problem = "the wrapper ended with status " +
                    std::to_string(run.ending.status) + " and no verdict";
    }
  }

private:
  std::vector<std::string> words_;
  std::string refused_; // what the probe found
  base::argument_vector command_;
  base::argument_vector environment_;
  std::shared_ptr<scratch_space> scratch_;
};

} // namespace

void probe_wrapper(settings &chosen) {
  if (chosen.under.empty()) {
    return;
  }
  const auto limit = std::max<std::chrono::seconds>(
      probe_limit, std::chrono::seconds(chosen.timeout_seconds));
  chosen.under_refusal = probe_refusal(
      chosen.under, base::deadline::after(limit),
      chosen.wrapper_scratch ? chosen.wrapper_scratch->path() : std::string());
}

std::unique_ptr<context> make_under(const settings &chosen,
                                    std::string_view /*name*/) {
  return std::make_unique<under_context>(chosen.under, chosen.under_refusal,
                                         chosen.wrapper_scratch);
}

} // namespace runner
