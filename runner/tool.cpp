// exec-tid-check-run [-n|--runs N] [-j|--jobs J] [--timeout SECONDS]
//                    [--context LIST] [--under 'COMMAND ...']
//                    [--runtime-flag [RUNTIME:]FLAG]... [--scenario LIST]
//                    [--events FILE] [--filter PATTERN] [--fail-fast]
//                    [--junit FILE] [PROGRAM...]
// exec-tid-check-run --list | -h|--help | -V|--version
#include "runner.h"

#include "clock.h"
#include "junit.h"
#include "numbers.h"
#include "report_stream.h"
#include "shell_words.h"
#include "spawn.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <fnmatch.h>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace runner {
namespace {

constexpr const char *usage_text =
    "usage: exec-tid-check-run [OPTION...] [PROGRAM...]\n"
    "       exec-tid-check-run --list | --help | --version\n";
// The commonest forms first, in 24 rows of 80 columns; then every option.
constexpr const char *help_text =
    "Runs each PROGRAM, or every build installed beside the runner, many "
    "times,\njudges every run from outside and reports in TAP on standard "
    "output.\n"
    "\n"
    "  exec-tid-check-run                  every build found, 100 runs each\n"
    "  exec-tid-check-run -n 1000 -j 4 PROGRAM\n"
    "                                      1000 runs of PROGRAM, 4 at once\n"
    "  exec-tid-check-run --context ptrace,seccomp-notify,pid-namespace\n"
    "                                      in those contexts\n"
    "  exec-tid-check-run --under 'strace -f -o /dev/null {}'\n"
    "                                      each run under a wrapper of yours\n"
    "  exec-tid-check-run --scenario all   other arrangements of threads "
    "too\n"
    "  exec-tid-check-run --list           what can run here, and why not\n"
    "  exec-tid-check-run --junit FILE     JUnit XML for CI too\n"
    "  exec-tid-check-run --fail-fast --filter '*musl*'\n"
    "                                      the matching points, up to a not "
    "ok\n"
    "\n"
    "Exit status: 0 every point ok, 1 one not ok, 2 bad usage, 3 the "
    "runner's own\nfault, 4 every point skipped. The manual page holds "
    "everything:\nman exec-tid-check-run (in a build tree: man -l "
    "man/exec-tid-check-run.1).\n"
    "\n"
    "Options:\n"
    "  -n, --runs N           runs of each program (default 100)\n"
    "  -j, --jobs J           runs at once at the most (default: the online "
    "CPUs)\n"
    "      --timeout SECONDS  a run still running then is killed: hung "
    "(default 30);\n"
    "                         a wrapper's process group gets "
    "SIGTERM, and SIGKILL\n"
    "                         5 s later; a killed run whose end has not come "
    "10 s\n"
    "                         later is unexpected, and left to the kernel\n"
    "      --context LIST     the contexts of each program, comma-separated: "
    "plain\n"
    "                         (the default), ptrace, seccomp-notify, "
    "pid-namespace,\n"
    "                         events (the kernel's own sched events),\n"
    "                         oci:RUNTIME (a container of that OCI runtime, "
    "a name\n"
    "                         on PATH or a path; several may be named)\n"
    "      --under 'COMMAND ...'\n"
    "                         each check run as COMMAND, the program in place "
    "of {};\n"
    "                         its words split as a shell splits them, "
    "nothing\n"
    "                         expanded\n"
    "      --runtime-flag [RUNTIME:]FLAG\n"
    "                         FLAG before every OCI runtime's command, or "
    "before\n"
    "                         RUNTIME's only (repeatable)\n"
    "      --scenario LIST    the arrangements of threads before the exec, "
    "comma-\n"
    "                         separated: main-waits (the program's own, the "
    "default),\n"
    "                         leader-exited, many-threads, racing-execs,\n"
    "                         creating-threads, or all\n"
    "      --events FILE      the events context's events, as JSON lines\n"
    "      --filter PATTERN   only the points whose names PATTERN matches, as "
    "the\n"
    "                         shell matches a word: '*musl*', '*(ptrace)'\n"
    "      --fail-fast        no point after the first one not ok\n"
    "      --junit FILE       the report as JUnit XML too, into FILE\n"
    "      --list             each context, scenario and build, and whether "
    "it can\n"
    "                         run here (and why not); no point runs\n"
    "  -h, --help             this text\n"
    "  -V, --version          the name and the version\n"
    "On a terminal ok, not ok and SKIP are coloured, unless NO_COLOR is set.\n";
// The help text states both in seconds.
static_assert(wrapper_grace == std::chrono::seconds(5) &&
              end_bound == std::chrono::seconds(10));
constexpr const char *version_text =
    "exec-tid-check-run " EXEC_TID_CHECK_VERSION "\n";

// What --help and --version ask for, on standard output; nothing runs.
[[noreturn]] void answer(const char *first, const char *second = "") {
  throw usage_answer{std::string(first) + second};
}

// "exec-tid-check-run: REASON SUBJECT", then the usage.
[[noreturn]] void usage_error(const std::string &reason,
                              std::string_view subject) {
  throw usage_refusal{reason + std::string(subject)};
}

// The short forms of the options given most: "-n 5" or "-n5".
constexpr std::array short_options{
    std::pair<std::string_view, std::string_view>{"-n", "--runs"},
    std::pair<std::string_view, std::string_view>{"-j", "--jobs"},
};

// The value taken into chosen; a value refused names its option.
void take_value(const setting_entry &entry, std::string_view value,
                settings &chosen) {
  std::string reason;
  if (!entry.take(value, chosen, reason)) {
    // A reason that ends its own lines shows the value itself.
    if (reason.ends_with('\n')) {
      reason.pop_back();
      throw usage_refusal{std::move(reason)};
    }
    const bool named = reason.find(entry.option) != std::string::npos;
    usage_error(named ? reason : std::string(entry.option) + ": " + reason,
                value);
  }
}

const setting_entry *entry_of(std::string_view option) {
  for (const setting_entry &entry : setting_entries) {
    if (!entry.option.empty() && entry.option == option) {
      return &entry;
    }
  }
  return nullptr;
}

// "--runs N", "--runs=N", "-n N" or "-nN"; returns how many arguments it
// took.
std::size_t take_option(std::span<char *const> arguments, settings &chosen) {
  const std::string_view argument = arguments[0];
  std::string_view typed = argument.substr(0, argument.find('='));
  const setting_entry *entry = entry_of(typed);
  std::optional<std::string_view> value;
  if (entry != nullptr && typed.size() < argument.size()) {
    value = argument.substr(typed.size() + 1);
  }
  for (const auto &[short_form, long_form] : short_options) {
    if (entry == nullptr && argument.starts_with(short_form)) {
      typed = short_form;
      entry = entry_of(long_form);
      if (argument.size() > short_form.size()) {
        value = argument.substr(short_form.size());
      }
    }
  }
  if (entry == nullptr) {
    usage_error("unknown option: ", argument);
  }
  if (value) {
    take_value(*entry, *value, chosen);
    return 1;
  }
  if (arguments.size() < 2) {
    usage_error("a value must follow ", typed);
  }
  take_value(*entry, arguments[1], chosen);
  return 2;
}

bool take_count(std::string_view value, long &field, std::string &reason) {
  const std::optional<long> parsed = base::parse_positive<long>(value);
  if (!parsed) {
    reason = "not a positive integer: ";
    return false;
  }
  field = *parsed;
  return true;
}

// The words of text between separators, empty ones left out.
std::vector<std::string> split(std::string_view text,
                               std::string_view separators) {
  std::vector<std::string> words;
  for (std::size_t start = text.find_first_not_of(separators);
       start != std::string_view::npos;
       start = text.find_first_not_of(separators, start)) {
    const std::size_t end =
        std::min(text.find_first_of(separators, start), text.size());
    words.emplace_back(text.substr(start, end - start));
    start = end;
  }
  return words;
}

std::string join_words(const std::vector<std::string> &words,
                       std::string_view separator = " ") {
  std::string text;
  for (const std::string &word : words) {
    text += (text.empty() ? "" : std::string(separator)) + word;
  }
  return text;
}

std::string join_contexts(const std::vector<std::string> &names) {
  return join_words(names, ",");
}

std::string known_contexts() {
  std::string text;
  for (const context_entry &entry : context_entries) {
    text += std::string(entry.name) + ", ";
  }
  return text + "or " + std::string(oci_prefix) + "RUNTIME";
}

std::string known_scenarios() {
  std::string text;
  for (const std::string_view name : scenario_names) {
    text += (text.empty() ? "" : ", ") + std::string(name);
  }
  return text;
}

bool is_context_name(std::string_view name) {
  return name.starts_with(oci_prefix) ||
         std::any_of(
             context_entries.begin(), context_entries.end(),
             [name](const context_entry &entry) { return entry.name == name; });
}

// The program's full path, checked before any run.
std::string program_path(const char *given) {
  struct stat facts {};
  if (::stat(given, &facts) != 0) {
    if (errno != ENOENT) {
      usage_error(std::string(given) + ": ", std::strerror(errno));
    }
    usage_error("no such program: ", given);
  }
  if (!S_ISREG(facts.st_mode) || ::access(given, X_OK) != 0) {
    usage_error("not an executable file: ", given);
  }
  std::optional<std::string> full = resolved_path(given);
  if (!full) {
    usage_error("cannot resolve the path of ", given);
  }
  return std::move(*full);
}

} // namespace

std::vector<std::string> take_arguments(std::span<char *const> arguments,
                                        settings &chosen) {
  std::vector<std::string> paths;
  bool options_done = false;
  while (!arguments.empty()) {
    const std::string_view argument = arguments[0];
    std::size_t taken = 1;
    if (!options_done && argument == "--") {
      options_done = true;
    } else if (!options_done && (argument == "--help" || argument == "-h")) {
      answer(usage_text, help_text);
    } else if (!options_done && (argument == "--version" || argument == "-V")) {
      answer(version_text);
    } else if (!options_done && argument == "--fail-fast") {
      chosen.fail_fast = true;
    } else if (!options_done && argument == "--list") {
      chosen.list = true;
    } else if (!options_done && argument.size() > 1 && argument[0] == '-') {
      taken = take_option(arguments, chosen);
    } else {
      paths.push_back(program_path(arguments[0]));
    }
    arguments = arguments.subspan(taken);
  }
  if (!chosen.under.empty() &&
      chosen.contexts != std::vector<std::string>{"plain"}) {
    usage_error("--under goes with the plain context only, not ",
                join_contexts(chosen.contexts));
  }
  if (!chosen.runtime_flags.empty() &&
      std::none_of(chosen.contexts.begin(), chosen.contexts.end(),
                   [](const std::string &name) {
                     return name.starts_with(oci_prefix);
                   })) {
    usage_error("--runtime-flag goes with an oci: context only, not ",
                join_contexts(chosen.contexts));
  }
  for (const runtime_flag &given : chosen.runtime_flags) {
    const std::string context = std::string(oci_prefix) + given.runtime;
    if (!given.runtime.empty() &&
        std::find(chosen.contexts.begin(), chosen.contexts.end(), context) ==
            chosen.contexts.end()) {
      usage_error("--runtime-flag names a runtime that no oci: context "
                  "names: ",
                  given.runtime + ":" + given.flag);
    }
  }
  if (!chosen.events_path.empty() &&
      std::find(chosen.contexts.begin(), chosen.contexts.end(), "events") ==
          chosen.contexts.end()) {
    usage_error("--events goes with the events context only, not ",
                join_contexts(chosen.contexts));
  }
  return paths;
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

namespace {

// Each (program, context, scenario), program by program, then context by
// context; a context is named in the report unless the plain context is
// the only one, a scenario when any was asked for.
std::vector<program_tally> pairs_of(const std::vector<std::string> &paths,
                                    const settings &chosen) {
  std::vector<program_tally> tallies;
  const bool named = chosen.contexts != std::vector<std::string>{"plain"};
  const std::vector<std::string> scenarios = chosen.scenarios.empty()
                                                 ? std::vector<std::string>{""}
                                                 : chosen.scenarios;
  for (const std::string &path : paths) {
    for (const std::string &name : chosen.contexts) {
      for (const std::string &scenario : scenarios) {
        program_tally &tally = tallies.emplace_back();
        tally.path = path;
        tally.context_name = name;
        if (!chosen.under.empty()) {
          tally.context = "under " + base::quoted_shell_words(chosen.under);
        } else if (named) {
          tally.context = name;
        }
        set_scenario(tally, scenario);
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
  settings unfiltered = chosen;
  unfiltered.filter.clear();
  std::string names;
  for (const program_tally &tally : pairs_of(paths, unfiltered)) {
    names += (names.empty() ? "" : ", ") + point_name(tally);
  }
  return names;
}

std::unique_ptr<context> context_for(const settings &chosen,
                                     std::string_view name) {
  if (!chosen.under.empty()) {
    return make_under(chosen);
  }
  if (name.starts_with(oci_prefix)) {
    return make_oci(chosen, name.substr(oci_prefix.size()));
  }
  for (const context_entry &entry : context_entries) {
    if (entry.name == name) {
      return entry.make(chosen);
    }
  }
  return make_plain(chosen);
}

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

int verdict(std::span<const program_tally> tallies) {
  bool any_ran = false;
  for (const program_tally &tally : tallies) {
    if (!tally.skip_reason.empty()) {
      continue;
    }
    any_ran = true;
    if (!all_ok(tally)) {
      return status_not_ok;
    }
  }
  return any_ran ? status_ok : status_all_skipped;
}

int check_programs(run_loop &loop, const settings &chosen,
                   const std::vector<std::string> &paths,
                   std::string_view comment) {
  std::vector<program_tally> tallies = pairs_of(paths, chosen);
  if (tallies.empty()) {
    usage_error("--filter: no point's name matches " + chosen.filter +
                    "; the points: ",
                every_point(paths, chosen));
  }
  const bool show_progress = ::isatty(STDERR_FILENO) != 0 && ::getpid() != 1;
  const base::clock::time_point start = base::clock::now();
  report_plan(tallies.size(), comment);
  std::size_t done = 0;
  bool stopped = false;
  bool failed_fast = false;
  for (; done < tallies.size() && !stopped && !failed_fast; ++done) {
    if (tallies[done].skip_reason.empty()) {
      const std::unique_ptr<context> way =
          context_for(chosen, tallies[done].context_name);
      stopped = !run_program(loop, chosen, *way, tallies[done], show_progress);
    }
    report_program(done + 1, tallies[done], stopped);
    failed_fast = chosen.fail_fast && tallies[done].skip_reason.empty() &&
                  !all_ok(tallies[done]);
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
    status = loop.interrupt_signal != 0 ? 128 + loop.interrupt_signal
                                        : status_not_ok;
  } else if (failed_fast && done < tallies.size()) {
    std::printf("Bail out! --fail-fast: point %zu is not ok, %zu more not "
                "run\n",
                done, tallies.size() - done);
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
    return status_runner_fault;
  }
  return status;
}

int run(std::span<char *const> arguments, bool guest) {
  settings chosen;
  if (guest && !set_up_guest(chosen)) {
    return status_usage;
  }
  std::vector<std::string> paths;
  if (!guest && !arguments.empty()) {
    paths = take_arguments(arguments.subspan(1), chosen);
  }
  if (paths.empty()) {
    paths = find_installed_builds();
  }
  if (chosen.jobs == 0) {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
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
    chosen.wrapper_scratch = std::make_shared<scratch_space>(std::move(*made));
  }
  probe_oci_contexts(chosen);
  probe_wrapper(chosen);
  std::optional<run_loop> loop = prepare_runs();
  if (!loop) {
    return status_not_ok;
  }
  loop->heartbeat = guest;
  loop->guest = guest;
  if (!chosen.events_path.empty()) {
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
  return write_junit(chosen, stream.get(),
                     base::seconds_between(start, base::clock::now()), status);
}

} // namespace

bool take_runs(std::string_view value, settings &chosen, std::string &reason) {
  return take_count(value, chosen.runs, reason);
}

bool take_jobs(std::string_view value, settings &chosen, std::string &reason) {
  return take_count(value, chosen.jobs, reason);
}

// Above the longest, a deadline would overflow the clock.
bool take_timeout(std::string_view value, settings &chosen,
                  std::string &reason) {
  const std::optional<long> parsed = base::parse_positive<long>(value);
  if (parsed && *parsed <= base::longest_timeout_seconds) {
    chosen.timeout_seconds = *parsed;
    return true;
  }
  reason = base::is_positive_digits(value)
               ? "more seconds than the clock holds (at most " +
                     std::to_string(base::longest_timeout_seconds) + "): "
               : "not a positive integer: ";
  return false;
}

// A comma-separated list of names of one kind, each once, into names;
// problem says why a name is refused (empty: it is taken). False, with the
// reason, at the first name refused.
template <class Problem>
bool take_names(std::string_view value, std::string_view kind,
                std::vector<std::string> &names, std::string &reason,
                Problem problem) {
  names = split(value, ",");
  if (names.empty()) {
    reason = "no " + std::string(kind) + " in the list: ";
    return false;
  }
  for (auto name = names.begin(); name != names.end(); ++name) {
    reason = problem(*name);
    if (!reason.empty()) {
      return false;
    }
    if (std::find(names.begin(), name, *name) != name) {
      reason = std::string(kind) + " " + *name + " named twice in ";
      return false;
    }
  }
  return true;
}

// A comma-separated list of context names, each once.
bool take_contexts(std::string_view value, settings &chosen,
                   std::string &reason) {
  std::vector<std::string> names;
  if (!take_names(value, "context", names, reason,
                  [](const std::string &name) -> std::string {
                    if (!is_context_name(name)) {
                      return "unknown context " + name +
                             " (known: " + known_contexts() + ") in ";
                    }
                    return name.starts_with(oci_prefix)
                               ? oci_runtime_problem(
                                     name.substr(oci_prefix.size()))
                               : std::string();
                  })) {
    return false;
  }
  chosen.contexts = std::move(names);
  return true;
}

// The wrapper's words, split as a shell splits them; no shell runs, and
// nothing is expanded. A text a shell would read otherwise is refused,
// shown with a mark under the byte where the cause begins.
bool take_under(std::string_view value, settings &chosen, std::string &reason) {
  base::shell_words split = base::split_shell_words(value);
  if (!split.refusal.empty()) {
    std::string mark;
    for (const char byte : value.substr(0, split.at)) {
      mark += byte == '\t' ? '\t' : ' ';
    }
    reason = "--under: " + split.refusal + ", at byte " +
             std::to_string(split.at + 1) + ":\n  " + std::string(value) +
             "\n  " + mark + "^\n";
    return false;
  }
  chosen.under = std::move(split.words);
  if (chosen.under.empty()) {
    reason = "--under names no command: ";
    return false;
  }
  // Found as execvp finds it, or every run would end not started.
  const std::string &command = chosen.under.front();
  if (!command_found(command)) {
    reason = "no such command for --under: " + command + " in ";
    return false;
  }
  return true;
}

// FLAG, or RUNTIME:FLAG where the value does not start as a flag does.
bool take_runtime_flag(std::string_view value, settings &chosen,
                       std::string &reason) {
  runtime_flag taken{{}, std::string(value)};
  const std::size_t colon = value.find(':');
  if (!value.starts_with('-') && colon != std::string_view::npos) {
    taken = {std::string(value.substr(0, colon)),
             std::string(value.substr(colon + 1))};
    if (taken.runtime.empty()) {
      reason = "--runtime-flag names no runtime before its colon: ";
      return false;
    }
  }
  if (taken.flag.empty()) {
    reason = "--runtime-flag names no flag: ";
    return false;
  }
  chosen.runtime_flags.push_back(std::move(taken));
  return true;
}

// A comma-separated list of scenario names, each once, or "all".
bool take_scenarios(std::string_view value, settings &chosen,
                    std::string &reason) {
  if (value == "all") {
    chosen.scenarios.assign(scenario_names.begin(), scenario_names.end());
    return true;
  }
  std::vector<std::string> names;
  if (!take_names(value, "scenario", names, reason,
                  [](const std::string &name) -> std::string {
                    return std::find(scenario_names.begin(),
                                     scenario_names.end(),
                                     name) == scenario_names.end()
                               ? "unknown scenario " + name +
                                     " (known: " + known_scenarios() +
                                     ", or all) in "
                               : std::string();
                  })) {
    return false;
  }
  chosen.scenarios = std::move(names);
  return true;
}

// A file that can be written: checked before any run, and written from
// the start once the runs begin.
bool take_events(std::string_view value, settings &chosen,
                 std::string &reason) {
  const std::string path(value);
  struct stat facts {};
  const bool exists = ::stat(path.c_str(), &facts) == 0;
  if (exists && S_ISDIR(facts.st_mode)) {
    reason = "the event log is a directory: ";
    return false;
  }
  base::result<base::file_descriptor> file =
      base::open_file(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (!file) {
    reason = "cannot write the event log (" +
             std::string(std::strerror(file.failure().number)) + "): ";
    return false;
  }
  if (!exists) {
    (void)::unlink(path.c_str());
  }
  chosen.events_path = path;
  return true;
}

// A pattern of the shell's, matched against each point's name; in a
// guest's command line a word, so without blanks.
bool take_filter(std::string_view value, settings &chosen,
                 std::string &reason) {
  if (value.empty()) {
    reason = "--filter names no pattern: ";
    return false;
  }
  chosen.filter = std::string(value);
  return true;
}

// In a guest's command line only: exec_tid_check.fail_fast=1.
bool take_fail_fast(std::string_view value, settings &chosen,
                    std::string &reason) {
  if (value != "1") {
    reason = "fail_fast is 1 or absent, not: ";
    return false;
  }
  chosen.fail_fast = true;
  return true;
}

bool take_junit(std::string_view value, settings &chosen, std::string &reason) {
  const std::string path(value);
  reason = tap::junit_path_problem(path);
  if (!reason.empty()) {
    reason += ": ";
    return false;
  }
  chosen.junit_path = path;
  return true;
}

bool command_found(const std::string &command) {
  return command.find('/') == std::string::npos
             ? base::on_path(command)
             : ::access(command.c_str(), X_OK) == 0;
}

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
    std::fprintf(stderr, "exec-tid-check-run: %s\n", failure.what());
  }
  if (guest) {
    power_off_guest(status);
  }
  return status;
}

} // namespace runner
