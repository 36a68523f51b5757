// What a runner makes outside itself, held by a lock (flock) on its
// directory while the runner lives, and what the runner sweeps at its start
// where no runner holds it any longer.
#pragma once

#include "file_descriptor.h"
#include "result.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace runner {

// A directory of the runner's own in TMPDIR, exec-tid-check-run-XXXXXX,
// locked: what a wrapper gets as TMPDIR. Removed when dropped, with
// whatever is in it and the cgroups that a runsc state in it names, their
// processes ended first.
class scratch_space {
public:
  // One whose path is longest bytes at the most is made in /tmp where the
  // one in TMPDIR would be longer (podman takes a run directory of 50
  // bytes at the most).
  static base::result<scratch_space>
  make(std::size_t longest = std::string::npos);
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

// The events context's cgroup: this, then the runner's PID.
inline constexpr std::string_view events_cgroup_prefix =
    "exec-tid-check-events-";
// The directory just made at path, open and locked for as long as it stays
// open; none where a sweep holds it, or has removed it since, for the
// caller to make it again. One that cannot be opened is removed.
base::result<std::optional<base::file_descriptor>>
hold_as_made(const std::string &path);
// The runner's cgroup at path, its processes ended first, removed unless a
// runner holds it.
void remove_left_cgroup(const std::string &path);
// In each cgroup hierarchy, the cgroup at this absolute path and those
// below it, their processes ended first (a container's, which the runner
// started).
void remove_named_cgroups(const std::string &cgroup);
// Every events cgroup and scratch space that no runner holds.
void sweep_left_behind();

} // namespace runner
