// exec-tid-check-run [-n|--runs N] [-j|--jobs J] [--timeout SECONDS]
//                    [--context LIST] [--under 'COMMAND ...']
//                    [--runtime-flag [RUNTIME:]FLAG]... [--scenario LIST]
//                    [--events FILE] [--observer 'COMMAND ...']...
//                    [--filter PATTERN] [--fail-fast]
//                    [--junit FILE] [--keep-image] [PROGRAM...]
// exec-tid-check-run --list | -h|--help | -V|--version
//
// The options and their parsers, and the command line's checks of them
// together.
#include "command_line.h"

#include "context.h"
#include "context_container_engine.h"
#include "context_oci.h"
#include "discovery.h"
#include "junit.h"
#include "numbers.h"
#include "run_bounds.h"
#include "scenarios.h"
#include "settings.h"
#include "shell_words.h"
#include "usage.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace runner {

// Turns the runner's arguments into settings and a list of resolved program paths.
// parse_command_line reads them from left to right: plain flags set their field directly, while an
// option with a value goes through parse_option to its entry in setting_entries, whose parser
// checks the value. A parser here changes the settings only once it accepts the value; otherwise
// it returns false with a reason, which set_value makes into a usage error. Checks of one option
// against another wait until every argument is read, so the order of options does not matter.
// Refusals and the texts asked for leave by exception, before any program is run.
const char *const usage_text =
    "usage: exec-tid-check-run [OPTION...] [PROGRAM...]\n"
    "       exec-tid-check-run --list | --help | --version\n";

namespace {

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
    "                         on PATH or a path; several may be named),\n"
    "                         docker[:RUNTIME], podman[:RUNTIME] (a container "
    "of that\n"
    "                         engine, in an image the runner makes of the "
    "builds)\n"
    "      --under 'COMMAND ...'\n"
    "                         each check run as COMMAND, the program in place "
    "of {};\n"
    "                         its words split as a shell splits them, "
    "nothing\n"
    "                         expanded\n"
    "      --runtime-flag [RUNTIME:]FLAG\n"
    "                         FLAG before every OCI runtime's command, or "
    "before\n"
    "                         RUNTIME's only (repeatable); docker:FLAG, "
    "podman:FLAG\n"
    "                         FLAG to that engine's run\n"
    "      --keep-image       the image of docker: and podman: stays, for "
    "the next\n"
    "                         runner with the same builds\n"
    "      --scenario LIST    the arrangements of threads before the exec, "
    "comma-\n"
    "                         separated: main-waits (the program's own, the "
    "default),\n"
    "                         leader-exited, many-threads, racing-execs,\n"
    "                         creating-threads, or all\n"
    "      --events FILE      the events context's events, as JSON lines\n"
    "      --observer 'COMMAND ...'\n"
    "                         in the events context, COMMAND started for each "
    "program\n"
    "                         and scenario, its view of each run judged "
    "against the\n"
    "                         events: a point of its own (repeatable)\n"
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
// The name and the version are joined at compile time, so EXEC_TID_CHECK_VERSION has to be a
// string literal.
constexpr const char *version_text =
    "exec-tid-check-run " EXEC_TID_CHECK_VERSION "\n";

// What --help and --version ask for, on standard output; nothing runs.
[[noreturn]] void answer(const char *first, const char *second = "") {
  // Thrown where the option stands: arguments after --help are not looked at, but a fault in one
  // before it has already been refused.
  throw usage_answer{std::string(first) + second};
}

// The short forms of the options given most: "-n 5" or "-n5".
constexpr std::array short_options{
    std::pair<std::string_view, std::string_view>{"-n", "--runs"},
    std::pair<std::string_view, std::string_view>{"-j", "--jobs"},
};

// The value taken into chosen; a value refused names its option.
void set_value(const setting_entry &entry, std::string_view value,
               settings &chosen) {
  // Parsers write their reason as the start of a message that the value completes, hence the ": "
  // or "in " at the end of most of them.
  std::string reason;
  if (!entry.parse(value, chosen, reason)) {
    // A reason that ends its own lines shows the value itself.
    if (reason.ends_with('\n')) {
      // The last line feed only marks the message as complete, as command_words does for a text it
      // cannot split. It is dropped, and neither option nor value is added.
      reason.pop_back();
      throw usage_refusal{std::move(reason)};
    }
    // "--filter names no pattern: " already names its option and stays as it is; "not a positive
    // integer: " does not, and becomes "--runs: not a positive integer: ".
    const bool named = reason.find(entry.option) != std::string::npos;
    usage_error(named ? reason : std::string(entry.option) + ": " + reason,
                value);
  }
}

// The entry whose option is exactly this text, or null. Entries with no option of their own are
// passed over, so they cannot be reached from the command line by this lookup.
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
std::size_t parse_option(std::span<char *const> arguments, settings &chosen) {
  // The caller passes at least one argument, the option itself; whether a second one exists is
  // checked only when it is needed.
  const std::string_view argument = arguments[0];
  // Without an equals sign find gives npos, and substr then takes the whole argument.
  std::string_view typed = argument.substr(0, argument.find('='));
  const setting_entry *entry = entry_of(typed);
  std::optional<std::string_view> value;
  // "--runs=100" gives typed "--runs" and the value "100". "--runs=" gives an empty value, which
  // is still a value: the parser judges it, and the next argument is not taken in its place.
  if (entry != nullptr && typed.size() < argument.size()) {
    value = argument.substr(typed.size() + 1);
  }
  // Short forms are tried only after the lookup of the whole text has failed. "-n5" is no entry,
  // but it starts with "-n", so the entry is that of --runs and the value "5"; a bare "-n" leaves
  // the value unset.
  for (const auto &[short_form, long_form] : short_options) {
    if (entry == nullptr && argument.starts_with(short_form)) {
      typed = short_form;
      entry = entry_of(long_form);
      if (argument.size() > short_form.size()) {
        value = argument.substr(short_form.size());
      }
    }
  }
  // Both uses of entry below rely on usage_error not returning.
  if (entry == nullptr) {
    usage_error("unknown option: ", argument);
  }
  if (value) {
    set_value(*entry, *value, chosen);
    return 1;
  }
  // typed is the form the user wrote, so a lone "-n" is reported as "-n" and not as "--runs".
  if (arguments.size() < 2) {
    usage_error("a value must follow ", typed);
  }
  // The next argument is the value even if it starts with a dash, so "--runtime-flag --debug"
  // passes "--debug" on as the flag.
  set_value(*entry, arguments[1], chosen);
  return 2;
}

// Shared by the options that take a count. The field keeps its earlier value when the text is
// refused.
bool parse_count(std::string_view value, long &field, std::string &reason) {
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
  // ",a,,b," gives "a" and "b": each round starts at a byte that is no separator, so no word is
  // ever empty.
  std::vector<std::string> words;
  for (std::size_t start = text.find_first_not_of(separators);
       start != std::string_view::npos;
       start = text.find_first_not_of(separators, start)) {
    // The last word has no separator after it; min turns npos into the end of the text.
    const std::size_t end =
        std::min(text.find_first_of(separators, start), text.size());
    words.emplace_back(text.substr(start, end - start));
    // start now stands on a separator or at the end of the text, where the next search finds
    // nothing and the loop ends.
    start = end;
  }
  return words;
}

// The separator goes before each word but the first; an empty list gives an empty text.
std::string join_words(const std::vector<std::string> &words,
                       std::string_view separator = " ") {
  std::string text;
  for (const std::string &word : words) {
    text += (text.empty() ? "" : std::string(separator)) + word;
  }
  return text;
}

// The list as --context takes it, so that a refusal shows it the way the user would type it.
std::string join_contexts(const std::vector<std::string> &names) {
  return join_words(names, ",");
}

// "plain, ptrace, ..., docker, podman, oci:RUNTIME, docker:RUNTIME or
// podman:RUNTIME".
std::string known_contexts() {
  // Built from context_entries, so a context added there with one of these two choices appears in
  // the message too.
  std::vector<std::string> names;
  for (const context_entry &entry : context_entries) {
    if (entry.choice == context_choice::name) {
      names.emplace_back(entry.name);
    } else if (entry.choice == context_choice::prefix) {
      // A prefix entry's name ends with its colon: "oci:" becomes "oci:RUNTIME".
      names.push_back(std::string(entry.name) + "RUNTIME");
    }
  }
  // The last name is taken off to stand after "or". back() needs a name to be there, so the table
  // must hold at least one entry of either choice.
  const std::string last = names.back();
  names.pop_back();
  return join_words(names, ", ") + " or " + last;
}

// Has no "or" before its last name, because parse_scenarios puts ", or all" after the list.
std::string known_scenarios() {
  std::string text;
  for (const std::string_view name : scenario_names) {
    text += (text.empty() ? "" : ", ") + std::string(name);
  }
  return text;
}

// The program's full path, checked before any run.
std::string program_path(const char *given) {
  // stat follows symbolic links, so a link to an executable file is accepted as that file.
  struct stat facts {};
  if (::stat(given, &facts) != 0) {
    // A missing file gets a plain message of its own; other failures, such as a directory that may
    // not be searched, show the system's text.
    if (errno != ENOENT) {
      usage_error(std::string(given) + ": ", std::strerror(errno));
    }
    usage_error("no such program: ", given);
  }
  // The execute bit alone is not enough: directories usually carry it too, so the file must also
  // be a regular one.
  if (!S_ISREG(facts.st_mode) || ::access(given, X_OK) != 0) {
    usage_error("not an executable file: ", given);
  }
  std::optional<std::string> full = resolved_path(given);
  if (!full) {
    usage_error("cannot resolve the path of ", given);
  }
  // full holds a path here, since usage_error does not return; it is moved out because it is not
  // needed again.
  return std::move(*full);
}

} // namespace

// The program paths come back in the order given, and the settings are filled in chosen. A single
// argument that cannot be used ends the whole parse.
std::vector<std::string> parse_command_line(std::span<char *const> arguments,
                                            settings &chosen) {
  std::vector<std::string> paths;
  // Set by the first "--". After it every argument is a program, even one that starts with a dash
  // or a second "--".
  bool options_done = false;
  while (!arguments.empty()) {
    const std::string_view argument = arguments[0];
    // One for everything except an option whose value is the next argument.
    std::size_t taken = 1;
    if (!options_done && argument == "--") {
      options_done = true;
    } else if (!options_done && (argument == "--help" || argument == "-h")) {
      answer(usage_text, help_text);
    } else if (!options_done && (argument == "--version" || argument == "-V")) {
      answer(version_text);
    } else if (!options_done && argument == "--fail-fast") {
      chosen.fail_fast = true;
    } else if (!options_done && argument == "--keep-image") {
      chosen.keep_image = true;
    } else if (!options_done && argument == "--list") {
      chosen.list = true;
    } else if (!options_done && argument.size() > 1 && argument[0] == '-') {
      // A lone "-" and an empty argument do not come here: they are taken as program names and
      // checked as such.
      taken = parse_option(arguments, chosen);
    } else {
      // arguments[0] and not the view, because stat and access need a text that ends with a null
      // byte.
      paths.push_back(program_path(arguments[0]));
    }
    // Never goes past the end: parse_option returns 2 only after it has seen that a second
    // argument exists.
    arguments = arguments.subspan(taken);
  }
  // The whole list is compared, so "plain,ptrace" is refused with --under as well as "ptrace"
  // alone.
  if (!chosen.under.empty() &&
      chosen.contexts != std::vector<std::string>{"plain"}) {
    usage_error("--under goes with the plain context only, not ",
                join_contexts(chosen.contexts));
  }
  // One container context among those named is enough to pass here; whether each flag has a
  // context of its own is checked next.
  if (!chosen.runtime_flags.empty() &&
      std::none_of(chosen.contexts.begin(), chosen.contexts.end(),
                   [](const std::string &name) {
                     return name.starts_with(oci_prefix) ||
                            is_engine_context(name);
                   })) {
    usage_error("--runtime-flag goes with an oci:, docker or podman context "
                "only, not ",
                join_contexts(chosen.contexts));
  }
  for (const runtime_flag &given : chosen.runtime_flags) {
    // A flag for "runc" needs the context "oci:runc". The runtime must be spelled the same in
    // both, so a path in one does not match a bare name in the other.
    const std::string context = std::string(oci_prefix) + given.runtime;
    // docker:FLAG and podman:FLAG go to every context of that engine.
    const bool engine_named =
        std::any_of(chosen.contexts.begin(), chosen.contexts.end(),
                    [&given](const std::string &name) {
                      // "docker:runsc" is cut to "docker" at its colon; a name without a colon is
                      // compared whole.
                      return is_engine_context(name) &&
                             name.substr(0, name.find(':')) == given.runtime;
                    });
    // A flag that names no runtime belongs to all of them, and the check above has already found
    // one it can go to.
    if (!given.runtime.empty() && !engine_named &&
        std::find(chosen.contexts.begin(), chosen.contexts.end(), context) ==
            chosen.contexts.end()) {
      usage_error("--runtime-flag names a runtime that no oci: context "
                  "names: ",
                  given.runtime + ":" + given.flag);
    }
  }
  // Unlike --under, this only asks that events be among the contexts; others may stand beside it.
  if (!chosen.events_path.empty() &&
      std::find(chosen.contexts.begin(), chosen.contexts.end(), "events") ==
          chosen.contexts.end()) {
    usage_error("--events goes with the events context only, not ",
                join_contexts(chosen.contexts));
  }
  if (!chosen.observers.empty() &&
      std::find(chosen.contexts.begin(), chosen.contexts.end(), "events") ==
          chosen.contexts.end()) {
    usage_error("--observer goes with the events context only, not ",
                join_contexts(chosen.contexts));
  }
  // Empty when no program was named, which is not refused here.
  return paths;
}
// Goes through parse_count as parse_jobs does, so both refuse the same texts with the same words.
bool parse_runs(std::string_view value, settings &chosen, std::string &reason) {
  return parse_count(value, chosen.runs, reason);
}

bool parse_jobs(std::string_view value, settings &chosen, std::string &reason) {
  return parse_count(value, chosen.jobs, reason);
}

// Above the longest, a deadline would overflow the clock.
bool parse_timeout(std::string_view value, settings &chosen,
                   std::string &reason) {
  // A null result is tested before the bound, which itself is still an accepted value.
  const std::optional<long> parsed = base::parse_positive<long>(value);
  if (parsed && *parsed <= base::longest_timeout_seconds) {
    chosen.timeout_seconds = *parsed;
    return true;
  }
  // The value is refused already; this only picks the wording, so that a number that is too large
  // is not called no number.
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
bool parse_names(std::string_view value, std::string_view kind,
                 std::vector<std::string> &names, std::string &reason,
                 Problem problem) {
  // names is overwritten even when the list is then refused, so callers pass a list of their own
  // and not the one in the settings.
  names = split(value, ",");
  // An empty value and one of nothing but commas both end here, since split leaves out empty
  // names.
  if (names.empty()) {
    reason = "no " + std::string(kind) + " in the list: ";
    return false;
  }
  for (auto name = names.begin(); name != names.end(); ++name) {
    // Left empty by each name that passes, so reason is empty again when the whole list is taken.
    reason = problem(*name);
    if (!reason.empty()) {
      return false;
    }
    // Only the names before this one are searched, and find returns name itself when none is
    // equal. In "plain,ptrace,plain" the third finds the first, and the list is refused.
    if (std::find(names.begin(), name, *name) != name) {
      reason = std::string(kind) + " " + *name + " named twice in ";
      return false;
    }
  }
  return true;
}

// A comma-separated list of context names, each once.
bool parse_contexts(std::string_view value, settings &chosen,
                    std::string &reason) {
  std::vector<std::string> names;
  if (!parse_names(value, "context", names, reason,
                   [](const std::string &name) -> std::string {
                     // Asked first, so that the two checks below it see only names that
                     // context_named knows.
                     if (context_named(name) == nullptr) {
                       return "unknown context " + name +
                              " (known: " + known_contexts() + ") in ";
                     }
                     if (is_engine_context(name)) {
                       return engine_context_problem(name);
                     }
                     // "oci:runc" is checked as the runtime "runc"; a context that is neither an
                     // engine's nor an oci: one needs no further check.
                     return name.starts_with(oci_prefix)
                                ? oci_runtime_problem(
                                      name.substr(oci_prefix.size()))
                                : std::string();
                   })) {
    return false;
  }
  // A second --context replaces the list of the first; --observer and --runtime-flag add to theirs
  // instead.
  chosen.contexts = std::move(names);
  return true;
}

// A command's words for option, split as a shell splits them; no shell
// runs, and nothing is expanded. A text a shell would read otherwise is
// refused, shown with a mark under the byte where the cause begins; so is
// one that names no command, or a command not found as execvp finds it.
std::optional<std::vector<std::string>> command_words(std::string_view option,
                                                      std::string_view value,
                                                      std::string &reason) {
  base::shell_words split = base::split_shell_words(value);
  if (!split.refusal.empty()) {
    std::string mark;
    for (const char byte : value.substr(0, split.at)) {
      // A tab is copied as a tab, so the mark stays under its byte however wide the terminal shows
      // tabs.
      mark += byte == '\t' ? '\t' : ' ';
    }
    // split.at counts from 0 and the message from 1: for 7 it says "byte 8" and puts seven blanks
    // before the mark. Both lines are indented by two, which keeps them aligned. The line feed at
    // the end tells set_value to add nothing.
    reason = std::string(option) + ": " + split.refusal + ", at byte " +
             std::to_string(split.at + 1) + ":\n  " + std::string(value) +
             "\n  " + mark + "^\n";
    return std::nullopt;
  }
  // front() below needs a word to be there.
  if (split.words.empty()) {
    reason = std::string(option) + " names no command: ";
    return std::nullopt;
  }
  const std::string &command = split.words.front();
  // Only the first word is looked up; the others are handed on unchecked as its arguments.
  if (!command_found(command)) {
    reason =
        "no such command for " + std::string(option) + ": " + command + " in ";
    return std::nullopt;
  }
  // The words are a member of a local object, which a return would copy without the move.
  return std::move(split.words);
}

// The wrapper's words; found, or every run would end not started.
bool parse_under(std::string_view value, settings &chosen,
                 std::string &reason) {
  std::optional<std::vector<std::string>> words =
      command_words("--under", value, reason);
  if (!words) {
    return false;
  }
  // A second --under replaces the first: there is one wrapper at the most.
  chosen.under = std::move(*words);
  return true;
}

// One more observer, named by its command's file name.
bool parse_observer(std::string_view value, settings &chosen,
                    std::string &reason) {
  std::optional<std::vector<std::string>> words =
      command_words("--observer", value, reason);
  if (!words) {
    return false;
  }
  const std::string &first = words->front();
  // "/usr/bin/strace" is named "strace"; without a slash rfind gives npos, and npos + 1 is 0, so
  // the whole word is the name. Braces evaluate from left to right, so the name is copied out
  // before the words it refers to are moved.
  chosen.observers.push_back(
      {first.substr(first.rfind('/') + 1), std::move(*words)});
  return true;
}

// FLAG, or RUNTIME:FLAG where the value does not start as a flag does.
bool parse_runtime_flag(std::string_view value, settings &chosen,
                        std::string &reason) {
  // Starts as a flag for every runtime, and stays one when the value begins with a dash or has no
  // colon.
  runtime_flag taken{{}, std::string(value)};
  const std::size_t colon = value.find(':');
  // The dash is tested first because a flag may hold a colon itself: "--root=a:b" stays whole.
  // "runc:--root=a:b" is split at its first colon only, into "runc" and "--root=a:b".
  if (!value.starts_with('-') && colon != std::string_view::npos) {
    taken = {std::string(value.substr(0, colon)),
             std::string(value.substr(colon + 1))};
    // A value such as ":--debug". Kept with an empty runtime, it would pass for a flag meant for
    // all of them.
    if (taken.runtime.empty()) {
      reason = "--runtime-flag names no runtime before its colon: ";
      return false;
    }
  }
  // Reached by an empty value and by "runc:", where nothing follows the colon.
  if (taken.flag.empty()) {
    reason = "--runtime-flag names no flag: ";
    return false;
  }
  // Flags are kept in the order given, repeated ones included.
  chosen.runtime_flags.push_back(std::move(taken));
  return true;
}

// A comma-separated list of scenario names, each once, or "all".
bool parse_scenarios(std::string_view value, settings &chosen,
                     std::string &reason) {
  // Only the bare word stands for every scenario; within a list, "all" is looked up like any other
  // name.
  if (value == "all") {
    chosen.scenarios.assign(scenario_names.begin(), scenario_names.end());
    return true;
  }
  std::vector<std::string> names;
  if (!parse_names(value, "scenario", names, reason,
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
bool parse_events(std::string_view value, settings &chosen,
                  std::string &reason) {
  const std::string path(value);
  struct stat facts {};
  // Learnt before the file is opened, because O_CREAT makes a missing one and the difference would
  // be lost.
  const bool exists = ::stat(path.c_str(), &facts) == 0;
  if (exists && S_ISDIR(facts.st_mode)) {
    reason = "the event log is a directory: ";
    return false;
  }
  // Opened only as a trial. O_APPEND without O_TRUNC leaves an existing log as it was, in case a
  // later argument is refused and nothing runs.
  base::result<base::file_descriptor> file =
      base::open_file(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (!file) {
    reason = "cannot write the event log (" +
             std::string(std::strerror(file.failure().number)) + "): ";
    return false;
  }
  // A file that the trial itself made is removed again, so a command line refused further on
  // leaves no empty log behind.
  if (!exists) {
    (void)::unlink(path.c_str());
  }
  chosen.events_path = path;
  return true;
}

// A pattern of the shell's, matched against each point's name; in a
// guest's command line a word, so without blanks.
bool parse_filter(std::string_view value, settings &chosen,
                  std::string &reason) {
  // An empty pattern would match no point's name, so it is refused at once.
  if (value.empty()) {
    reason = "--filter names no pattern: ";
    return false;
  }
  chosen.filter = std::string(value);
  return true;
}

// In a guest's command line only: exec_tid_check.fail_fast=1.
bool parse_fail_fast(std::string_view value, settings &chosen,
                     std::string &reason) {
  // "0" is refused as well: leaving the word out is the way to say no. The field is the one that
  // --fail-fast sets.
  if (value != "1") {
    reason = "fail_fast is 1 or absent, not: ";
    return false;
  }
  chosen.fail_fast = true;
  return true;
}

bool parse_junit(std::string_view value, settings &chosen,
                 std::string &reason) {
  const std::string path(value);
  // An empty answer means that the path can be taken; otherwise it lacks the ": " that set_value's
  // message needs before the value, which is added below.
  reason = tap::junit_path_problem(path);
  if (!reason.empty()) {
    reason += ": ";
    return false;
  }
  chosen.junit_path = path;
  return true;
}

} // namespace runner
