// The pid-namespace context: each run is the init of a new user and PID
// namespace, as in a container. The exec from a thread must hand the
// leader's PID to the execing thread in every namespace at once, so the
// verdict names PID 1: ok is status 0 and exactly
// "OK: Child Parent PID 1 == Exec PID 1".
#include "runner.h"
#include "spawn.h"

#include <cerrno>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace runner {
namespace {

// In the child: async-signal-safe calls only.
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
  // An unprivileged process may map its group only once setgroups is off.
  if (const int error = write_file("/proc/self/setgroups", "deny")) {
    return {error, "setgroups"};
  }
  if (const int error = write_file("/proc/self/gid_map", group_map)) {
    return {error, "gid_map"};
  }
  return {};
}

class pid_namespace_context final : public context {
public:
  pid_namespace_context()
      : user_map_(own_map(::getuid())), group_map_(own_map(::getgid())) {}

  base::result<started_run> start(const run_request &request) override {
    base::spawn_request spawn;
    spawn.namespaces = CLONE_NEWUSER | CLONE_NEWPID;
    const std::string *user_map = &user_map_;
    const std::string *group_map = &group_map_;
    spawn.before_exec = [user_map, group_map] {
      return map_own_ids(*user_map, *group_map);
    };
    return start_spawned(request, spawn);
  }

  void finish(run_record &run) override { run.rule = ok_rule::namespace_init; }

private:
  static std::string own_map(unsigned id) {
    const std::string number = std::to_string(id);
    return number + " " + number + " 1";
  }

  std::string user_map_;
  std::string group_map_;
};

} // namespace

std::unique_ptr<context> make_pid_namespace(const settings & /*chosen*/) {
  return std::make_unique<pid_namespace_context>();
}

} // namespace runner
