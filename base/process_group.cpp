#include "process_group.h"

#include "clock.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace base {
namespace {

using std::chrono::milliseconds;

// How often the guard looks whether the group has ended while its grace
// runs: the group's members are no children of its, to be waited for.
constexpr milliseconds poll_step(5);

void remove_directory(const std::string &directory) {
  if (!directory.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }
}

// Whether any process of the group is left (a zombie counts).
bool group_left(pid_t group) { return ::kill(-group, 0) == 0; }

// The guard: a fork of the owner's process, which is single-threaded, that
// holds nothing but the read end of a pipe whose other end only the owner
// holds. When the owner's process ends, however it ends, the pipe closes
// and the guard ends the group as the owner would have.
[[noreturn]] void guard_group(int input, pid_t group, milliseconds grace,
                              const std::string &directory) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  // An interrupt at the terminal reaches the owner's whole group: the
  // guard outlives it, to end the group it guards.
  for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
    ::sigaction(number, &ignore, nullptr);
  }
  if (::dup2(input, STDIN_FILENO) == STDIN_FILENO) {
    ::close_range(STDIN_FILENO + 1, ~0U, 0);
    std::array<char, 64> bytes{};
    ssize_t got = 0;
    do {
      got = ::read(STDIN_FILENO, bytes.data(), bytes.size());
    } while (got > 0 || (got < 0 && errno == EINTR));
  }
  ::kill(-group, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + grace;
  while (group_left(group) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(poll_step);
  }
  ::kill(-group, SIGKILL);
  remove_directory(directory);
  ::_exit(0);
}

} // namespace

process_group::process_group(process_group &&other) noexcept
    : leader_(std::move(other.leader_)), guard_(std::move(other.guard_)),
      guard_pipe_(std::move(other.guard_pipe_)), grace_(other.grace_),
      directory_(std::exchange(other.directory_, {})),
      leader_reaped_elsewhere_(
          std::exchange(other.leader_reaped_elsewhere_, false)) {}

process_group &process_group::operator=(process_group &&other) noexcept {
  if (this != &other) {
    end(false);
    leader_ = std::move(other.leader_);
    guard_ = std::move(other.guard_);
    guard_pipe_ = std::move(other.guard_pipe_);
    grace_ = other.grace_;
    directory_ = std::exchange(other.directory_, {});
    leader_reaped_elsewhere_ =
        std::exchange(other.leader_reaped_elsewhere_, false);
  }
  return *this;
}

result<process_group> process_group::start(spawn_request request,
                                           milliseconds grace,
                                           std::string directory) {
  process_group group;
  group.grace_ = grace;
  group.directory_ = std::move(directory);
  const pid_t parent = ::getpid();
  std::function<set_up_failure()> callers_step = std::move(request.before_exec);
  request.die_with_parent = false;
  request.before_exec = [parent, &callers_step]() -> set_up_failure {
    if (::setpgid(0, 0) != 0) {
      return {errno, "setpgid"};
    }
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
      return {errno, "PR_SET_PDEATHSIG"};
    }
    // The parent died before the signal was asked for.
    if (::getppid() != parent) {
      return {ESRCH, "getppid"};
    }
    return callers_step ? callers_step() : set_up_failure{};
  };
  result<child_process> leader = spawn(request);
  if (!leader) {
    return leader.failure();
  }
  group.leader_ = std::move(*leader);
  result<pipe_ends> pipe = make_pipe(O_CLOEXEC);
  if (!pipe) {
    return pipe.failure();
  }
  const pid_t guard = ::fork();
  if (guard < 0) {
    return last_error("fork");
  }
  if (guard == 0) {
    guard_group(pipe->read.get(), group.id(), grace, group.directory_);
  }
  group.guard_ = child_process(guard);
  group.guard_pipe_ = std::move(pipe->write);
  return group;
}

bool process_group::note_reaped(pid_t pid, int wait_status) {
  if (leader_.running() && pid == leader_.pid()) {
    leader_.reaped(wait_status);
    leader_reaped_elsewhere_ = true;
    return true;
  }
  if (guard_.running() && pid == guard_.pid()) {
    guard_.reaped(wait_status);
    return true;
  }
  return false;
}

bool process_group::leader_ends_within(milliseconds time) const {
  return leader_.ends_by(deadline::after(time));
}

std::optional<group_ending> process_group::end(bool let_it_exit) {
  // Only one of the two signals the group: the guard goes first.
  guard_.kill_and_reap();
  guard_pipe_.reset();
  if (!leader_.running()) {
    // Reaped by the caller: a member still there keeps the group's number
    // from any new process.
    if (leader_reaped_elsewhere_ && group_left(leader_.pid())) {
      ::kill(-leader_.pid(), SIGKILL);
    }
    leader_reaped_elsewhere_ = false;
    remove_directory(std::exchange(directory_, {}));
    return std::nullopt;
  }
  const pid_t group = leader_.pid();
  const bool by_itself =
      leader_ends_within(let_it_exit ? grace_ : milliseconds(0));
  if (!by_itself) {
    ::kill(-group, SIGTERM);
    (void)leader_ends_within(grace_);
  }
  // The leader is unreaped still: no other group can have its number.
  ::kill(-group, SIGKILL);
  const result<int> status = leader_.wait();
  remove_directory(std::exchange(directory_, {}));
  return group_ending{status ? *status : 0, by_itself};
}

} // namespace base
