// tracefs, found or mounted where the host's tree never sees it.
#include "events/tracefs.h"

#include "events/kernel_files.h"
#include "seccomp_filter.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

namespace runner {
namespace {

// Looks for a tracefs that already offers the sched events, and only when neither place has them
// mounts one in a mount namespace made for this process. The caller gets a path, or an empty
// string with the reason in problem. A failure after the unshare does not undo it.
constexpr const char *tracefs_mount_point = "/sys/kernel/tracing";
constexpr std::array<const char *, 2> tracefs_places{
    "/sys/kernel/tracing", "/sys/kernel/debug/tracing"};

std::string errno_text(int number) { return std::strerror(number); }

bool has_sched_events(const std::string &place) {
  const std::string probe = place + "/events/sched/sched_process_exec/format";
  return ::access(probe.c_str(), F_OK) == 0;
}

} // namespace

std::string find_tracefs(std::string &problem) {
  for (const char *place : tracefs_places) {
    if (has_sched_events(place)) {
      return place;
    }
  }
  if (::geteuid() != 0) {
    problem = "tracefs is not mounted, and only root may mount it";
    return {};
  }
  // The new namespace starts as a copy whose shared mounts still propagate, so everything from "/"
  // down is made private before tracefs is mounted.
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    // Kept at once, since the calls below may overwrite errno.
    const int number = errno;
    problem = "no private mount namespace for tracefs: ";
    if (number == EPERM && under_seccomp_filter()) {
      problem +=
          "refused, likely by " + std::string(seccomp_profile_words) + ": ";
    }
    problem += errno_text(number);
    return {};
  }
  if (::getpid() == 1) {
    make_directories(tracefs_mount_point);
  }
  if (::mount("tracefs", tracefs_mount_point, "tracefs", 0, nullptr) != 0) {
    problem = std::string("no tracefs: mount tracefs on ") +
              tracefs_mount_point + ": " + errno_text(errno);
    return {};
  }
  return tracefs_mount_point;
}

} // namespace runner
