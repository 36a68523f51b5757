// The pid-namespace context: each run is the init of a new PID namespace,
// as in a container. The exec from a thread must hand the leader's PID to
// the execing thread in every namespace at once, so the verdict names PID 1:
// ok is status 0 and exactly "OK: Child Parent PID 1 == Exec PID 1".
//
// With the privilege for it (CAP_SYS_ADMIN: root here or in a guest) the
// namespace is made alone, so that kernels without user namespaces are
// checked too. Without it, the run is first the root of a new user namespace
// that keeps the runner's IDs, which lets it make the PID namespace.
#include "context.h"

#include "context_plain.h"
#include "result.h"
#include "run_record.h"
#include "seccomp_filter.h"
#include "settings.h"
#include "spawn.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace runner {
namespace {

// In the child: async-signal-safe calls only. ENOENT: there is no such
// file.
int write_file(const char *path, const std::string &text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return errno;
  }
  const ssize_t written = ::write(fd, text.data(), text.size());
  const int error = written == static_cast<ssize_t>(text.size()) ? 0 : errno;
  ::close(fd);
  return error;
}

// The run keeps the runner's user and group IDs inside.
base::set_up_failure map_own_ids(const std::string &user_map,
                                 const std::string &group_map) {
  if (const int error = write_file("/proc/self/uid_map", user_map)) {
    return {error, "uid_map"};
  }
  // An unprivileged process may map its group only once setgroups is off;
  // where the file does not exist (gVisor), there is nothing to turn off.
  if (const int error = write_file("/proc/self/setgroups", "deny");
      error != 0 && error != ENOENT) {
    return {error, "setgroups"};
  }
  if (const int error = write_file("/proc/self/gid_map", group_map)) {
    return {error, "gid_map"};
  }
  return {};
}

// How the runs of this context are made, once the first has shown it.
enum class namespace_way { untried, alone, with_user_namespace };

// Why the kernel refused a new namespace, in words, before its own error.
std::string refusal_words(int number, bool with_user_namespace) {
  if (!with_user_namespace) {
    // EINVAL: a kernel without them, or qemu-user, which takes no
    // namespace flags.
    return number == EINVAL ? "PID namespaces are not supported"
                            : "no new PID namespace here";
  }
  switch (number) {
  case EINVAL:
    return "this kernel has no user namespaces";
  case ENOSPC:
  case EUSERS:
    return "no more user namespaces are allowed here";
  case EPERM:
    return under_seccomp_filter()
               ? "user namespaces are refused here, likely by " +
                     std::string(seccomp_profile_words)
               : "user namespaces are not allowed here";
  default:
    return "no new user and PID namespace here";
  }
}

class pid_namespace_context final : public context {
public:
  pid_namespace_context()
      : user_map_(own_map(::getuid())), group_map_(own_map(::getgid())) {}

  base::result<started_run> start(const run_request &request) override {
    if (way_ == namespace_way::with_user_namespace) {
      return with_clone_cause(start_with_user_namespace(request), true);
    }
    base::result<started_run> started = start_alone(request);
    if (started) {
      way_ = namespace_way::alone;
      return started;
    }
    // Without the privilege, EPERM: a user namespace of the run's own
    // gives it that.
    if (way_ == namespace_way::untried && is_clone_refusal(started.failure()) &&
        started.failure().number == EPERM) {
      way_ = namespace_way::with_user_namespace;
      return with_clone_cause(start_with_user_namespace(request), true);
    }
    return with_clone_cause(std::move(started), false);
  }

  void finish(run_record &run) override { run.rule = ok_rule::namespace_init; }

private:
  static std::string own_map(unsigned id) {
    const std::string number = std::to_string(id);
    return number + " " + number + " 1";
  }

  static bool is_clone_refusal(const base::error &failure) {
    return failure.call == "clone";
  }

  // A refused clone names its cause; the kernel's error follows.
  static base::result<started_run>
  with_clone_cause(base::result<started_run> started,
                   bool with_user_namespace) {
    if (started || !is_clone_refusal(started.failure()) ||
        is_resource_error(started.failure().number)) {
      return started;
    }
    const int number = started.failure().number;
    return base::error{number,
                       refusal_words(number, with_user_namespace) + ": clone"};
  }

  static base::result<started_run> start_alone(const run_request &request) {
    base::spawn_request spawn;
    spawn.namespaces = CLONE_NEWPID;
    return start_spawned(request, spawn);
  }

  base::result<started_run>
  start_with_user_namespace(const run_request &request) const {
    base::spawn_request spawn;
    spawn.namespaces = CLONE_NEWUSER | CLONE_NEWPID;
    const std::string *user_map = &user_map_;
    const std::string *group_map = &group_map_;
    spawn.before_exec = [user_map, group_map] {
      return map_own_ids(*user_map, *group_map);
    };
    return start_spawned(request, spawn);
  }

  std::string user_map_;
  std::string group_map_;
  namespace_way way_ = namespace_way::untried;
};

} // namespace

std::unique_ptr<context> make_pid_namespace(const settings & /*chosen*/,
                                            std::string_view /*name*/) {
  return std::make_unique<pid_namespace_context>();
}

} // namespace runner
