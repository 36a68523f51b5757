// Starts one program as a child process with chosen standard streams, and
// tells a failed exec apart from a started program through a close-on-exec
// report pipe. Every child of the tools, and every program the test suite
// runs, is started here, and is held by a child_process owner.
#pragma once

#include <string_view>

#include "child_process.h"
#include "file_descriptor.h"
#include "result.h"

#include <functional>
#include <optional>

namespace base {

// A step of a child's set-up before its exec that failed: the errno, and
// the call's name, a literal (the child only points at it).
struct set_up_failure {
  int number = 0;
  const char *call = "";
};

struct spawn_request {
  const char *path = nullptr;      // the file executed
  char *const *argv = nullptr;     // exactly as given, argc 0 included
  char *const *envp = nullptr;     // null: the caller's own environment
  int input = -1;                  // becomes descriptor 0; -1 closes it
  int output = -1;                 // becomes descriptor 1; -1 closes it
  int error = -1;                  // becomes descriptor 2; -1 closes it
  bool keep_error = false;         // descriptor 2 stays the caller's own
  const char *directory = nullptr; // null: the caller's own
  bool search_path = false;        // path is looked up in $PATH, as execvp does
  bool traced = false;             // PTRACE_TRACEME, so it stops at its exec
  bool die_with_parent = false;    // SIGKILL when the caller dies
  // The child leads a process group of its own, whose number is its PID:
  // a signal to the group reaches whatever it starts too.
  bool own_group = false;
  // New namespaces for the child (CLONE_NEWUSER, CLONE_NEWPID, ...): it is
  // made by clone(2) with these flags instead of by fork(2).
  unsigned long namespaces = 0;
  // A cgroup v2 directory, open, that the child is made in (clone3 with
  // CLONE_INTO_CGROUP): it belongs there before it runs a single step of
  // its own. -1: the caller's cgroup.
  int cgroup = -1;
  // Called in the child last before the exec: async-signal-safe work only.
  // Returns a number 0, or the errno and the step with which the start
  // fails.
  std::function<set_up_failure()> before_exec;
};

// What spawn_started gives: the running child, and the pipe that says,
// once read, whether its exec failed.
struct started_child {
  child_process process;
  file_descriptor exec_report;
};

// The name in the error of a start that failed in the child: its exec, or
// a step of its set-up before the exec.
inline constexpr char exec_call[] = "execve";
inline bool is_exec_failure(const error &failure) {
  return failure.call == exec_call;
}

// Returns as soon as the child exists, without waiting for its exec: for a
// caller that must not sleep until each exec. Fails only when the pipe or
// the fork fails.
result<started_child> spawn_started(const spawn_request &request);

// The errno of a failed start, or 0 when the program was started; reads
// and closes the report. It blocks until the child has execed or ended.
int exec_error(file_descriptor &report);

// As exec_error, with the step that failed: exec_call for the exec itself,
// else the set-up step's name; nullopt when the program was started.
std::optional<error> start_failure(file_descriptor &report);

// Waits for the exec (or its failure) before it returns. A child whose
// start failed is reaped; the error is then exec_call's, with its errno.
result<child_process> spawn(const spawn_request &request);

// A child made as spawn makes one, in the request's cgroup and namespaces,
// that ends at once with status 0 and runs nothing: what a kernel reports
// of a process's life can be probed with it.
result<child_process> spawn_exiting(const spawn_request &request);

// Whether an executable of that name is in a directory of $PATH, where
// execvp would find it.
bool on_path(std::string_view program);

} // namespace base
