// exec-tid-check-run started as a whole program, and the files the suite
// gives it: the stand-ins and the static build.
#pragma once

#include "program.h"

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace exec_tid_check_test {

std::string runner();
std::string stand_in(const std::string &name);
std::string static_build();

// The runner with these arguments and settings added to the environment.
Result run_runner(const std::vector<std::string> &arguments,
                  const std::vector<std::string> &settings = {});

// A wrapper's own start, its words split as the runner splits them,
// /bin/true in place of {}: why it cannot serve here (not installed, or
// failing), or nothing.
std::optional<std::string> wrapper_refusal(const std::string &command);

// The start of the totals line of a report of one point, so named: "# 1
// program in 1 context (1 point), 0 skipped, ".
std::string one_point_totals(const std::string &pair);

// The report of one pair whose runs were all ok, with {seconds} for the
// time; after_line comes after the pair's point.
std::string all_ok_report(const std::string &pair, long runs,
                          const std::string &after_line = "");

// "state_at_timeout: {state}" and "threads_at_timeout: {threads}" in a
// report: the state and threads of a wrapper such as runsc or docker's
// client, a Go program, vary.
std::string without_wrapper_state(std::string text);

// LeakSanitizer, where the program has it, cannot run under a tracer: the
// runs that a context or a wrapper traces go without it.
extern const std::vector<std::string> traced_settings;

// The cgroup v2 hierarchies this machine mounts.
std::vector<std::string> cgroup2_places();
// NAME below this process's own cgroup, in each of those hierarchies and
// in cgroup v1's systemd hierarchy where it is mounted.
std::vector<std::string> own_cgroup_children(const std::string &name);

// The cgroup that the runner of that PID made for the runs of its events
// context, where it is still there after the runner ended (then removed);
// "" where it is gone.
std::string events_cgroup_left(pid_t runner_pid);
// The same cgroup where it is there now, left in place; "" where it is not.
std::string events_cgroup_of(pid_t runner_pid);

} // namespace exec_tid_check_test
