#include "runner.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>

namespace {

struct signal_entry {
  int number;
  const char *name;
};

// The numbers differ between architectures; the names do not.
constexpr signal_entry signal_names[] = {
    {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},       {SIGQUIT, "SIGQUIT"},
    {SIGILL, "SIGILL"},   {SIGTRAP, "SIGTRAP"},     {SIGABRT, "SIGABRT"},
    {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},       {SIGKILL, "SIGKILL"},
    {SIGUSR1, "SIGUSR1"}, {SIGSEGV, "SIGSEGV"},     {SIGUSR2, "SIGUSR2"},
    {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"},     {SIGTERM, "SIGTERM"},
    {SIGCHLD, "SIGCHLD"}, {SIGSYS, "SIGSYS"},       {SIGXCPU, "SIGXCPU"},
    {SIGXFSZ, "SIGXFSZ"}, {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"},
};

const char *signal_name(int number) {
  for (const signal_entry &entry : signal_names) {
    if (entry.number == number) {
      return entry.name;
    }
  }
  return "a signal";
}

// Quoted as a YAML double-quoted scalar, so every byte shows as written.
void print_quoted(const captured_text &text) {
  putchar('"');
  for (size_t index = 0; index < text.length; ++index) {
    const unsigned char byte = static_cast<unsigned char>(text.bytes[index]);
    if (byte == '\n') {
      fputs("\\n", stdout);
    } else if (byte == '"' || byte == '\\') {
      printf("\\%c", byte);
    } else if (byte < 0x20 || byte >= 0x7f) {
      printf("\\x%02x", byte);
    } else {
      putchar(byte);
    }
  }
  putchar('"');
  if (text.cut) {
    printf(" # only the first %zu bytes", kept_output);
  }
  putchar('\n');
}

void print_ending(const run_record &run) {
  if (run.exec_error != 0) {
    printf("    ended: not started: %s\n", strerror(run.exec_error));
  } else if (run.hung) {
    printf("    ended: killed with SIGKILL after the timeout\n");
  } else if (run.exited) {
    printf("    ended: exit status %d\n", run.exit_status);
  } else {
    printf("    ended: killed by signal %d (%s)\n", run.signal,
           signal_name(run.signal));
  }
}

void print_first_runs(const program_tally &tally) {
  bool opened = false;
  for (int which = class_fail; which < class_count; ++which) {
    if (!tally.has_first[which]) {
      continue;
    }
    if (!opened) {
      puts("  ---");
      opened = true;
    }
    const run_record &run = tally.first[which];
    printf("  first %s:\n", class_name(static_cast<run_class>(which)));
    printf("    pid: %d\n", static_cast<int>(run.pid));
    print_ending(run);
    fputs("    stdout: ", stdout);
    print_quoted(run.out);
    fputs("    stderr: ", stdout);
    print_quoted(run.err);
  }
  if (opened) {
    puts("  ...");
  }
}

// "97 ok, 3 fail": the classes that occurred, in table order.
void print_counts(const long *counts) {
  bool first = true;
  for (int which = 0; which < class_count; ++which) {
    if (counts[which] == 0) {
      continue;
    }
    printf("%s%ld %s", first ? "" : ", ", counts[which],
           class_name(static_cast<run_class>(which)));
    first = false;
  }
}

} // namespace

void report_plan(size_t program_count, const char *comment) {
  puts("TAP version 13");
  if (comment != nullptr) {
    printf("# %s\n", comment);
  }
  printf("1..%zu\n", program_count);
  fflush(stdout);
}

void report_program(size_t number, const program_tally &tally,
                    bool interrupted) {
  if (tally.skip_error != 0) {
    printf("ok %zu %s # SKIP cannot run here: %s\n", number, tally.path,
           strerror(tally.skip_error));
    fflush(stdout);
    return;
  }
  const bool ok = !interrupted && all_ok(tally);
  printf("%s %zu %s %ld runs: ", ok ? "ok" : "not ok", number, tally.path,
         tally.runs_done);
  if (tally.runs_done == 0) {
    fputs("none", stdout);
  }
  print_counts(tally.counts);
  puts(interrupted ? " # interrupted" : "");
  print_first_runs(tally);
  fflush(stdout);
}

void report_totals(const program_tally *tallies, size_t count, double seconds,
                   bool interrupted) {
  long counts[class_count] = {};
  long runs = 0;
  size_t skipped = 0;
  for (size_t index = 0; index < count; ++index) {
    runs += tallies[index].runs_done;
    skipped += tallies[index].skip_error != 0 ? 1 : 0;
    for (int which = 0; which < class_count; ++which) {
      counts[which] += tallies[index].counts[which];
    }
  }
  printf("# %s%zu programs (%zu skipped), %ld runs:",
         interrupted ? "interrupted: " : "", count, skipped, runs);
  for (int which = 0; which < class_count; ++which) {
    printf(" %ld %s%s", counts[which],
           class_name(static_cast<run_class>(which)),
           which + 1 < class_count ? "," : ";");
  }
  printf(" %.2f s\n", seconds);
  fflush(stdout);
}
