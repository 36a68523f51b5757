// The seccomp-notify context: each run installs, last before it execs the
// program, a filter that hands every execve and execveat to a supervisor,
// and passes the listener to the runner, which answers each notification
// with CONTINUE. The kernel names the thread that made the call: a run is
// ok only when the runner saw one notification from the run's PID (its own
// start) and one from another thread of the run (the exec worker).
#include "context.h"

#include "context_plain.h"
#include "file_descriptor.h"
#include "result.h"
#include "run_record.h"
#include "scenarios.h"
#include "settings.h"

#include "io.h"
#include "numbers.h"
#include "spawn.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <map>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace runner {
namespace {

// The system calls that exec, per system-call architecture the kernel
// reports: the runner's own, and those its programs may use (an x86-32 or
// x32 build under an x86-64 runner; x32 shares x86-64's architecture, with
// its own numbers). Other architectures' calls pass.
struct exec_call {
  std::uint32_t architecture;
  std::uint32_t number;
};
#if defined(__x86_64__)
constexpr std::uint32_t x32_bit = 0x40000000;
constexpr std::array exec_call_table{
    exec_call{AUDIT_ARCH_X86_64, 59},            // execve
    exec_call{AUDIT_ARCH_X86_64, 322},           // execveat
    exec_call{AUDIT_ARCH_X86_64, x32_bit | 520}, // x32 execve
    exec_call{AUDIT_ARCH_X86_64, x32_bit | 545}, // x32 execveat
    exec_call{AUDIT_ARCH_I386, 11},
    exec_call{AUDIT_ARCH_I386, 358},
};
#elif defined(__aarch64__)
constexpr std::array exec_call_table{
    exec_call{AUDIT_ARCH_AARCH64, __NR_execve},
    exec_call{AUDIT_ARCH_AARCH64, __NR_execveat},
    exec_call{AUDIT_ARCH_ARM, 11},
    exec_call{AUDIT_ARCH_ARM, 387},
};
#else
#if defined(__i386__)
constexpr std::uint32_t own_architecture = AUDIT_ARCH_I386;
#elif defined(__arm__)
constexpr std::uint32_t own_architecture = AUDIT_ARCH_ARM;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::uint32_t own_architecture = AUDIT_ARCH_RISCV64;
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr std::uint32_t own_architecture = AUDIT_ARCH_PPC64LE;
#elif defined(__mips__) && _MIPS_SIM == _ABI64 &&                              \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr std::uint32_t own_architecture = AUDIT_ARCH_MIPSEL64;
#elif defined(__s390x__)
constexpr std::uint32_t own_architecture = AUDIT_ARCH_S390X;
#else
#error "the seccomp-notify context knows no exec calls for this architecture"
#endif
constexpr std::array exec_call_table{
    exec_call{own_architecture, __NR_execve},
    exec_call{own_architecture, __NR_execveat},
};
#endif

constexpr sock_filter statement(std::uint16_t code, std::uint32_t value) {
  return sock_filter{code, 0, 0, value};
}
constexpr sock_filter jump_if_equal(std::uint32_t value, std::uint8_t if_true,
                                    std::uint8_t if_false) {
  return sock_filter{BPF_JMP | BPF_JEQ | BPF_K, if_true, if_false, value};
}

// Per architecture: is it this one? Then is it one of its exec calls?
// Notify; else allow.
std::vector<sock_filter> exec_filter() {
  std::vector<sock_filter> code{
      statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch))};
  std::vector<std::size_t> to_notify;
  for (auto row = exec_call_table.begin(); row != exec_call_table.end();) {
    const auto rows_end =
        std::find_if(row, exec_call_table.end(), [row](const exec_call &next) {
          return next.architecture != row->architecture;
        });
    // The architecture's instructions follow (its calls, a load and an
    // allow), or are jumped over with the architecture still loaded.
    const auto calls = static_cast<std::uint8_t>(rows_end - row);
    code.push_back(jump_if_equal(row->architecture, 0, calls + 2));
    code.push_back(
        statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    for (; row != rows_end; ++row) {
      to_notify.push_back(code.size());
      code.push_back(jump_if_equal(row->number, 0, 0));
    }
    code.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  }
  code.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  for (const std::size_t at : to_notify) {
    code[at].jt = static_cast<std::uint8_t>(code.size() - at - 1);
  }
  code.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
  return code;
}

// One byte with room beside it for one descriptor, as SCM_RIGHTS carries
// it: how the child hands its listener to the runner.
class descriptor_message {
public:
  descriptor_message() {
    header_.msg_iov = &data_;
    header_.msg_iovlen = 1;
    header_.msg_control = control_.data();
    header_.msg_controllen = control_.size();
  }
  descriptor_message(const descriptor_message &) = delete;
  descriptor_message &operator=(const descriptor_message &) = delete;
  descriptor_message(descriptor_message &&) = delete;
  descriptor_message &operator=(descriptor_message &&) = delete;
  ~descriptor_message() = default;

  msghdr &header() { return header_; }
  void carry(int fd) {
    cmsghdr *rights = CMSG_FIRSTHDR(&header_);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof fd);
    std::memcpy(CMSG_DATA(rights), &fd, sizeof fd);
  }
  // The descriptor received, or -1 when none came whole.
  int carried() const {
    const cmsghdr *rights = CMSG_FIRSTHDR(&header_);
    if (rights == nullptr || rights->cmsg_type != SCM_RIGHTS ||
        (header_.msg_flags & MSG_CTRUNC) != 0) {
      return -1;
    }
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(rights), sizeof fd);
    return fd;
  }

private:
  char byte_ = 'L';
  iovec data_{&byte_, 1};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control_{};
  msghdr header_{};
};

// In the child, last before its exec: async-signal-safe calls only.
base::set_up_failure install_filter(const sock_fprog &program, int channel) {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return {errno, "PR_SET_NO_NEW_PRIVS"};
  }
  const long listener = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                                  SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
  if (listener < 0) {
    return {errno, "seccomp"};
  }
  descriptor_message message;
  message.carry(static_cast<int>(listener));
  if (::sendmsg(channel, &message.header(), MSG_NOSIGNAL) != 1) {
    return {errno, "sendmsg"};
  }
  // It closes on the exec too; this child no longer needs it.
  ::close(static_cast<int>(listener));
  return {};
}

// The listener the child sent; an error when none came with the byte.
base::result<base::file_descriptor> receive_listener(int channel) {
  descriptor_message message;
  const ssize_t count = ::recvmsg(channel, &message.header(), MSG_CMSG_CLOEXEC);
  if (count < 0) {
    return base::last_error("recvmsg");
  }
  base::file_descriptor listener(message.carried());
  if (count == 0 || !listener) {
    // Cut off: the runner had no descriptor left for it.
    const bool cut = (message.header().msg_flags & MSG_CTRUNC) != 0;
    return base::error{cut ? EMFILE : EPROTO, "recvmsg"};
  }
  return listener;
}

// Whether a thread is one of the run's, while its call waits for us (so
// its ID cannot have been reused): tgkill with no signal finds the thread
// only in the thread group named (ESRCH otherwise), and sends nothing.
// The kernel looks it up in its table, where reading /proc would cost the
// waiting exec a walk of new /proc entries, an open, a read and a close.
bool is_thread_of(pid_t tid, pid_t pid) {
  return ::syscall(SYS_tgkill, pid, tid, 0) == 0 || errno == EPERM;
}

// The thread group of a thread, from /proc, while its call waits for us.
pid_t thread_group_of(pid_t tid) {
  const base::result<base::file_descriptor> status =
      base::open_file("/proc/" + std::to_string(tid) + "/status", O_RDONLY);
  if (!status) {
    return 0;
  }
  const base::result<std::string> text = base::read_to_end(status->get());
  if (!text) {
    return 0;
  }
  constexpr std::string_view key = "\nTgid:\t";
  const std::size_t at = text->find(key);
  if (at == std::string::npos) {
    return 0;
  }
  const std::size_t start = at + key.size();
  const std::size_t end = text->find('\n', start);
  return base::parse_number<pid_t>(
             std::string_view(*text).substr(start, end - start))
      .value_or(0);
}

// What the supervisor saw of one run.
struct supervision {
  base::file_descriptor channel;     // the listener comes through it
  base::file_descriptor listener;    // then the notifications
  std::vector<pid_t> threads;        // the thread of each notification
  std::vector<pid_t> groups;         // its thread group
  std::string failure;               // the supervisor's own, if it failed
  std::optional<base::error> fault;  // a want of the runner's resources
  std::size_t most_worker_execs = 1; // two racing workers: either may be seen
};

// What the kernel promises, or what differs from it.
std::string check_notifications(const supervision &seen, pid_t pid) {
  if (!seen.failure.empty()) {
    return "the supervisor failed: " + seen.failure;
  }
  const std::size_t most = 1 + seen.most_worker_execs;
  if (seen.threads.size() < 2 || seen.threads.size() > most) {
    return std::to_string(seen.threads.size()) + " exec notifications, not " +
           (most == 2 ? std::string("2") : "2 to " + std::to_string(most));
  }
  if (seen.threads[0] != pid) {
    return "the first notification came from " +
           std::to_string(seen.threads[0]) + ", not from the run's PID";
  }
  // Of two racing calls, the loser's may end before its group is looked
  // up (0); the winner's is found in the run.
  const bool racing = seen.threads.size() > 2;
  bool of_the_run = false;
  for (std::size_t index = 1; index < seen.threads.size(); ++index) {
    if (seen.threads[index] == pid) {
      return "the exec came from the main thread: its notification names "
             "the PID";
    }
    of_the_run = of_the_run || seen.groups[index] == pid;
    if (seen.groups[index] != pid && (!racing || seen.groups[index] != 0)) {
      return "the exec's notification came from a thread of " +
             std::to_string(seen.groups[index]) + ", not of the run";
    }
    if (std::find(seen.threads.begin() + 1,
                  seen.threads.begin() + static_cast<std::ptrdiff_t>(index),
                  seen.threads[index]) !=
        seen.threads.begin() + static_cast<std::ptrdiff_t>(index)) {
      return "two exec notifications came from thread " +
             std::to_string(seen.threads[index]);
    }
  }
  if (!of_the_run) {
    return "no exec notification came from a thread still of the run";
  }
  return {};
}

// gVisor names itself by the fixed version it reports as its kernel's.
constexpr std::string_view gvisor_release = "4.4.0";
constexpr std::string_view gvisor_version =
    "#1 SMP Sun Jan 10 15:06:54 PST 2016";

bool is_gvisor() {
  utsname names{};
  return ::uname(&names) == 0 && names.release == gvisor_release &&
         names.version == gvisor_version;
}

class seccomp_context final : public context {
public:
  seccomp_context() : code_(exec_filter()) {
    program_.len = static_cast<unsigned short>(code_.size());
    program_.filter = code_.data();
    seccomp_notif_sizes sizes{};
    if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) == 0) {
      // A newer kernel's structures may be larger than this header's.
      notification_.resize(1 + sizes.seccomp_notif / sizeof(seccomp_notif));
      response_.resize(1 +
                       sizes.seccomp_notif_resp / sizeof(seccomp_notif_resp));
    }
  }

  base::result<started_run> start(const run_request &request) override {
    std::array<int, 2> ends{};
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends.data()) !=
        0) {
      return base::last_error("socketpair");
    }
    base::file_descriptor ours(ends[0]);
    const base::file_descriptor theirs(ends[1]);
    base::spawn_request spawn;
    const int channel = theirs.get();
    const sock_fprog *program = &program_;
    spawn.before_exec = [program, channel] {
      return install_filter(*program, channel);
    };
    base::result<started_run> started = start_spawned(request, spawn);
    if (started) {
      supervision &seen = runs_[started->process.pid()];
      seen.channel = std::move(ours);
      seen.most_worker_execs = most_worker_execs(request.scenario);
    }
    return started;
  }

  // EINVAL from a filter with a listener: no user notification here, which
  // the error alone does not say.
  base::error explained(base::error failure) override {
    if (failure.call != "seccomp" || failure.number != EINVAL) {
      return failure;
    }
    const std::string words =
        is_gvisor()
            ? "this is gVisor (uname -v: " + std::string(gvisor_version) +
                  "), whose seccomp has no user notification"
            : std::string("this kernel's seccomp has no user notification "
                          "(Linux has it from 5.0)");
    return base::error{EINVAL, words + ": seccomp"};
  }

  void watch(std::vector<pollfd> &fds) override {
    watched_.clear();
    for (auto &[pid, seen] : runs_) {
      for (base::file_descriptor *fd : {&seen.channel, &seen.listener}) {
        if (*fd) {
          fds.push_back({fd->get(), POLLIN, 0});
          watched_.push_back({pid, fd == &seen.listener});
        }
      }
    }
  }

  void read_ready(std::span<const pollfd> ready) override {
    for (std::size_t index = 0; index < ready.size(); ++index) {
      const auto found = runs_.find(watched_[index].pid);
      if (ready[index].revents == 0 || found == runs_.end()) {
        continue;
      }
      supervision &seen = found->second;
      if (!watched_[index].listener) {
        take_listener(seen, found->first);
      } else if ((ready[index].revents & POLLIN) != 0) {
        answer(seen, found->first);
      } else {
        // Every task under the filter has gone.
        seen.listener.reset();
      }
    }
  }

  void finish(run_record &run) override {
    const auto found = runs_.find(run.pid);
    if (found == runs_.end()) {
      return;
    }
    // Dropping the listener answers whatever is still pending (ENOSYS).
    const supervision seen = std::move(found->second);
    runs_.erase(found);
    run.seen = {{"notified_threads", seen.threads},
                {"thread_groups", seen.groups}};
    if (seen.fault) {
      run.runner_fault = seen.fault;
    } else if (run.exec_error == 0) {
      run.problem = check_notifications(seen, run.pid);
    }
  }

private:
  struct watched_entry {
    pid_t pid;
    bool listener;
  };

  void take_listener(supervision &seen, pid_t pid) {
    base::result<base::file_descriptor> listener =
        receive_listener(seen.channel.get());
    seen.channel.reset();
    if (!listener) {
      // The child is waiting in its exec for an answer that cannot come.
      if (is_resource_error(listener.failure().number)) {
        seen.fault = listener.failure();
      }
      fail(seen, pid, listener.failure().describe());
      return;
    }
    seen.listener = std::move(*listener);
  }

  // Every notification is answered, or its run killed.
  void answer(supervision &seen, pid_t pid) {
    std::fill(notification_.begin(), notification_.end(), seccomp_notif{});
    if (::ioctl(seen.listener.get(), SECCOMP_IOCTL_NOTIF_RECV,
                notification_.data()) != 0) {
      // ENOENT: the caller was killed before the notification was read.
      if (errno != ENOENT) {
        fail(seen, pid,
             std::string("SECCOMP_IOCTL_NOTIF_RECV: ") + std::strerror(errno));
      }
      return;
    }
    const seccomp_notif &call = notification_.front();
    const auto tid = static_cast<pid_t>(call.pid);
    seen.threads.push_back(tid);
    // Another group is named from the thread's status, for the report.
    seen.groups.push_back(
        tid == pid || is_thread_of(tid, pid) ? pid : thread_group_of(tid));
    std::fill(response_.begin(), response_.end(), seccomp_notif_resp{});
    seccomp_notif_resp &reply = response_.front();
    reply.id = call.id;
    reply.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    if (::ioctl(seen.listener.get(), SECCOMP_IOCTL_NOTIF_SEND, &reply) != 0 &&
        errno != ENOENT) {
      fail(seen, pid,
           std::string("SECCOMP_IOCTL_NOTIF_SEND: ") + std::strerror(errno));
    }
  }

  // A run whose supervisor failed must not wait for an answer: killed.
  static void fail(supervision &seen, pid_t pid, std::string why) {
    if (seen.failure.empty()) {
      seen.failure = std::move(why);
    }
    ::kill(pid, SIGKILL);
  }

  std::vector<sock_filter> code_;
  sock_fprog program_{};
  std::vector<seccomp_notif> notification_{1};
  std::vector<seccomp_notif_resp> response_{1};
  std::map<pid_t, supervision> runs_; // by the run's PID
  std::vector<watched_entry> watched_;
};

} // namespace

std::unique_ptr<context> make_seccomp_notify(const settings & /*chosen*/,
                                             std::string_view /*name*/) {
  return std::make_unique<seccomp_context>();
}

} // namespace runner
