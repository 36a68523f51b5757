// exec-tid-check-run: starts builds of the program many times, judges every
// run from outside and reports in TAP. As the PID 1 of a guest it also sets
// up the guest and powers it off.
//
// main.cpp       options, the programs named or found, the verdict
// discovery.cpp  the builds installed beside the runner
// runs.cpp       the run loop: slots, deadlines, output, reaping
// context_*.cpp  how a run is started (one file per context)
// judge.cpp      the class of one ended run
// report.cpp     the TAP report
// guest.cpp      PID 1 of a guest: mounts, console, command line, power off
#pragma once

#include "child_process.h"
#include "file_descriptor.h"
#include "result.h"

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace runner {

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
  std::string_view option;
  std::string_view cmdline_prefix;
  long settings::*field;
};
inline constexpr std::array setting_entries{
    setting_entry{"--runs", "exec_tid_check.runs=", &settings::runs},
    setting_entry{"--jobs", "exec_tid_check.jobs=", &settings::jobs},
    setting_entry{"--timeout",
                  "exec_tid_check.timeout=", &settings::timeout_seconds},
};

// Each run falls in exactly one class; the report lists them in this order.
enum class run_class { ok, fail, error, signal, hung, unexpected };
inline constexpr std::array all_classes{
    run_class::ok,     run_class::fail, run_class::error,
    run_class::signal, run_class::hung, run_class::unexpected};
constexpr std::size_t index_of(run_class which) {
  return static_cast<std::size_t>(which);
}
std::string_view class_name(run_class which);

// A run's output, kept up to a bound; cut says that more was written.
constexpr std::size_t kept_output = 4096;
class captured_text {
public:
  void keep(std::string_view bytes);
  std::string_view text() const { return bytes_; }
  bool cut() const { return cut_; }

private:
  std::string bytes_;
  bool cut_ = false;
};

struct run_record {
  pid_t pid = 0;
  base::exit_state ending;
  bool hung = false;  // killed by the runner after the timeout
  int exec_error = 0; // the program could not be started
  captured_text out;
  captured_text err;
};

run_class judge(const run_record &run);

// One program's tally: counts per class, and the first run of each class
// other than ok.
struct program_tally {
  std::string path;
  long runs_done = 0;
  std::array<long, all_classes.size()> counts{};
  std::array<std::optional<run_record>, all_classes.size()> first;
  int skip_error = 0; // nonzero: the program cannot run on this machine
};

// At least one run, and every run ok.
bool all_ok(const program_tally &tally);

// What a context is asked to start: one run of the program, reading input.
struct run_request {
  const char *path;
  char *const *argv;
  const base::file_descriptor &input;
};

// A run as its context started it: the child, the read ends of its two
// outputs, and the pipe that says, once it has ended, whether its exec
// failed (learnt then, so that the runner never sleeps until an exec).
struct started_run {
  base::child_process process;
  base::file_descriptor out;
  base::file_descriptor err;
  base::file_descriptor exec_report;
};

// A context starts each run its own way; this is the whole seam between
// the run loop and it. Fails only when the run could not even be forked.
using start_function = base::result<started_run> (*)(const run_request &);

// The plain context: the program as it is, nothing between.
base::result<started_run> start_plain(const run_request &request);

// What all runs share: signals taken as data (SIGCHLD, SIGINT, SIGTERM),
// the /dev/null every run reads, and the interrupt, once one came.
struct run_loop {
  base::file_descriptor signals;
  base::file_descriptor null_input;
  int interrupt_signal = 0;
  start_function start = start_plain;
};

// Takes the signals and opens /dev/null; says why on standard error when
// it cannot.
std::optional<run_loop> prepare_runs();

// Runs the program settings.runs times, at most settings.jobs at once,
// into tally. Returns false when interrupted or when the loop failed;
// every run still going then is killed and reaped.
bool run_program(run_loop &loop, const settings &chosen, program_tally &tally,
                 bool show_progress);

// The TAP report.
// comment, if not empty, follows the version line as a "# " line.
void report_plan(std::size_t program_count, std::string_view comment);
void report_program(std::size_t number, const program_tally &tally,
                    bool interrupted);
void report_totals(std::span<const program_tally> tallies, double seconds,
                   bool interrupted);

// The builds installed beside this runner, sorted by name.
std::vector<std::string> find_installed_builds();
// The absolute path without links, "." or "..", as realpath(3) gives it.
std::optional<std::string> resolved_path(const std::string &path);

// PID 1 of a guest.
bool is_guest_init(const char *argv0);
bool set_up_guest(settings &chosen);
// "kernel RELEASE VERSION MACHINE", from uname.
std::string describe_kernel();
[[noreturn]] void power_off_guest(int status);

} // namespace runner
