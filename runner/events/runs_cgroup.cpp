// The runs' cgroup: made beneath the runner's own in cgroup v2, held
// locked while it lives, removed once its runs have ended.
#include "events/runs_cgroup.h"

#include "events/kernel_files.h"
#include "file_descriptor.h"
#include "io.h"
#include "leftovers.h"
#include "result.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <linux/magic.h>
#include <optional>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <utility>

namespace runner {
namespace {

constexpr const char *cgroup_mount_point = "/sys/fs/cgroup";
// Where a host mounts the cgroup v2 hierarchy: alone, or beside the v1
// ones.
constexpr std::array<const char *, 2> cgroup2_places{cgroup_mount_point,
                                                     "/sys/fs/cgroup/unified"};

bool is_cgroup2(const char *place) {
  struct statfs facts {};
  return ::statfs(place, &facts) == 0 && facts.f_type == CGROUP2_SUPER_MAGIC;
}

bool set_up_implicit_controllers(const std::string &hierarchy) {
  base::result<std::string> controllers =
      base::read_file(hierarchy + "/cgroup.controllers");
  if (!controllers) {
    return false;
  }
  const std::string first =
      controllers->substr(0, controllers->find_first_of(" \n"));
  if (first.empty()) {
    return false;
  }
  for (const char sign : {'+', '-'}) {
    base::result<base::file_descriptor> control =
        base::open_file(hierarchy + "/cgroup.subtree_control", O_WRONLY);
    if (!control || !base::write_all(control->get(), sign + first)) {
      return false;
    }
  }
  return true;
}

// Where the cgroup v2 hierarchy is; as a guest's PID 1 the runner mounts
// it, in the mount namespace that find_tracefs made its own. Empty where
// there is none.
std::string find_cgroup2() {
  for (const char *place : cgroup2_places) {
    if (is_cgroup2(place)) {
      return place;
    }
  }
  if (::getpid() != 1) {
    return {};
  }
  make_directories(cgroup_mount_point);
  if (::mount("cgroup2", cgroup_mount_point, "cgroup2", 0, nullptr) != 0) {
    return {};
  }
  // Until its subtree control first changes, the hierarchy of a fresh
  // boot gives its children no state of the implicit controllers, and
  // perf_event is one: a child cgroup's perf event would be ENOENT. A
  // controller turned on and off again sets them up.
  return set_up_implicit_controllers(cgroup_mount_point) ? cgroup_mount_point
                                                         : std::string();
}

// How often the runner makes its cgroup again where another runner's sweep
// takes it, and how long it waits between.
constexpr int cgroup_attempts = 100;
constexpr std::chrono::milliseconds cgroup_attempt_pause(10);

void pause_for(std::chrono::milliseconds length) {
  const timespec pause{
      0, static_cast<long>(std::chrono::nanoseconds(length).count())};
  ::nanosleep(&pause, nullptr);
}

} // namespace

runs_cgroup::~runs_cgroup() {
  if (!path_.empty()) {
    directory_.reset();
    (void)::rmdir(path_.c_str());
  }
}

base::result<runs_cgroup> make_runs_cgroup() {
  const std::string hierarchy = find_cgroup2();
  if (hierarchy.empty()) {
    return base::error{ENOENT, "no cgroup v2 hierarchy"};
  }
  base::result<std::string> listing = base::read_file("/proc/self/cgroup");
  if (!listing) {
    return listing.failure();
  }
  const std::optional<std::string> own = unified_cgroup(*listing);
  if (!own) {
    return base::error{ENOENT, "no place of the runner's own in cgroup v2"};
  }
  std::string path = hierarchy + (*own == "/" ? "" : *own) + "/" +
                     std::string(events_cgroup_prefix) +
                     std::to_string(::getpid());
  // Locked once made, so that no other runner's sweep takes it for one
  // left behind. Made again where a sweep took it first, in the moment
  // between; one of this name that is there already was left by a runner
  // with the same PID that is gone.
  for (int attempt = 0;; ++attempt) {
    if (::mkdir(path.c_str(), 0755) != 0) {
      if (errno != EEXIST || attempt == cgroup_attempts) {
        return base::last_error("mkdir of a cgroup");
      }
      remove_left_cgroup(path);
      pause_for(cgroup_attempt_pause);
      continue;
    }
    base::result<std::optional<base::file_descriptor>> held =
        hold_as_made(path);
    if (!held) {
      return held.failure();
    }
    if (*held) {
      return runs_cgroup(std::move(path), std::move(**held));
    }
    if (attempt == cgroup_attempts) {
      return base::error{EAGAIN, "flock of a cgroup"};
    }
    pause_for(cgroup_attempt_pause);
  }
}

std::optional<std::string> unified_cgroup(std::string_view listing) {
  if (listing.size() > longest_cgroup_listing) {
    return std::nullopt;
  }
  constexpr std::string_view unified = "0::";
  while (!listing.empty()) {
    const std::size_t end = listing.find('\n');
    const std::string_view line = listing.substr(0, end);
    listing = end == std::string_view::npos ? std::string_view()
                                            : listing.substr(end + 1);
    if (!line.starts_with(unified)) {
      continue;
    }
    const std::string_view path = line.substr(unified.size());
    const bool plain =
        path.starts_with('/') && path.find('\0') == std::string_view::npos &&
        !path.ends_with(" (deleted)") && !path.ends_with("/..") &&
        path.find("/../") == std::string_view::npos;
    if (!plain) {
      return std::nullopt;
    }
    return std::string(path);
  }
  return std::nullopt;
}

} // namespace runner
