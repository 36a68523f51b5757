// What the kernel tool and the runner in its guest say to each other: the
// words the tool puts on the guest kernel's command line for the runner,
// the names of the contexts and scenarios those words may hold, and the
// lines the runner prints on the guest's console around its report and
// while it runs. Both tools take them from here; they are constants, no
// code that either tool links.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace protocol {

// Printed by the guest's runner around its report, each a line of its
// own; the end marker is followed by the runner's exit status.
inline constexpr std::string_view report_begins =
    "exec-tid-check-run: guest report begins";
inline constexpr std::string_view report_ends =
    "exec-tid-check-run: guest report ends, status ";
// Printed by the guest's runner, a line of its own, about once a second
// while a point runs: the guest is alive. It is no line of the report.
inline constexpr std::string_view heartbeat = "exec-tid-check-run: alive";

// The runner's settings as words of the guest kernel's command line, each
// a prefix that the value follows as the runner's option takes it:
// "exec_tid_check.runs=100" is "--runs 100".
inline constexpr std::string_view runs_word = "exec_tid_check.runs=";
inline constexpr std::string_view jobs_word = "exec_tid_check.jobs=";
inline constexpr std::string_view timeout_word = "exec_tid_check.timeout=";
inline constexpr std::string_view context_word = "exec_tid_check.context=";
inline constexpr std::string_view scenario_word = "exec_tid_check.scenario=";
inline constexpr std::string_view filter_word = "exec_tid_check.filter=";
// --fail-fast, a flag as an option: "exec_tid_check.fail_fast=1".
inline constexpr std::string_view fail_fast_word = "exec_tid_check.fail_fast=";
// The event log on the console, a flag: "exec_tid_check.events=1".
inline constexpr std::string_view events_word = "exec_tid_check.events=";

// The runner's event log, as its guest's console carries it between the
// report's lines: each of its lines a console line of its own, this, the
// line's number (from 1), a blank, the byte count of its JSON, a blank,
// the JSON. Written by one write, so that no other line of the runner's
// cuts it; the host takes these lines out of the report.
inline constexpr std::string_view event_line = "exec-tid-check-run: event ";
// After the log's last line, before the report's end marker: this and the
// number of lines the log had.
inline constexpr std::string_view event_log_ends =
    "exec-tid-check-run: events end, lines ";
// The most bytes of JSON an event line holds; the host takes no longer one.
// A line's longest field, a file name, holds at most PATH_MAX (4096).
inline constexpr std::size_t event_json_bound = 16384;

// The contexts the guest's runner runs its builds in, as --context and
// context_word name them; plain where none is named.
inline constexpr std::string_view plain_context = "plain";
inline constexpr std::string_view ptrace_context = "ptrace";
inline constexpr std::string_view seccomp_notify_context = "seccomp-notify";
inline constexpr std::string_view pid_namespace_context = "pid-namespace";
inline constexpr std::string_view events_context = "events";
inline constexpr std::array<std::string_view, 5> context_names{
    plain_context, ptrace_context, seccomp_notify_context,
    pid_namespace_context, events_context};

// The arrangements a scenario launcher makes, as --scenario and
// scenario_word name them ("all" names every one). main-waits is the
// program's own: for it the runner starts the program itself.
inline constexpr std::string_view main_waits = "main-waits";
inline constexpr std::string_view leader_exited = "leader-exited";
inline constexpr std::string_view many_threads = "many-threads";
inline constexpr std::string_view racing_execs = "racing-execs";
inline constexpr std::string_view creating_threads = "creating-threads";
inline constexpr std::array<std::string_view, 5> scenario_names{
    main_waits, leader_exited, many_threads, racing_execs, creating_threads};

} // namespace protocol
