// The TAP 13 report: a plan, one line per program with the first run of
// each class other than ok under a not ok, and the totals.
#include "report.h"

#include "captured_text.h"
#include "events/observer_judgement.h"
#include "events/observer_point.h"
#include "judge.h"
#include "observations.h"
#include "run_bounds.h"
#include "run_record.h"
#include "tally.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

namespace runner {
namespace {

// Turns the tallies of finished runs into TAP text on standard output. The plan goes out first,
// then a numbered line for each tally and, after it, one for each of its observers, each with a
// YAML block where there is something to show; the totals and the list of unreaped runs are plain
// comment lines. The output functions share no state but stdout's buffer, and each that has
// printed flushes it before returning, so that a reader on a pipe sees a result as soon as it is
// reported. The caller keeps the numbering: report_observers returns how many numbers it used.
struct signal_entry {
  int number;
  const char *name;
};

// The numbers differ between architectures; the names do not.
constexpr std::array signal_names{
    signal_entry{SIGHUP, "SIGHUP"},   signal_entry{SIGINT, "SIGINT"},
    signal_entry{SIGQUIT, "SIGQUIT"}, signal_entry{SIGILL, "SIGILL"},
    signal_entry{SIGTRAP, "SIGTRAP"}, signal_entry{SIGABRT, "SIGABRT"},
    signal_entry{SIGBUS, "SIGBUS"},   signal_entry{SIGFPE, "SIGFPE"},
    signal_entry{SIGKILL, "SIGKILL"}, signal_entry{SIGUSR1, "SIGUSR1"},
    signal_entry{SIGSEGV, "SIGSEGV"}, signal_entry{SIGUSR2, "SIGUSR2"},
    signal_entry{SIGPIPE, "SIGPIPE"}, signal_entry{SIGALRM, "SIGALRM"},
    signal_entry{SIGTERM, "SIGTERM"}, signal_entry{SIGCHLD, "SIGCHLD"},
    signal_entry{SIGSYS, "SIGSYS"},   signal_entry{SIGXCPU, "SIGXCPU"},
    signal_entry{SIGXFSZ, "SIGXFSZ"}, signal_entry{SIGVTALRM, "SIGVTALRM"},
    signal_entry{SIGPROF, "SIGPROF"},
};

// Searches the table in order. A number it does not hold, such as a real-time signal's, gives the
// general words, so the result is never null and can be joined to a string directly.
const char *signal_name(int number) {
  for (const signal_entry &entry : signal_names) {
    if (entry.number == number) {
      return entry.name;
    }
  }
  return "a signal";
}

// Written by length, because a string_view need not end in a null byte. Nothing is escaped here:
// text that may hold line feeds or quotes has to go through print_quoted.
void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

// Quoted as a YAML double-quoted scalar, so every byte shows as written.
void print_quoted(std::string_view text) {
  std::putchar('"');
  for (const char character : text) {
    // Where char is signed, a byte such as 0xc3 would be negative: it would pass for a control
    // character and print as \xffffffc3.
    const auto byte = static_cast<unsigned char>(character);
    if (byte == '\n') {
      print("\\n");
    } else if (byte == '"' || byte == '\\') {
      std::printf("\\%c", byte);
    } else if (byte < 0x20 || byte >= 0x7f) {
      // YAML's \x takes exactly two hex digits, so a digit that follows in the text is not drawn
      // into the escape. A tab becomes \x09, and a UTF-8 character one escape for each of its
      // bytes (\xc3\xa9).
      std::printf("\\x%02x", byte);
    } else {
      std::putchar(byte);
    }
  }
  print("\"\n");
}

// "    NAME: "VALUE"": every key a word, so that the YAMLish readers of TAP
// harnesses, which take no other key, read the block as well as YAML does.
void print_field(std::string_view name, std::string_view value) {
  print("    ");
  print(name);
  print(": ");
  print_quoted(value);
}

// An output; one too long to keep whole as its first bytes, how many bytes
// after them were left out, and its last bytes, each a field of its own.
void print_output(std::string_view name, const captured_text &output) {
  print_field(name, output.text());
  if (output.cut()) {
    // The keys are built from the name: stdout gives stdout, stdout_left_out and stdout_tail. The
    // last two appear only for a cut output, so their absence says that the first field is whole.
    std::printf("    %.*s_left_out: %zu\n", static_cast<int>(name.size()),
                name.data(), output.left_out());
    print_field(std::string(name) + "_tail", output.tail());
  }
}

// A block sequence, one number a line, or "[]": the YAMLish readers of
// TAP harnesses take no other sequence with items.
void print_numbers(const seen_item &item) {
  // A key with nothing after it would read as null in YAML, so an item with neither numbers nor
  // texts gets an explicit empty sequence.
  std::printf("    %s:%s\n", item.key.c_str(),
              item.numbers.empty() && item.texts.empty() ? " []" : "");
  for (const pid_t number : item.numbers) {
    std::printf("      - %d\n", static_cast<int>(number));
  }
  for (const std::string &text : item.texts) {
    print("      - ");
    print_quoted(text);
  }
}

// The tests run from the most particular to the most general, and the first that holds decides.
// run.ending is read only once the run is known to have been started and reaped; with status 3 the
// last part gives "exit status 3".
std::string ending_of(const run_record &run) {
  if (run.exec_error != 0) {
    return std::string("not started: ") + std::strerror(run.exec_error);
  }
  if (run.lost_at_output_end) {
    return "both outputs ended, and it was never reaped: killed with SIGKILL "
           "then, and left to the kernel";
  }
  // Says what prompted the kill; the lost and the hung branches below both use it.
  const std::string after = run.stuck_exec.empty()
                                ? "after the timeout"
                                : "once its exec was found stuck";
  if (run.lost) {
    return "killed with SIGKILL " + after +
           ", and never reaped: left to the kernel";
  }
  // Has to come before the group_terminated test: a run with both flags set is told as killed,
  // with the grace period it was given.
  if (run.hung && run.group_killed) {
    return "SIGTERM to its process group " + after + ", SIGKILL " +
           std::to_string(wrapper_grace.count()) + " s later";
  }
  // After SIGTERM alone a process may still exit with a status of its own or die of a signal, so
  // the ending it really had is spelled out.
  if (run.hung && run.group_terminated) {
    return "SIGTERM to its process group " + after + ", then " +
           (run.ending.exited
                ? "exit status " + std::to_string(run.ending.status)
                : "killed by signal " + std::to_string(run.ending.signal) +
                      " (" + signal_name(run.ending.signal) + ")");
  }
  if (run.hung) {
    return "killed with SIGKILL " + after;
  }
  if (run.ending.exited) {
    return "exit status " + std::to_string(run.ending.status);
  }
  return "killed by signal " + std::to_string(run.ending.signal) + " (" +
         signal_name(run.ending.signal) + ")";
}

void print_first_runs(const program_tally &tally) {
  bool opened = false;
  for (const run_class which : all_classes) {
    const std::optional<run_record> &run = tally.first[index_of(which)];
    if (!run) {
      continue;
    }
    // The block is opened at the first record found and closed at the end only if it was opened,
    // so a tally without records prints neither marker.
    if (!opened) {
      print("  ---\n");
      opened = true;
    }
    print("  first_");
    print(class_name(which));
    print(":\n");
    // A run that failed before its process was made has no PID to name.
    if (run->pid > 0) {
      std::printf("    pid: %d\n", static_cast<int>(run->pid));
    }
    print_field("ended", ending_of(*run));
    // The state and the thread count are tested apart, since a status text may have held one and
    // not the other.
    if (run->hung && !run->hung_status.state.empty()) {
      print_field("state_at_timeout", run->hung_status.state);
    }
    if (run->hung && run->hung_status.threads) {
      std::printf("    threads_at_timeout: %ld\n", *run->hung_status.threads);
    }
    if (run->hung && !run->stuck_exec.empty()) {
      print_field("why", run->stuck_exec);
    }
    // What the context saw is the cause only of an unexpected run; beside
    // the program's own failure it is a note. Every unexpected run says
    // why.
    if (which == run_class::unexpected) {
      print_field("why", unexpected_why(*run));
    } else if (!run->problem.empty()) {
      print_field("note", run->problem);
    }
    if (const std::string cause = likely_cause(*run); !cause.empty()) {
      print_field("likely_cause", cause);
    }
    if (!run->verdict_stream.empty()) {
      print_field("verdict_on", run->verdict_stream);
    }
    if (!run->verdict_lines.empty()) {
      print_field("verdict", run->verdict_lines);
    }
    print_output("stdout", run->out);
    print_output("stderr", run->err);
    // Keys go out unquoted and only the texts are escaped, so a key has to be a plain word.
    for (const seen_fact &fact : run->facts) {
      print_field(fact.key, fact.text);
    }
    for (const seen_item &item : run->seen) {
      print_numbers(item);
    }
  }
  if (opened) {
    print("  ...\n");
  }
}

// "97 ok, 3 fail": the classes that occurred, in table order.
void print_counts(std::span<const long, all_classes.size()> counts) {
  // Empty until a count has been printed, so the comma stands only between counts. When all are
  // zero nothing is printed, which is why report_program writes "none" itself for a tally without
  // runs.
  const char *separator = "";
  for (const run_class which : all_classes) {
    if (counts[index_of(which)] == 0) {
      continue;
    }
    std::printf("%s%ld ", separator, counts[index_of(which)]);
    print(class_name(which));
    separator = ", ";
  }
}

// "1 program", "8 points".
std::string counted(std::size_t count, std::string_view noun) {
  // Only an s is added, so the noun must have a regular plural. Zero takes the plural too: "0
  // programs".
  return std::to_string(count) + " " + std::string(noun) +
         (count == 1 ? "" : "s");
}

} // namespace

// The count has to cover every numbered line that follows, the observers' as well as the
// programs', because TAP readers compare it with what they get. The comment must be a single line:
// text after a line feed would no longer stand behind the "# ".
void report_plan(std::size_t program_count, std::string_view comment) {
  print("TAP version 13\n");
  if (!comment.empty()) {
    print("# ");
    print(comment);
    print("\n");
  }
  std::printf("1..%zu\n", program_count);
  std::fflush(stdout);
}

// Names a tally the same way on its own line and on its observers' lines. Path p with context c
// and scenario s gives "p (c, scenario s)"; with the scenario alone, "p (scenario s)"; with
// neither, just "p".
std::string point_name(const program_tally &tally) {
  std::string named = tally.context;
  if (!tally.scenario.empty()) {
    named += (named.empty() ? "scenario " : ", scenario ") + tally.scenario;
  }
  return named.empty() ? tally.path : tally.path + " (" + named + ")";
}

void report_program(std::size_t number, const program_tally &tally,
                    bool interrupted) {
  const std::string pair = point_name(tally);
  // A skipped tally still uses up its number, so that the plan holds; TAP counts a SKIP line as
  // passed.
  if (!tally.skip_reason.empty()) {
    std::printf("ok %zu %s # SKIP %s\n", number, pair.c_str(),
                tally.skip_reason.c_str());
    std::fflush(stdout);
    return;
  }
  // An interrupted tally is not ok even if each run it did finish was, since the runs asked for
  // were not all done.
  const bool ok = !interrupted && all_ok(tally);
  std::printf("%s %zu %s %ld runs: ", ok ? "ok" : "not ok", number,
              pair.c_str(), tally.runs_done);
  if (tally.runs_done == 0) {
    print("none");
  }
  print_counts(tally.counts);
  print(interrupted ? " # interrupted\n" : "\n");
  print_first_runs(tally);
  // These remarks come after the YAML block, because TAP ties a block to the test line directly
  // above it.
  if (tally.stopped_after_loss) {
    std::printf("# the kernel lost a run: no more were started, %ld of %ld "
                "runs done\n",
                tally.runs_done, tally.runs_asked);
  }
  if (tally.stopped_after) {
    std::printf("# a run %s: no more were started, %ld of %ld runs done\n",
                *tally.stopped_after == run_class::hung ? "hung"
                                                        : "was unexpected",
                tally.runs_done, tally.runs_asked);
  }
  if (tally.verdicts_on_stdout > 0) {
    std::printf("# %ld of %ld runs had their verdict on standard output\n",
                tally.verdicts_on_stdout, tally.runs_done);
  }
  std::fflush(stdout);
}

// There is one tally for each point, so a program tried in several contexts comes up several
// times. The sets count distinct names: 2 programs in 3 contexts, with no scenario, give 6 tallies
// and "2 programs in 3 contexts (6 points)". The views in the sets refer to the tallies' own
// strings, which must stay unchanged meanwhile.
void report_totals(std::span<const program_tally> tallies, double seconds,
                   bool interrupted) {
  std::array<long, all_classes.size()> counts{};
  long runs = 0;
  std::size_t skipped = 0;
  std::set<std::string_view> programs;
  std::set<std::string_view> contexts;
  std::set<std::string_view> scenarios;
  for (const program_tally &tally : tallies) {
    programs.insert(tally.path);
    if (!tally.context.empty()) {
      contexts.insert(tally.context);
    }
    if (!tally.scenario.empty()) {
      scenarios.insert(tally.scenario);
    }
    runs += tally.runs_done;
    skipped += tally.skip_reason.empty() ? 0U : 1U;
    for (std::size_t which = 0; which < counts.size(); ++which) {
      counts[which] += tally.counts[which];
    }
  }
  std::printf("# %s", interrupted ? "interrupted: " : "");
  print(counted(programs.size(), "program"));
  if (contexts.empty() && scenarios.empty()) {
    std::printf(" (%zu skipped)", skipped);
  } else {
    print(" in ");
    if (!contexts.empty()) {
      print(counted(contexts.size(), "context"));
    }
    if (!contexts.empty() && !scenarios.empty()) {
      print(" and ");
    }
    if (!scenarios.empty()) {
      print(counted(scenarios.size(), "scenario"));
    }
    std::printf(" (%s), %zu skipped", counted(tallies.size(), "point").c_str(),
                skipped);
  }
  std::printf(", %ld runs:", runs);
  // Unlike print_counts, this shows classes with a count of zero too, so the line has the same
  // shape for each report. The semicolon ends the list because unexpected is the last class in the
  // table.
  for (const run_class which : all_classes) {
    std::printf(" %ld ", counts[index_of(which)]);
    print(class_name(which));
    print(which != run_class::unexpected ? "," : ";");
  }
  std::printf(" %.2f s\n", seconds);
  std::fflush(stdout);
}

namespace {

// "18 ok, 2 lost": ok first, then the other classes that occurred, in the
// order in which they are judged.
void print_observer_counts(const observer_point &point) {
  const char *separator = "";
  const auto put = [&point, &separator](observer_class which) {
    if (point.counts[index_of(which)] == 0) {
      return;
    }
    std::printf("%s%ld ", separator, point.counts[index_of(which)]);
    print(observer_class_name(which));
    separator = ", ";
  };
  // Put ahead of the loop to come first whatever its place in the table; the loop then passes over
  // it, or it would be printed twice.
  put(observer_class::ok);
  for (const observer_class which : observer_classes) {
    if (which != observer_class::ok) {
      put(which);
    }
  }
  // The separator is still empty only if put printed nothing, so it also serves as the sign that
  // no class occurred.
  if (*separator == '\0') {
    print("none");
  }
}

// The items are indented two columns deeper than their key, whatever the indent, so the same code
// serves the top level of the block and the records nested in it.
void print_texts(std::string_view indent, std::string_view key,
                 const std::vector<std::string> &texts) {
  std::printf("%.*s%.*s:%s\n", static_cast<int>(indent.size()), indent.data(),
              static_cast<int>(key.size()), key.data(),
              texts.empty() ? " []" : "");
  for (const std::string &text : texts) {
    print(indent);
    print("  - ");
    print_quoted(text);
  }
}

void print_observer_yaml(const observer_point &point) {
  print("  ---\n");
  std::printf("  source: %s\n", point.source == observer_source::connector
                                    ? "connector"
                                    : "tracepoint");
  if (point.marker) {
    std::printf("  marker_pid: %d\n", static_cast<int>(*point.marker));
  }
  print("  counts:\n");
  // Zero counts are listed here as well, so a reader of the block finds the same keys for each
  // observer.
  for (const observer_class which : observer_classes) {
    print("    ");
    print(observer_class_name(which));
    std::printf(": %ld\n", point.counts[index_of(which)]);
  }
  for (const observer_class which : observer_classes) {
    const std::optional<observed_run_shown> &run = point.first[index_of(which)];
    if (!run) {
      continue;
    }
    print("  first_");
    print(observer_class_name(which));
    print(":\n");
    std::printf("    run: %ld\n    pid: %d\n", run->number,
                static_cast<int>(run->pid));
    if (run->exec_tid) {
      std::printf("    exec_tid: %d\n", static_cast<int>(*run->exec_tid));
    }
    print_texts("    ", "lines", run->lines);
  }
  // The count decides, not the list: a count above zero with no lines kept still shows, with "[]"
  // for the lines. Losses below work alike.
  if (point.unreadable_count > 0) {
    std::printf("  unreadable: %zu\n", point.unreadable_count);
    print_texts("  ", "unreadable_lines", point.unreadable);
  }
  if (point.loss_count > 0) {
    std::printf("  losses: %zu\n", point.loss_count);
    print_texts("  ", "loss_reports", point.losses);
  }
  if (point.bytes_left_out > 0) {
    std::printf("  bytes_left_out: %zu\n", point.bytes_left_out);
  }
  print("  ...\n");
}

} // namespace

// Prints exactly one line for each observer, skipped or not, and returns that number for the
// caller to move its numbering on. With first_number 5 and two observers it prints 5 and 6 and
// returns 2, so the next line is 7.
std::size_t report_observers(std::size_t first_number,
                             const program_tally &tally,
                             std::span<const observer_command> observers,
                             bool interrupted) {
  const std::string pair = point_name(tally);
  std::size_t number = first_number;
  for (std::size_t at = 0; at < observers.size(); ++at, ++number) {
    // Points are matched to commands by position, so both lists must be in the same order. The
    // tally's list may be shorter; an observer beyond its end has no point and is reported as
    // interrupted.
    const observer_point *point =
        at < tally.observers.size() ? &tally.observers[at] : nullptr;
    std::string skipped;
    if (!tally.skip_reason.empty()) {
      skipped = "the pair is skipped";
    } else if (interrupted || point == nullptr) {
      skipped = "the runs were interrupted";
    }
    // The point's own reason counts only where neither the pair's skip nor an interruption has
    // already given one.
    if (skipped.empty() && point != nullptr) {
      skipped = point->skip_reason;
    }
    if (!skipped.empty() || point == nullptr) {
      std::printf("ok %zu - observer %s: %s # SKIP %s\n", number,
                  observers[at].name.c_str(), pair.c_str(), skipped.c_str());
      continue;
    }
    std::printf(
        "%s %zu - observer %s: %s: ", observer_failed(*point) ? "not ok" : "ok",
        number, observers[at].name.c_str(), pair.c_str());
    print_observer_counts(*point);
    print("\n");
    print_observer_yaml(*point);
  }
  std::fflush(stdout);
  return observers.size();
}

// For PIDs 41 and 57 the line ends "2 killed runs whose end never came: PID 41, PID 57"; with no
// PIDs nothing is printed.
void report_left_to_kernel(std::span<const pid_t> pids) {
  if (pids.empty()) {
    return;
  }
  std::printf("# left to the kernel: %zu killed %s whose end never came:",
              pids.size(), pids.size() == 1 ? "run" : "runs");
  const char *separator = " ";
  for (const pid_t pid : pids) {
    std::printf("%sPID %d", separator, static_cast<int>(pid));
    separator = ", ";
  }
  print("\n");
  std::fflush(stdout);
}

} // namespace runner
