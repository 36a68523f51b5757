// exec-tid-check-run: starts builds of the program many times, judges every
// run from outside and reports in TAP. As the PID 1 of a guest it also sets
// up the guest and powers it off.
//
// main.cpp       options, the programs named or found, the verdict
// discovery.cpp  the builds installed beside the runner
// runs.cpp       the run loop: slots, deadlines, output, reaping
// context_*.cpp  how a run is started and watched (one file per context)
// judge.cpp      the class of one ended run
// report.cpp     the TAP report
// guest.cpp      PID 1 of a guest: mounts, console, command line, power off
#pragma once

#include "child_process.h"
#include "file_descriptor.h"
#include "result.h"
#include "spawn.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace runner {

// The event log (--events FILE): JSON lines, each written whole by one
// write; a line that a full disk cuts is taken back.
class event_log {
public:
  static base::result<std::shared_ptr<event_log>> open(const std::string &path);
  // After a failure, nothing more is written.
  void write_line(std::string line);
  [[nodiscard]] const std::optional<base::error> &failure() const {
    return failure_;
  }
  [[nodiscard]] const std::string &path() const { return path_; }

private:
  base::file_descriptor file_;
  bool regular_ = false;
  off_t size_ = 0;
  std::string path_;
  std::optional<base::error> failure_;
};

constexpr int status_ok = 0;
constexpr int status_not_ok = 1;
constexpr int status_usage = 2;
// The runner could not start even one run for want of its own resources.
constexpr int status_runner_fault = 3;
constexpr int status_all_skipped = 4;

// --runtime-flag=FLAG, or --runtime-flag=RUNTIME:FLAG for one runtime.
struct runtime_flag {
  std::string runtime; // as an oci: context names it; empty: every one
  std::string flag;
};

// A run that leads a process group of its own (a wrapper: --under, an OCI
// runtime's CLI) is stopped so that it can clean up after itself: at the
// timeout or an interrupt its group gets SIGTERM, and this long later
// SIGKILL.
constexpr std::chrono::seconds wrapper_grace(5);
// How long after its SIGKILL a run's end may take to come. A run whose end
// has not come by then is one the kernel lost: the runner stops waiting for
// it, and leaves it to the kernel.
constexpr std::chrono::seconds end_bound(10);
// How long after both its outputs have ended a run's end may take to come.
// The program never closes them itself: the kernel closes them as the last
// thread exits, just before it reports the end. A run whose end has not
// come by then is one the kernel lost, named at once, not at the timeout.
constexpr std::chrono::seconds output_end_bound(3);

// A directory of the runner's own in TMPDIR, exec-tid-check-run-XXXXXX,
// locked: what a wrapper gets as TMPDIR. Removed when dropped, with
// whatever is in it and the cgroups that a runsc state in it names, their
// processes ended first.
class scratch_space {
public:
  static base::result<scratch_space> make();
  scratch_space(const scratch_space &) = delete;
  scratch_space &operator=(const scratch_space &) = delete;
  scratch_space(scratch_space &&other) noexcept;
  scratch_space &operator=(scratch_space &&) = delete;
  ~scratch_space();

  [[nodiscard]] const std::string &path() const { return path_; }
  // Notes the cgroups that the runsc states there name now: a runsc do
  // stopped with SIGTERM may remove its state and leave its cgroups, whose
  // processes outlive it.
  void note_cgroups();

private:
  scratch_space(std::string path, base::file_descriptor lock)
      : path_(std::move(path)), lock_(std::move(lock)) {}
  std::string path_;
  base::file_descriptor lock_;
  std::vector<std::string> noted_;
};

struct settings {
  long runs = 100;
  long jobs = 0; // 0: the number of online CPUs
  long timeout_seconds = 30;
  std::vector<std::string> contexts{"plain"};
  std::vector<std::string> under; // the wrapper's words; empty: none
  // What the probe of the wrapper, before the first run, found: why it
  // runs no program here (empty: it does).
  std::string under_refusal;
  // The wrapper's TMPDIR: the runner's own scratch space; none without a
  // wrapper.
  std::shared_ptr<scratch_space> wrapper_scratch;
  // Global options of the OCI runtimes, before the command: each for the
  // runtime named, or for every one where runtime is empty.
  std::vector<runtime_flag> runtime_flags;
  // What the probe of each oci: context, before the first run, found: why
  // it cannot start a container here (empty: it can), by context name.
  std::map<std::string, std::string, std::less<>> oci_refusals;
  // The arrangements of threads before the exec; empty: the program's own
  // (main-waits), unnamed in the report.
  std::vector<std::string> scenarios;
  // --events FILE; empty: no log. The log itself, once opened.
  std::string events_path;
  std::shared_ptr<event_log> events_log;
  // --filter PATTERN: only the points whose names it matches, as the shell
  // matches a word (fnmatch); empty: every point.
  std::string filter;
  // --fail-fast: no point starts after one that is not ok.
  bool fail_fast = false;
  // --junit FILE: the report as JUnit XML too; empty: none.
  std::string junit_path;
  // --list: what can run here, instead of any point.
  bool list = false;
};

// The arrangements a scenario launcher makes. main-waits is the program's
// own: for it the runner starts the program itself.
inline constexpr std::string_view main_waits = "main-waits";
inline constexpr std::array<std::string_view, 5> scenario_names{
    main_waits, "leader-exited", "many-threads", "racing-execs",
    "creating-threads"};

// Each setting, as an option and as a word of a guest's kernel command
// line: "--runs 100" or "exec_tid_check.runs=100" (an empty prefix: an
// option only). take returns false for a value it does not accept, and
// says why in reason.
struct setting_entry {
  std::string_view option;
  std::string_view cmdline_prefix;
  bool (*take)(std::string_view value, settings &chosen, std::string &reason);
};

bool take_runs(std::string_view value, settings &chosen, std::string &reason);
bool take_jobs(std::string_view value, settings &chosen, std::string &reason);
bool take_timeout(std::string_view value, settings &chosen,
                  std::string &reason);
bool take_contexts(std::string_view value, settings &chosen,
                   std::string &reason);
bool take_under(std::string_view value, settings &chosen, std::string &reason);
bool take_runtime_flag(std::string_view value, settings &chosen,
                       std::string &reason);
bool take_scenarios(std::string_view value, settings &chosen,
                    std::string &reason);
bool take_events(std::string_view value, settings &chosen, std::string &reason);
bool take_filter(std::string_view value, settings &chosen, std::string &reason);
bool take_fail_fast(std::string_view value, settings &chosen,
                    std::string &reason);
bool take_junit(std::string_view value, settings &chosen, std::string &reason);

inline constexpr std::array setting_entries{
    setting_entry{"--runs", "exec_tid_check.runs=", take_runs},
    setting_entry{"--jobs", "exec_tid_check.jobs=", take_jobs},
    setting_entry{"--timeout", "exec_tid_check.timeout=", take_timeout},
    setting_entry{"--context", "exec_tid_check.context=", take_contexts},
    setting_entry{"--under", "", take_under},
    setting_entry{"--runtime-flag", "", take_runtime_flag},
    setting_entry{"--scenario", "exec_tid_check.scenario=", take_scenarios},
    setting_entry{"--events", "", take_events},
    setting_entry{"--filter", "exec_tid_check.filter=", take_filter},
    setting_entry{"--junit", "", take_junit},
    // --fail-fast takes no value: as an option it is a flag of its own.
    setting_entry{"", "exec_tid_check.fail_fast=", take_fail_fast},
};

// What a command line asks for instead of runs: the text of --help or
// --version for standard output (status 0), or the reason it is refused
// (with the usage on standard error, status 2).
struct usage_answer {
  std::string text;
};
struct usage_refusal {
  std::string message;
};

// The programs a command line names (arguments[0] is the first word after
// the runner's name), its settings into chosen; throws usage_answer or
// usage_refusal.
std::vector<std::string> take_arguments(std::span<char *const> arguments,
                                        settings &chosen);

// The whole runner, as main runs it: its exit status.
int run_tool(std::span<char *const> arguments);

// Each run falls in exactly one class; the report lists them in this order.
enum class run_class { ok, fail, error, signal, hung, unexpected };
inline constexpr std::array all_classes{
    run_class::ok,     run_class::fail, run_class::error,
    run_class::signal, run_class::hung, run_class::unexpected};
constexpr std::size_t index_of(run_class which) {
  return static_cast<std::size_t>(which);
}
std::string_view class_name(run_class which);

// A run's output, read as it comes, in bounded memory however long it is:
// its first and its last bytes are kept for the report, and the bytes
// between only counted; the lines that the judge reads wherever they stand
// (those that start as a verdict does, the program's own reports of a
// failed call) are picked out of the whole of it on the way.
constexpr std::size_t kept_head = 4096;
constexpr std::size_t kept_tail = 4096;
// A verdict line is a few dozen bytes: a longer line that starts as one is
// kept this far, no line feed after it, and so is no verdict.
constexpr std::size_t longest_kept_line = 256;
// Verdict lines kept at the most; all are counted.
constexpr std::size_t most_kept_verdicts = 64;
class captured_text {
public:
  captured_text() = default;
  // Looks out for one more line too, without its line feed.
  explicit captured_text(std::string sought) : sought_(std::move(sought)) {}

  void keep(std::string_view bytes);
  // The whole output, when nothing was left out; else its first bytes.
  [[nodiscard]] std::string_view text() const { return head_; }
  // The last bytes, after the text (and after what was left out); empty
  // when the text is the whole output.
  [[nodiscard]] std::string_view tail() const { return tail_; }
  // How many bytes between text and tail were not kept.
  [[nodiscard]] std::size_t left_out() const { return left_out_; }
  [[nodiscard]] bool cut() const { return left_out_ > 0; }
  [[nodiscard]] std::size_t size() const {
    return head_.size() + left_out_ + tail_.size();
  }
  // The lines that start as a verdict does, each with its line feed (a
  // terminal's CR LF taken for one), in order: the first
  // most_kept_verdicts, and how many there were in all.
  [[nodiscard]] std::string verdict_lines() const;
  [[nodiscard]] std::size_t verdict_count() const;
  // Whether the program reported a failed call anywhere in it: a perror
  // line pair, its "pthread_create" line, a line of its own name.
  [[nodiscard]] bool has_program_report() const;
  // Whether a line is exactly the one sought (a line feed or CR LF, or the
  // output's end, after it).
  [[nodiscard]] bool found_sought() const;

private:
  // A line has ended: what it says is taken.
  void end_line();
  // What the line now being read says, as if it ended here.
  [[nodiscard]] bool pending_is_verdict() const;

  std::string head_;
  std::string tail_;
  std::size_t left_out_ = 0;
  // The line being read: its first longest_kept_line bytes, and whether it
  // was longer.
  std::string line_;
  bool line_long_ = false;
  bool line_is_call_ = false; // the last whole line named a reported call
  std::string verdicts_;
  std::size_t verdict_count_ = 0;
  bool program_report_ = false;
  std::string sought_;
  bool sought_found_ = false;
};

// Which OK line makes a run ok.
enum class ok_rule {
  own_pid,        // exactly the OK line for the PID the runner started
  namespace_init, // exactly the OK line for PID 1
  any_equal,      // one verdict line among others, an OK line, N == N
};

// What a context saw of a run, for the report: thread IDs, or lines of
// text, under a YAML key (word characters).
struct seen_item {
  std::string key;
  std::vector<pid_t> numbers;
  std::vector<std::string> texts{};
};
// What the runner saw in words, for the report: a text under a YAML key.
struct seen_fact {
  std::string key;
  std::string text;
};

// What /proc/PID/status said of a process: its State field's text and its
// Threads count, each empty when the text held none.
struct process_status {
  std::string state;
  std::optional<long> threads;
};
// The fields of a status file's text; bounded by the text, whatever it
// holds.
process_status process_status_of(std::string_view text);

// What /proc/PID/stat says of a process that an exec must keep: its
// parent, process group and session (fields 4 to 6) and its start time
// (field 22, in clock ticks since boot), and its state (field 3).
struct process_identity {
  char state = 0;
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  unsigned long long start_time = 0;

  bool operator==(const process_identity &) const = default;
};
// The fields of a stat line's text; none when it does not hold them all.
// Bounded by the text, whatever it holds.
std::optional<process_identity> process_identity_of(std::string_view text);
// /proc/PID/stat read now; none when it cannot be read or parsed.
std::optional<process_identity> read_identity(pid_t pid);
// The threads of the process other than pid that /proc/PID/task lists and
// that are neither zombies nor dead; none when the list cannot be read.
std::optional<std::vector<pid_t>> other_live_threads(pid_t pid);
// The file the process runs, as /proc/PID/exe names it; none when it
// cannot be read.
std::optional<std::string> image_of(pid_t pid);
// Whether the pidfd still refers to a process (a zombie too): a signal 0
// through it finds one; the error where it does not; none where the
// kernel cannot say (no pidfd_send_signal).
std::optional<int> pidfd_refusal(const base::file_descriptor &pidfd);

// What the runner saw of a run's process, where the run is the launcher
// itself (no wrapper between): at its start, while its new image ran (when
// the verdict line came before the end), and at its end, before it was
// reaped.
struct identity_looks {
  std::optional<process_identity> at_start;
  std::optional<process_identity> in_new_image;
  std::optional<process_identity> at_end;
  // Threads other than the PID alive beside the new image; none: not
  // looked at.
  std::optional<std::vector<pid_t>> other_threads;
  // At the end: 0 where a signal 0 through the runner's pidfd of the
  // launcher still found the process, else its error; none: no pidfd, or
  // no pidfd_send_signal.
  std::optional<int> pidfd_refusal;
  // Whether the end, which waitid reported, had reached the pidfd too;
  // none: no pidfd.
  std::optional<bool> pidfd_ended;
  // A wait for the run's PID reported its end, but no wait for any child
  // had within output_end_bound of its outputs' end.
  bool end_missed_by_any_child_wait = false;
};
// "ESRCH (No such process)".
std::string error_words(int number);
// The properties of the process's identity that its exec broke: each in
// words, with the values seen before and after.
struct identity_findings {
  std::vector<std::string> problems;
  std::vector<seen_fact> facts;
  std::vector<seen_item> seen;
};
identity_findings judge_identity(const identity_looks &looks, pid_t pid);

struct run_record {
  pid_t pid = 0;
  base::exit_state ending;
  bool hung = false; // killed by the runner after the timeout
  // A hung run, as /proc showed it just before the kill; empty state: /proc
  // showed nothing.
  process_status hung_status;
  // Why a run was killed before its timeout: its exec was found stuck
  // (stuck_exec.h); empty: it was not.
  std::string stuck_exec;
  // Its process group got SIGTERM first, and SIGKILL only if it was still
  // there after the grace.
  bool group_terminated = false;
  bool group_killed = false;
  // Killed, and no end came within end_bound: left to the kernel.
  bool lost = false;
  int exec_error = 0; // the program could not be started
  captured_text out;
  captured_text err;
  ok_rule rule = ok_rule::own_pid;
  // What the context saw that the kernel does not promise; empty: nothing.
  std::string problem;
  std::vector<seen_item> seen;
  std::vector<seen_fact> facts;
  // The process's identity, as the run loop saw it.
  identity_looks identity;
  // Both outputs ended, and no end came within output_end_bound.
  bool lost_at_output_end = false;
  // Under a wrapper, the output that held the verdict line: "stdout" or
  // "stderr"; empty: none.
  std::string_view verdict_stream;
  // Under a wrapper, the verdict lines, where an output was too long to
  // keep whole: they may stand in the part left out.
  std::string verdict_lines;
  // Set when the run failed for want of the runner's own resources: it is
  // not counted, and started again.
  std::optional<base::error> runner_fault;
};

// EMFILE, ENFILE, EAGAIN or ENOMEM: the runner's own want, not the
// program's.
bool is_resource_error(int number);

run_class judge(const run_record &run);
// Why a run that judge calls unexpected is so, in words: what its context
// saw, or else what its end and its standard error show.
std::string unexpected_why(const run_record &run);
// What the program's outputs say of a cause that the run's end alone does
// not show (a root without a library that glibc loads), in words; empty
// when they say nothing of one.
std::string likely_cause(const run_record &run);

// Under a wrapper, the verdict lines of both outputs, wherever they stand,
// each ending in a line feed (a terminal's CR LF taken for one), the output
// that held them, and how many there were.
struct wrapped_verdict {
  std::string lines;
  std::string_view stream; // "stdout" or "stderr"; empty: no verdict line
  std::size_t count = 0;
};
wrapped_verdict find_verdict(const captured_text &out,
                             const captured_text &err);
// Why the outputs, whose verdict lines were found, do not hold exactly one
// verdict line that is an OK line with equal numbers ("no verdict"); empty
// when they do.
std::string verdict_problem(const wrapped_verdict &found);
// Whether the line starts as an OK or a FAIL verdict does.
bool is_verdict_line(std::string_view line);
// Whether the program itself reported a failure on either output: a failed
// call's perror lines or its "pthread_create" line.
bool has_program_report(const captured_text &out, const captured_text &err);

// One program's tally: counts per class, and the first run of each class
// other than ok.
struct program_tally {
  std::string path;
  std::string context;      // named in the report when not empty
  std::string context_name; // the context that runs it
  std::string scenario;     // named in the report when not empty
  // The scenario launcher started in place of the program; empty: the
  // program itself.
  std::string launcher;
  long runs_done = 0;
  std::array<long, all_classes.size()> counts{};
  std::array<std::optional<run_record>, all_classes.size()> first;
  std::string skip_reason;     // not empty: the pair cannot run on this machine
  long verdicts_on_stdout = 0; // under a wrapper: runs whose verdict came so
  // The kernel lost a run, and no more were started: of runs_asked.
  bool stopped_after_loss = false;
  // In a guest: a run hung, or was unexpected, and no more were started:
  // of runs_asked.
  std::optional<run_class> stopped_after;
  long runs_asked = 0;
};

// At least one run, and every run ok.
bool all_ok(const program_tally &tally);

// What a context is asked to start: one run of the program, reading input.
// Under a scenario, path is the scenario launcher, and argv its words:
// the launcher, the scenario's name, the program.
struct run_request {
  const char *path;
  char *const *argv;
  const base::file_descriptor &input;
  // The scenario; empty: the program's own arrangement.
  std::string_view scenario = {};
  // The child waits two clock ticks before its exec (in a guest, the first
  // run of the program itself).
  bool held = false;
};
// How many threads other than the leader call execve in a scenario: two
// race in racing-execs, and the loser may be ended before or after its
// call is seen.
inline constexpr std::string_view racing_execs = "racing-execs";
constexpr std::size_t most_worker_execs(std::string_view scenario) {
  return scenario == racing_execs ? 2 : 1;
}
// The words of argv: the program, or the launcher and its arguments.
std::vector<std::string> words_of(const run_request &request);

// A run as its context started it: the child, the read ends of its two
// outputs, and the pipe that says, once it has ended, whether its exec
// failed (learnt then, so that the runner never sleeps until an exec).
struct started_run {
  base::child_process process;
  base::file_descriptor out;
  base::file_descriptor err;
  base::file_descriptor exec_report;
  bool leads_group = false; // started with the spawn request's own_group
  // The run's process is the program's (or its scenario launcher's), not a
  // wrapper's: the run loop watches its identity.
  bool is_launcher = true;
};

// A context starts each run its own way and watches it while it goes;
// the run loop calls it for these steps only. One object serves every run
// of one (program, context) pair.
class context {
public:
  context() = default;
  context(const context &) = delete;
  context &operator=(const context &) = delete;
  context(context &&) = delete;
  context &operator=(context &&) = delete;
  virtual ~context() = default;

  // Starts one run. Fails only when the run could not even be forked.
  virtual base::result<started_run> start(const run_request &request) = 0;
  // The descriptors it needs polled while its runs go on, appended.
  virtual void watch(std::vector<pollfd> & /*fds*/) {}
  // After the poll: the entries that watch appended, in that order.
  virtual void take_ready(std::span<const pollfd> /*ready*/) {}
  // A run is about to be stopped (its timeout, or the runner's interrupt):
  // the last moment to see what it holds.
  virtual void stopping() {}
  // A wait status that ends no run: a stop or the end of a traced thread.
  virtual void take_status(pid_t /*pid*/, int /*status*/) {}
  // The run has ended: its record gets what the context saw, and the
  // context forgets it.
  virtual void finish(run_record & /*run*/) {}
  // A failure of the context's own set-up in the child, before the exec:
  // with the cause in words where the error alone does not say it.
  virtual base::error worded(base::error failure) { return failure; }
  // Before the first run: why this machine cannot run the program in
  // this context at all; empty when it can.
  virtual std::string refusal(const std::string & /*program*/) { return {}; }
};

// Whether the runner runs under a seccomp filter, which likely refused a
// namespace that the kernel would have made; and the words that say so.
bool under_seccomp_filter();
constexpr const char *seccomp_profile_words =
    "a seccomp profile such as a container's (the runner runs under a "
    "seccomp filter: see Seccomp in /proc/self/status)";

using context_factory = std::unique_ptr<context> (*)(const settings &);
std::unique_ptr<context> make_plain(const settings &chosen);
std::unique_ptr<context> make_ptrace(const settings &chosen);
std::unique_ptr<context> make_seccomp_notify(const settings &chosen);
std::unique_ptr<context> make_pid_namespace(const settings &chosen);
std::unique_ptr<context> make_under(const settings &chosen);
std::unique_ptr<context> make_events(const settings &chosen);
// The events context with a ring buffer of data_pages pages a CPU, read
// only as each run ends: a seam for a test of a ring that overflows.
std::unique_ptr<context> make_events_with_ring(const settings &chosen,
                                               std::size_t data_pages);
// "oci:RUNTIME": a container of that OCI runtime, a name on PATH or a path.
inline constexpr std::string_view oci_prefix = "oci:";
std::unique_ptr<context> make_oci(const settings &chosen,
                                  std::string_view runtime);
// Why RUNTIME cannot serve an oci: context, as the start of a usage
// error; empty when it can.
std::string oci_runtime_problem(const std::string &runtime);
// The flags that go to RUNTIME, in the order given.
std::vector<std::string> flags_for(const settings &chosen,
                                   std::string_view runtime);
// Before the first run, each oci: context's runtime with its flags: a flag
// that its command line refuses, or a probe container that starts only
// without the user's flags, is the user's mistake (usage_refusal); any
// other failure of the probe is the reason it skips, in
// chosen.oci_refusals.
void probe_oci_contexts(settings &chosen);
// Before the first run under a wrapper, the wrapper's one run on a helper
// of the runner's own: why it runs no program here, in
// chosen.under_refusal.
void probe_wrapper(settings &chosen);
// Whether execvp would find the command: on PATH, or a path.
bool command_found(const std::string &command);

// Why the kernel refused a program with ENOEXEC, from the start of its
// file: the binfmt_misc handler and the qemu (which installed says is on
// PATH) that its architecture needs, or the x32 ABI; empty for a file
// that is no ELF, or too short for its header.
std::string
foreign_program_reason(std::span<const std::byte> header,
                       const std::function<bool(std::string_view)> &installed);
// The same for the file at path; empty where it cannot be read.
std::string foreign_program_reason(const std::string &path);
// A pair's skip reason for a program that the kernel refused with ENOEXEC:
// "cannot run here: Exec format error: " and why.
std::string exec_format_refusal(const std::string &path);
// Whether this machine executes the program, before a wrapper or a
// runtime is given it: the runner's own exec of it, which never lets it
// run; exec_format_refusal where the kernel refuses it with ENOEXEC,
// empty otherwise (any other failure is the runs' to meet).
std::string execution_refusal(const std::string &program);

struct context_entry {
  std::string_view name;
  context_factory make;
};
// The contexts --context names; --under is the plain context's wrapper.
inline constexpr std::array context_entries{
    context_entry{"plain", make_plain},
    context_entry{"ptrace", make_ptrace},
    context_entry{"seccomp-notify", make_seccomp_notify},
    context_entry{"pid-namespace", make_pid_namespace},
    context_entry{"events", make_events},
};

// Two clock ticks of /proc/PID/stat (sysconf(_SC_CLK_TCK)).
timespec two_clock_ticks();
// A child's hold before its exec, so that a thread the program makes at
// once is born two ticks after the process and a start time that the exec
// loses shows in /proc/PID/stat: async-signal-safe.
base::set_up_failure hold_for(timespec length);

// Starts the program as the plain context does, with changes to the spawn
// request: the other contexts build on it.
base::result<started_run> start_spawned(const run_request &request,
                                        base::spawn_request &spawn);

// What all runs share: signals taken as data (SIGCHLD, SIGINT, SIGTERM),
// the /dev/null every run reads, and the interrupt, once one came.
struct run_loop {
  base::file_descriptor signals;
  base::file_descriptor null_input;
  int interrupt_signal = 0;
  // Why no run could start at all, for want of the runner's resources.
  std::optional<base::error> runner_fault;
  // The runs killed whose end never came: the runner could not reap them.
  std::vector<pid_t> left_to_kernel;
  // As a guest's PID 1: the heartbeat goes out while runs go on.
  bool heartbeat = false;
  // As a guest's PID 1: a hung or unexpected run stops its pair, and the
  // first run of the program itself is held before its exec.
  bool guest = false;
};

// Takes the signals and opens /dev/null; says why on standard error when
// it cannot.
std::optional<run_loop> prepare_runs();

// Runs the program settings.runs times, at most settings.jobs at once,
// into tally. Returns false when interrupted or when the loop failed;
// every run still going then is killed and reaped.
bool run_program(run_loop &loop, const settings &chosen, context &way,
                 program_tally &tally, bool show_progress);

// The TAP report.
// comment, if not empty, follows the version line as a "# " line.
void report_plan(std::size_t program_count, std::string_view comment);
void report_program(std::size_t number, const program_tally &tally,
                    bool interrupted);
void report_totals(std::span<const program_tally> tallies, double seconds,
                   bool interrupted);
// A comment naming the runs the runner killed and could not reap; nothing
// when there are none.
void report_left_to_kernel(std::span<const pid_t> pids);
// A point's name, as its line has it before the counts, and as --filter
// matches it: the program, with its context and scenario where named.
std::string point_name(const program_tally &tally);

// The scenario of a pair: under one other than the program's own, the
// launcher beside the program starts each run, and without it the pair is
// a skip.
void set_scenario(program_tally &tally, const std::string &scenario);

// --list: each context, scenario and build, one a line, and whether it
// can run here, found by one run of each (the builds named or found); the
// runner's exit status.
int list_here(const settings &chosen, const std::vector<std::string> &paths);

// What /proc and the kernel's wait calls show of a run that was killed and
// whose end has not come: facts for the report, and the thread IDs /proc
// still lists for it.
struct lost_process_view {
  std::vector<seen_fact> facts;
  seen_item threads;
};
lost_process_view look_at_lost_process(pid_t pid,
                                       const base::file_descriptor &pidfd);
// The numbers among a directory's entry names (PIDs in /proc, thread IDs
// in /proc/PID/task), sorted; at most a million.
base::result<std::vector<pid_t>> numbered_entries(const std::string &path);
// A pidfd for the process, or none where the kernel has no pidfd_open:
// the error says why.
base::result<base::file_descriptor> open_pidfd(pid_t pid);

// The builds installed beside this runner, sorted by name.
std::vector<std::string> find_installed_builds();
// The scenario launcher beside a build: exec-tid-check-scenario-SUFFIX for
// DIRECTORY/exec-tid-check-SUFFIX, exec-tid-check-scenario beside a
// program of another name.
std::string scenario_launcher_of(const std::string &program);
// The absolute path without links, "." or "..", as realpath(3) gives it.
std::optional<std::string> resolved_path(const std::string &path);

// What a runner makes outside itself, held by a lock (flock) on its
// directory while the runner lives, and what the runner sweeps at its start
// where no runner holds it any longer (leftovers.cpp).
//
// The events context's cgroup: this, then the runner's PID.
inline constexpr std::string_view events_cgroup_prefix =
    "exec-tid-check-events-";
// Locks the directory just made at path, open as directory, for as long as
// it stays open: false where a sweep holds it, or has removed it since.
bool hold_as_made(int directory, const std::string &path);
// The runner's cgroup at path, its processes ended first, removed unless a
// runner holds it.
void remove_left_cgroup(const std::string &path);
// In each cgroup hierarchy, the cgroup at this absolute path and those
// below it, their processes ended first (a container's, which the runner
// started).
void remove_named_cgroups(const std::string &cgroup);
// Every events cgroup and scratch space that no runner holds.
void sweep_left_behind();

// PID 1 of a guest.
bool is_guest_init(const char *argv0);
bool set_up_guest(settings &chosen);
// The settings in a kernel command line's words; false with the reason and
// the word in refusal for a word that is refused.
bool take_cmdline(std::string_view words, settings &chosen,
                  std::string &refusal);
// "kernel RELEASE VERSION MACHINE", from uname.
std::string describe_kernel();
[[noreturn]] void power_off_guest(int status);
// The line that tells the host the guest is alive, on the console between
// the report's lines: what the report has written so far goes out first.
void write_heartbeat();
// How often the heartbeat goes out while runs go on.
constexpr std::chrono::seconds heartbeat_interval(1);

} // namespace runner
