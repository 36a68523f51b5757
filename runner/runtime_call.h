// One call of a container runtime's or a container engine's command line,
// held to a deadline, and what the runner reads of its answer: the pieces
// the oci: contexts and the docker: and podman: contexts share.
#pragma once

#include "argument_vector.h"
#include "child_process.h"
#include "clock.h"
#include "context.h"
#include "file_descriptor.h"
#include "result.h"

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace runner {

// The host's trees that the loader and libraries of a dynamic build come
// from: in a container's root, a link is made again as the same link, a
// directory is bound read-only.
inline constexpr std::array<std::string_view, 5> library_trees{
    "usr", "lib", "lib32", "lib64", "libx32"};
// A runtime's or a client's step (--version, delete, info, kill, rm) ends
// in this time, or is killed.
constexpr std::chrono::seconds runtime_step_limit(30);
// A probe container runs the runner itself, with --version: a process
// known to end at once, whatever the program under test does.
inline constexpr std::string_view probe_argument = "--version";
inline constexpr std::string_view probe_answer = "exec-tid-check-run ";

// One call to its end, within the deadline: both outputs into output, its
// input from input (-1 for either: /dev/null). None when it could not
// start or outran the deadline (it is killed then).
std::optional<base::exit_state> call_runtime(base::argument_vector command,
                                             int output, base::deadline until,
                                             int input = -1);

// What a call said: its end (none: it did not start, or outran the
// deadline) and both its outputs, whole.
struct runtime_answer {
  std::optional<base::exit_state> ending;
  std::string text;
  [[nodiscard]] bool succeeded() const {
    return ending && ending->exited && ending->status == 0;
  }
};
runtime_answer ask_runtime(base::argument_vector command, base::deadline until,
                           int input = -1);

// What a probe container's run, which ended so and wrote text, shows: why
// no container starts here ("cannot start a container here: " and the
// runtime's first line, or how it ended); empty where it ran the runner
// and ended with status 0.
std::string probe_verdict(const std::optional<base::exit_state> &ending,
                          std::string_view text);

// Starts a run as the command (a runtime's or a client's), which leads a
// process group of its own: stopped through its group, it can stop its
// container.
base::result<started_run> start_in_own_group(const run_request &request,
                                             base::argument_vector &command);

// The cgroup at this path, relative to each hierarchy's root, where it is
// left empty: removed (rmdir), in every hierarchy; one that still holds a
// process stays.
void remove_empty_cgroups(const std::string &path);

// The first line of a runtime's output that holds anything, without its
// line end: where runc, crun, runsc, docker and podman say why they
// refused.
std::string first_line(std::string_view text);
// The start of what a memory file holds, 4096 bytes at the most.
std::string head_of(const base::file_descriptor &file);

} // namespace runner
