// --bisect: the tool's exit status as `git bisect run` reads a command's:
// 0 good, 125 skip this commit, 1 to 127 bad, 128 and above stop.
#pragma once

namespace kernel {

// Why a call ended, beyond its status. A kernel that cannot be judged is
// this commit's affair (its image is missing, empty or cut short; it did
// not boot, panicked or hung): skip it. What would be the same at every
// commit (bad usage, another kind of file, no qemu, no builds, a fault of
// the tool itself, an interrupt) stops the bisection instead of blaming
// or skipping each commit in turn.
enum class call_end {
  judged,        // the status says what the guests reported, if anything
  image_refused, // a kernel image named is missing, empty or truncated
  refused,       // any other bad input or usage
  fault,         // the tool itself failed
};

constexpr int bisect_good = 0;
constexpr int bisect_bad = 1;
constexpr int bisect_skip = 125;
constexpr int bisect_stop = 128;

// The status under --bisect for the tool's own status and how it ended.
int bisect_status(int status, call_end how);

} // namespace kernel
