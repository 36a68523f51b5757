// exec-tid-check-run: starts builds of the program many times, judges every
// run from outside and reports in TAP. As the PID 1 of a guest it also sets
// up the guest and powers it off.
#pragma once

#include <stddef.h>
#include <sys/types.h>

constexpr int status_ok = 0;
constexpr int status_not_ok = 1;
constexpr int status_usage = 2;
constexpr int status_all_skipped = 4;

struct settings {
  long runs = 100;
  long jobs = 0; // 0: the number of online CPUs
  long timeout_seconds = 30;
};

// Each setting, as an option and as a word of a guest's kernel command
// line: "--runs 100" or "exec_tid_check.runs=100".
struct setting_entry {
  const char *option;
  const char *cmdline_prefix;
  long settings::*field;
};
inline constexpr setting_entry setting_entries[] = {
    {"--runs", "exec_tid_check.runs=", &settings::runs},
    {"--jobs", "exec_tid_check.jobs=", &settings::jobs},
    {"--timeout", "exec_tid_check.timeout=", &settings::timeout_seconds},
};

// Each run falls in exactly one class.
enum run_class {
  class_ok,
  class_fail,
  class_error,
  class_signal,
  class_hung,
  class_unexpected,
  class_count
};

const char *class_name(run_class which);

// What a run left behind; its outputs are kept up to a bound.
constexpr size_t kept_output = 4096;
struct captured_text {
  char bytes[kept_output];
  size_t length;
  bool cut; // more was written than kept
};

struct run_record {
  pid_t pid;
  bool exited;
  int exit_status;
  int signal;
  bool hung;      // killed by the runner after the timeout
  int exec_error; // the program could not be started
  captured_text out;
  captured_text err;
};

run_class judge(const run_record &run);

// One program's tally: counts per class, and the first run of each class
// other than ok.
struct program_tally {
  const char *path;
  long runs_done;
  long counts[class_count];
  bool has_first[class_count];
  run_record first[class_count];
  int skip_error; // nonzero: the program cannot run on this machine
};

// At least one run, and every run ok.
bool all_ok(const program_tally &tally);

// Set by the run loop when SIGINT or SIGTERM arrived: its number.
extern int interrupt_signal;

// Runs the program settings.runs times, at most settings.jobs at once,
// into tally. Returns false when interrupted.
bool run_program(const settings &chosen, program_tally &tally,
                 bool show_progress);

// Takes SIGCHLD, SIGINT and SIGTERM through the run loop's signalfd and
// opens the /dev/null that every run reads.
bool prepare_runs();

// The TAP report.
// comment, if not null, follows the version line as a "# " line.
void report_plan(size_t program_count, const char *comment);
void report_program(size_t number, const program_tally &tally,
                    bool interrupted);
void report_totals(const program_tally *tallies, size_t count, double seconds,
                   bool interrupted);

// The builds installed beside this runner, sorted by name; returns their
// count (at most capacity) and stores malloc'd paths.
size_t find_installed_builds(char **paths, size_t capacity);

// A positive decimal integer, nothing else.
bool parse_count(const char *text, long *value);

// PID 1 of a guest.
bool is_guest_init(const char *argv0);
bool set_up_guest(settings &chosen);
// "kernel RELEASE VERSION MACHINE", from uname.
void describe_kernel(char *text, size_t size);
[[noreturn]] void power_off_guest(int status);
