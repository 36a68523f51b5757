// The programs the tool starts for a step of its own (qemu, gzip, a loader,
// a decompressor), and the waits for them, none without a bound.
#pragma once

#include "child_process.h"
#include "clock.h"
#include "file_descriptor.h"
#include "paths.h"
#include "result.h"
#include "spawn.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kernel {

// A helper the tool runs (qemu, gzip, a loader, a decompressor): it dies
// with the tool, whatever ends the tool, and is killed and reaped when
// dropped. Its output is closed before it is killed.
struct helper {
  base::child_process process;
  base::file_descriptor output; // its standard output, a pipe
  std::string name;             // the program, as its messages name it
};

// Starts words[0], looked up in $PATH, with no signal blocked, standard
// input /dev/null and standard output on a pipe. A helper that cannot be
// executed is named on standard error; the error says which call failed.
base::result<helper> start_helper(const std::vector<std::string> &words);

// Closes the helper's output, waits for its end, and says whether it
// exited with status 0. It is called once the helper's output has ended,
// after which exiting takes it milliseconds: it gets helper_exit_bound, a
// wide margin on a loaded machine, and one still running then is named on
// standard error, killed and reaped.
bool exited_zero(helper &started);
inline constexpr std::chrono::seconds helper_exit_bound(60);

// The helper's standard output, read until it ends, by the deadline: an
// error where the read fails, where it holds more than most bytes (EFBIG),
// or where it has not ended by then (ETIMEDOUT); the helper runs on.
base::result<std::string> read_output(helper &started, base::deadline until,
                                      std::size_t most);

// The helper's whole standard output, read within the bound, once it has
// exited with status 0 (exited_zero). One whose output has not ended by then
// is named on standard error, killed and reaped.
std::optional<std::string> whole_output(helper &started,
                                        std::chrono::seconds bound);

using base::installed_file;
using base::on_path;

// What ends a wait for a helper's output early: a signal taken as data, or
// the deadline of the step (a boot's, before its qemu starts).
struct wait_limits {
  const base::file_descriptor *signals = nullptr; // none: the deadline only
  base::deadline until;
  int signal = 0; // the signal that came, once one has
  bool timed_out = false;
  // Waits until fd can be read; false once a signal came or the deadline
  // passed.
  bool wait_readable(int fd);
};

} // namespace kernel
