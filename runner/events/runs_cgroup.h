// The cgroup the events context makes for its runs, and the reader of a
// process's place in cgroup v2.
#pragma once

#include "file_descriptor.h"
#include "result.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace runner {

// A /proc/PID/cgroup file is a line per hierarchy; a longer one is not.
constexpr std::size_t longest_cgroup_listing = 65536;

// The process's place in the cgroup v2 hierarchy, from its
// /proc/PID/cgroup: the path of the "0::" line, "/" for the root; nullopt
// where it has none there, or a path that is not a plain absolute one
// (a cgroup since removed, ".." or a NUL within).
std::optional<std::string> unified_cgroup(std::string_view listing);

// A cgroup the runner made for its runs, open; removed when dropped, once
// every run in it has ended.
class runs_cgroup {
public:
  runs_cgroup(std::string path, base::file_descriptor directory)
      : path_(std::move(path)), directory_(std::move(directory)) {}
  runs_cgroup(const runs_cgroup &) = delete;
  runs_cgroup &operator=(const runs_cgroup &) = delete;
  runs_cgroup(runs_cgroup &&other) noexcept
      : path_(std::exchange(other.path_, {})),
        directory_(std::move(other.directory_)) {}
  runs_cgroup &operator=(runs_cgroup &&) = delete;
  ~runs_cgroup();

  [[nodiscard]] int descriptor() const { return directory_.get(); }

private:
  std::string path_;
  base::file_descriptor directory_;
};

// A cgroup for the runs, beneath the runner's own in the v2 hierarchy, or
// why there can be none.
base::result<runs_cgroup> make_runs_cgroup();

} // namespace runner
