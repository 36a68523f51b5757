// exec-tid-check-run [--runs N] [--jobs J] [--timeout SECONDS] [PROGRAM...]
#include "runner.h"

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

// Turns the command line, or a guest's set-up, into settings and a list of program paths, runs the
// programs one after another and maps their tallies to an exit status. main falls back to the
// installed builds when no program is named, then hands the list to check_programs, which prints
// the plan, a result per program and the totals. A bad argument ends the process through
// usage_error before any program has run. The paths are heap strings that main frees after the
// last report.
constexpr size_t max_programs = 64;
constexpr char usage_text[] =
    "usage: exec-tid-check-run [--runs N] [--jobs J] [--timeout SECONDS] "
    "[PROGRAM...]\n";

// "exec-tid-check-run: REASON SUBJECT", then the usage.
[[noreturn]] void usage_error(const char *reason, const char *subject) {
  fprintf(stderr, "exec-tid-check-run: %s%s\n", reason, subject);
  fputs(usage_text, stderr);
  exit(status_usage);
}

// "--runs N" or "--runs=N"; returns how many arguments it took.
int take_option(char **argv, int index, settings &chosen) {
  const char *argument = argv[index];
  for (const setting_entry &entry : setting_entries) {
    const size_t length = strlen(entry.option);
    if (strncmp(argument, entry.option, length) != 0) {
      continue;
    }
    const char *value = nullptr;
    int taken = 1;
    // The character after the matched name decides. In "--runs=5" it is '=' and the value starts
    // at index 7; in "--runs" it is the terminator and the value is the next word. In "--runsX"
    // the option is only a prefix, so the search goes on.
    if (argument[length] == '=') {
      value = argument + length + 1;
    } else if (argument[length] == '\0') {
      // When the option is the last word this reads argv[argc], which the language guarantees to
      // be null, so the test below catches the missing value.
      value = argv[index + 1];
      taken = 2;
    } else {
      continue;
    }
    if (value == nullptr) {
      usage_error("a value must follow ", entry.option);
    }
    if (!parse_count(value, &(chosen.*entry.field))) {
      usage_error("not a positive integer: ",
                  argument[length] == '=' ? argument : value);
    }
    return taken;
  }
  usage_error("unknown option: ", argument);
}

// The program's full path, checked before any run.
char *program_path(const char *given) {
  struct stat facts {};
  if (stat(given, &facts) != 0) {
    usage_error("no such program: ", given);
  }
  if (!S_ISREG(facts.st_mode) || access(given, X_OK) != 0) {
    usage_error("not an executable file: ", given);
  }
  // With a null buffer realpath allocates the result, which the caller has to free.
  char *full = realpath(given, nullptr);
  if (full == nullptr) {
    usage_error("cannot resolve the path of ", given);
  }
  return full;
}

size_t take_arguments(int argc, char **argv, settings &chosen, char **paths) {
  size_t count = 0;
  bool options_done = false;
  // The loop has no step of its own, because an option takes one word or two.
  for (int index = 1; index < argc;) {
    const char *argument = argv[index];
    // Only the first "--" is dropped; later words are programs even if they start with '-'. A lone
    // "-" is a program in either case.
    if (!options_done && strcmp(argument, "--") == 0) {
      options_done = true;
      ++index;
    } else if (!options_done && argument[0] == '-' && argument[1] != '\0') {
      index += take_option(argv, index, chosen);
    } else {
      if (count == max_programs) {
        usage_error("more than 64 programs, from ", argument);
      }
      paths[count++] = program_path(argument);
      ++index;
    }
  }
  return count;
}

double seconds_since(const timespec &start) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The nanosecond part may be negative and still sums correctly: from 1.9 s to 3.1 s gives 2 -
  // 0.8 = 1.2.
  return static_cast<double>(now.tv_sec - start.tv_sec) +
         static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

const char *stop_reason() {
  switch (interrupt_signal) {
  case 0:
    return "the runner failed";
  case SIGINT:
    return "interrupted by SIGINT";
  default:
    return "interrupted by SIGTERM";
  }
}

int verdict(const program_tally *tallies, size_t count) {
  bool any_ran = false;
  for (size_t index = 0; index < count; ++index) {
    // A skipped program neither passes nor fails, so only a list without a single program that ran
    // gives status_all_skipped.
    if (tallies[index].skip_error != 0) {
      continue;
    }
    any_ran = true;
    if (!all_ok(tallies[index])) {
      return status_not_ok;
    }
  }
  return any_ran ? status_ok : status_all_skipped;
}

int check_programs(const settings &chosen, char **paths, size_t count,
                   const char *comment) {
  program_tally *tallies =
      static_cast<program_tally *>(calloc(count, sizeof(program_tally)));
  if (tallies == nullptr) {
    perror("exec-tid-check-run: calloc");
    return status_not_ok;
  }
  const bool show_progress = isatty(STDERR_FILENO) && getpid() != 1;
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  report_plan(count, comment);
  size_t done = 0;
  bool stopped = false;
  // The step also follows the program that stopped the loop, so the totals include it: a stop in
  // the second of five leaves done at 2.
  for (; done < count && !stopped; ++done) {
    tallies[done].path = paths[done];
    stopped = !run_program(chosen, tallies[done], show_progress);
    report_program(done + 1, tallies[done], stopped);
  }
  report_totals(tallies, done, seconds_since(start), stopped);
  int status = verdict(tallies, count);
  if (stopped) {
    printf("Bail out! %s\n", stop_reason());
    fflush(stdout);
    // A signal gives the shell's usual status, 130 for SIGINT (128 + 2).
    status = interrupt_signal != 0 ? 128 + interrupt_signal : status_not_ok;
  }
  free(tallies);
  return status;
}

} // namespace

bool parse_count(const char *text, long *value) {
  // strtol would skip leading blanks and accept a sign, so the first character must be a digit.
  if (*text < '0' || *text > '9') {
    return false;
  }
  // strtol sets errno on overflow but does not clear it on success, so an old error would refuse a
  // good number.
  errno = 0;
  char *end = nullptr;
  const long parsed = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || parsed <= 0) {
    return false;
  }
  *value = parsed;
  return true;
}

int main(int argc, char **argv) {
  settings chosen;
  const bool guest = is_guest_init(argc > 0 ? argv[0] : nullptr);
  if (guest && !set_up_guest(chosen)) {
    power_off_guest(status_usage);
  }
  char *paths[max_programs];
  size_t count = guest ? 0 : take_arguments(argc, argv, chosen, paths);
  if (count == 0) {
    count = find_installed_builds(paths, max_programs);
  }
  if (chosen.jobs == 0) {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 when it cannot tell, and one job is then used.
    chosen.jobs = online > 0 ? online : 1;
  }
  int status = status_not_ok;
  if (count == 0) {
    fputs("exec-tid-check-run: no build of exec-tid-check found beside the "
          "runner\n",
          stderr);
  } else if (prepare_runs()) {
    // A guest's report says which kernel gave it.
    char kernel[512];
    describe_kernel(kernel, sizeof kernel);
    status = check_programs(chosen, paths, count, guest ? kernel : nullptr);
  }
  for (size_t index = 0; index < count; ++index) {
    free(paths[index]);
  }
  if (guest) {
    power_off_guest(status);
  }
  return status;
}
