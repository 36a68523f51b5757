// Starts the program under test as a separate process with an exact
// argument vector and reports how it ended and what it wrote.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace exec_tid_check_test {

// The program file under test: $EXEC_TID_CHECK_PROGRAM, set per variant.
const std::string &program_path();

enum class Stream {
  capture, // a pipe read by the helper
  closed,  // the descriptor is closed in the child
  terminal // a pseudo-terminal in raw mode, read by the helper
};

struct Invocation {
  // argv exactly as given; nullopt passes an empty vector (argc 0).
  std::optional<std::vector<std::string>> argv;
  std::string path = program_path(); // file executed
  bool search_path = false;          // find argv[0] through PATH instead
  std::string cwd;                   // empty: the test's own
  std::optional<std::vector<std::string>> env; // nullopt: inherited
  Stream out = Stream::capture;
  Stream err = Stream::capture;
  // The width a terminal stream says it has; 0 leaves it unset.
  unsigned short terminal_columns = 0;
  // Called in the parent instead of a plain wait when the child was made
  // a tracee (PTRACE_TRACEME, stopped at its exec); returns the final
  // wait status of the child.
  std::function<int(pid_t)> tracer;
  // Called in the parent once the child runs, before its output is read:
  // to signal it, for instance.
  std::function<void(pid_t)> while_running;
};

struct Result {
  pid_t pid = -1;
  int exit_status = -1; // -1 unless it exited
  int signal = 0;       // 0 unless a signal ended it
  std::string out;
  std::string err;
  double seconds = 0; // from fork to the end of the child
  // For failure messages: how it ended and both outputs whole.
  std::string describe() const;
};

// Thrown when the child could not be started; error is its errno.
struct StartFailure : std::runtime_error {
  StartFailure(const std::string &what, int error_number)
      : std::runtime_error(what), error(error_number) {}
  int error;
};

Result run(const Invocation &request);

// The libc that the build names in $EXEC_TID_CHECK_LIBC: "glibc" or "musl".
const std::string &libc_name();

// What a successful self-check leaves on standard output when that is a
// pipe, for the build's libc. glibc
// decides at the first write that a pipe is fully buffered, so both lines
// are still buffered when the exec replaces the image: nothing. musl starts
// line-buffered and switches only after writing the first line:
// "Creating thread 0\n".
std::string piped_progress();

// What a launcher whose progress is written out in whole lines shows: line
// 0, then line 1 only when the main thread got to it before the exec
// replaced the image or the worker's failure ended it.
bool is_whole_progress(const std::string &out);

// The program with these arguments after argv[0] = program_path().
Result run_program(const std::vector<std::string> &arguments = {});

// A command other than the program: argv[0] is its path or, without a
// slash, a name found through PATH; settings as environment_with takes
// them.
Result run_command(const std::vector<std::string> &argv,
                   const std::vector<std::string> &settings = {});

// The test's environment with these NAME=VALUE settings put in, each in
// place of a variable of that name; ASAN_OPTIONS are added to, not replaced.
std::vector<std::string>
environment_with(const std::vector<std::string> &settings);

// Replaces every marker (a "{NAME}", or any other text) in text by the
// value, which is not searched again.
std::string with_marker(std::string text, const std::string &marker,
                        const std::string &value);
// Replaces every "{pid}" in text by the number.
std::string with_pid(std::string text, pid_t pid);

// "OK: Child Parent PID <pid> == Exec PID <pid>\n"
std::string ok_line(pid_t pid);

} // namespace exec_tid_check_test
