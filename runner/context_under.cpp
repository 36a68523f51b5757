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
#include "runner.h"

#include "argument_vector.h"
#include "spawn.h"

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

class under_context final : public context {
public:
  explicit under_context(std::vector<std::string> words)
      : words_(std::move(words)) {}

  base::result<started_run> start(const run_request &request) override {
    if (command_.empty()) {
      command_ = base::argument_vector(command_for(words_, words_of(request)));
    }
    base::spawn_request spawn;
    spawn.path = command_.words().front().c_str();
    spawn.argv = command_.data();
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
    return execution_refusal(program);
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
  base::argument_vector command_;
};

} // namespace

std::unique_ptr<context> make_under(const settings &chosen) {
  return std::make_unique<under_context>(chosen.under);
}

} // namespace runner
