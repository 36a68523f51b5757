// The audit observer's life: audit's state read, its rules added, the log
// group read until a signal or a failure, audit's state restored.
#include "observer.h"

#include "audit_records.h"
#include "audit_rules.h"
#include "clock.h"
#include "io.h"
#include "signals.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <linux/audit.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <utility>

namespace audit {

audit_changes::~audit_changes() {
  if (changed()) {
    (void)restore();
  }
}

base::result<void> audit_changes::add_rule(std::vector<std::byte> rule) {
  if (base::result<void> added = control_.add_rule(rule); !added) {
    return added;
  }
  rules_.push_back(std::move(rule));
  return {};
}

base::result<void> audit_changes::enable() {
  if (base::result<void> enabled = control_.set_enabled(1); !enabled) {
    return enabled;
  }
  enabled_now_ = 1;
  return {};
}

base::result<void> audit_changes::restore() {
  base::result<void> first;
  if (enabled_now_ != enabled_before_) {
    first = control_.set_enabled(enabled_before_);
    if (first) {
      enabled_now_ = enabled_before_;
    }
  }
  // The last rule first; a rule that cannot go stays owned.
  std::vector<std::vector<std::byte>> kept;
  while (!rules_.empty()) {
    base::result<void> deleted = control_.delete_rule(rules_.back());
    if (!deleted) {
      if (first) {
        first = deleted;
      }
      kept.push_back(std::move(rules_.back()));
    }
    rules_.pop_back();
  }
  rules_ = std::move(kept);
  return first;
}

namespace {

// Held while the observer runs, gone with it whatever way it ends: an
// abstract socket's name, which one process at a time can bind.
constexpr std::string_view lock_name = "exec-tid-check-audit-observer";
// How often audit's lost counter is looked at.
constexpr base::milliseconds lost_poll{250};
// How many datagrams are read before the signals and the counter are
// looked at again, and how long the records sent by a signal are read.
constexpr std::size_t datagrams_a_batch = 1024;
constexpr base::milliseconds drain_bound{1000};

void say(std::string_view text) {
  (void)base::write_all(2, "audit observer: " + std::string(text) + "\n");
}

base::result<base::file_descriptor> hold_lock() {
  base::file_descriptor socket(
      ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) {
    return base::last_error("socket");
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path[0] stays NUL: the name is abstract.
  lock_name.copy(&address.sun_path[1], lock_name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                                             1 + lock_name.size());
  if (::bind(socket.get(), reinterpret_cast<const sockaddr *>(&address),
             length) != 0) {
    return base::last_error("bind");
  }
  return socket;
}

base::result<void> put_line(std::string line) {
  line += '\n';
  return base::write_all(1, line);
}

std::string lost_line(std::string_view raw) {
  nlohmann::ordered_json line;
  line["event"] = "lost";
  line["raw"] = raw;
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Why audit cannot be used here, from the error of the step named.
std::string refusal(std::string_view step, const base::error &failure) {
  std::string reason = std::string(step) + ": " + failure.describe();
  if (failure.number == EPROTONOSUPPORT) {
    reason += " (this kernel has no audit)";
  } else if (failure.number == ECONNREFUSED) {
    reason += " (audit answers only in the first user namespace)";
  } else if (failure.number == EPERM) {
    reason += " (audit needs CAP_AUDIT_CONTROL and CAP_AUDIT_READ, in the "
              "first PID namespace)";
  }
  return reason;
}

bool is_refusal(const base::error &failure) {
  return failure.number == EPROTONOSUPPORT || failure.number == ECONNREFUSED ||
         failure.number == EPERM;
}

// The observer once audit has its rules: reads the log group until a
// signal (true) or a failure (false).
class reader {
public:
  reader(control_socket &control, base::file_descriptor &log,
         base::file_descriptor &signals, std::uint32_t lost)
      : control_(control), log_(log), signals_(signals), lost_(lost),
        assembler_(machine_exec_calls()) {}

  bool run() {
    base::deadline next_poll = base::deadline::after(lost_poll);
    for (;;) {
      std::array<pollfd, 2> waiting{pollfd{log_.get(), POLLIN, 0},
                                    pollfd{signals_.get(), POLLIN, 0}};
      const int ready =
          ::poll(waiting.data(), waiting.size(), base::poll_timeout(next_poll));
      if (ready < 0 && errno != EINTR) {
        say("poll: " + base::last_error("poll").describe());
        return false;
      }
      if (std::optional<int> signal = base::next_signal(signals_)) {
        // What the kernel has sent already is read, then the end.
        say(std::string("stopping on signal ") + ::sigabbrev_np(*signal));
        return drain() && look_at_lost();
      }
      if (read_log() == reading::failed) {
        return false;
      }
      if (next_poll.passed()) {
        if (!look_at_lost()) {
          return false;
        }
        next_poll = base::deadline::after(lost_poll);
      }
    }
  }

private:
  enum class reading { drained, more, failed };

  // The datagrams waiting, at most a batch of them, so that a signal and
  // the lost counter are looked at however busy the machine is.
  reading read_log() {
    for (std::size_t count = 0; count < datagrams_a_batch; ++count) {
      base::result<std::optional<std::size_t>> got =
          receive_datagram(log_, buffer_);
      if (!got) {
        if (got.failure().number == ENOBUFS) {
          if (!put(lost_line("the read-only log group's socket overran "
                             "(ENOBUFS): the kernel dropped records for it"))) {
            return reading::failed;
          }
          continue;
        }
        say(got.failure().describe());
        return reading::failed;
      }
      if (!*got) {
        return reading::drained;
      }
      records_.clear();
      const std::string reason = decode_datagram(
          std::span<const std::byte>(buffer_.data(), **got), records_);
      if (!reason.empty()) {
        say("a datagram of the log group passed over: " + reason);
      }
      for (const record &each : records_) {
        for (const exec_report &report : assembler_.take(each)) {
          if (!put(exec_line(report))) {
            return reading::failed;
          }
        }
      }
      if (assembler_.given_up() > given_up_) {
        const std::uint64_t more = assembler_.given_up() - given_up_;
        given_up_ = assembler_.given_up();
        if (!put(lost_line(std::to_string(more) +
                           " exec events whose end (EOE) never came, given up "
                           "(too many waited at once)"))) {
          return reading::failed;
        }
      }
    }
    return reading::more;
  }

  // What the kernel has sent by now, read within a bound: on a machine
  // that execs without pause, the socket is never empty.
  bool drain() {
    const base::deadline bound = base::deadline::after(drain_bound);
    for (;;) {
      const reading read = read_log();
      if (read != reading::more || bound.passed()) {
        return read != reading::failed;
      }
    }
  }

  // Audit's lost counter: a rise is a loss of records.
  bool look_at_lost() {
    base::result<audit_status> status = control_.status();
    if (!status) {
      say("AUDIT_GET: " + status.failure().describe());
      return false;
    }
    if (status->lost != lost_) {
      const std::string raw = "audit's lost counter went from " +
                              std::to_string(lost_) + " to " +
                              std::to_string(status->lost);
      lost_ = status->lost;
      return put(lost_line(raw));
    }
    return true;
  }

  bool put(std::string line) {
    if (base::result<void> written = put_line(std::move(line)); !written) {
      say("standard output: " + written.failure().describe());
      return false;
    }
    return true;
  }

  control_socket &control_;
  base::file_descriptor &log_;
  base::file_descriptor &signals_;
  std::uint32_t lost_;
  event_assembler assembler_;
  std::uint64_t given_up_ = 0;
  std::vector<std::byte> buffer_ = std::vector<std::byte>(std::size_t{1} << 16);
  std::vector<record> records_;
};

// Removes the observer's own rules that a killed observer left; returns
// whether one of them says audit was off before it.
base::result<bool> remove_stale_rules(control_socket &control) {
  base::result<std::vector<std::vector<std::byte>>> listed = control.rules();
  if (!listed) {
    return listed.failure();
  }
  bool audit_was_off = false;
  std::size_t removed = 0;
  for (const std::vector<std::byte> &bytes : *listed) {
    const std::optional<listed_rule> rule = read_rule(bytes);
    if (!rule || !rule->key || !is_observer_key(*rule->key)) {
      continue;
    }
    if (base::result<void> deleted = control.delete_rule(rule->bytes);
        !deleted) {
      return deleted.failure();
    }
    ++removed;
    audit_was_off = audit_was_off || *rule->key == observer_key_audit_was_off;
  }
  if (removed > 0) {
    say("removed " + std::to_string(removed) + " rule(s) of key " +
        std::string(observer_key) + " that a killed observer left" +
        (audit_was_off ? "; audit was off before it, and is turned off "
                         "again at the end"
                       : ""));
  }
  return audit_was_off;
}

} // namespace

int observe() {
  // A reader that has gone is an error to write to, not a signal that
  // would end the observer before it restores audit.
  (void)std::signal(SIGPIPE, SIG_IGN);
  base::result<base::file_descriptor> signals =
      base::take_signals({SIGINT, SIGTERM, SIGHUP});
  if (!signals) {
    say(signals.failure().describe());
    return status_error;
  }
  base::result<base::file_descriptor> lock = hold_lock();
  if (!lock) {
    say("another audit observer runs on this machine (" +
        lock.failure().describe() + "): one at a time");
    return status_unavailable;
  }
  base::result<control_socket> control = control_socket::open();
  if (!control) {
    say(refusal("audit's netlink socket", control.failure()));
    return is_refusal(control.failure()) ? status_unavailable : status_error;
  }
  base::result<audit_status> before = control->status();
  if (!before) {
    say(refusal("AUDIT_GET", before.failure()));
    return is_refusal(before.failure()) ? status_unavailable : status_error;
  }
  if (before->pid != 0) {
    say("audit has a daemon (pid " + std::to_string(before->pid) +
        "): this observer never runs beside another audit user");
    return status_unavailable;
  }
  if (before->enabled > 1) {
    say("audit's configuration is locked (enabled " +
        std::to_string(before->enabled) + "): no rule can be added");
    return status_unavailable;
  }
  // With this failure mode a record lost, audit on, panics the kernel.
  if (before->enabled == 0 && before->failure == AUDIT_FAIL_PANIC) {
    say("audit is off and its failure mode is panic (failure 2): the "
        "observer does not turn it on");
    return status_unavailable;
  }
  base::result<base::file_descriptor> log = listen_to_log();
  if (!log) {
    say(refusal("joining audit's read-only log group", log.failure()));
    return is_refusal(log.failure()) ? status_unavailable : status_error;
  }
  base::result<bool> stale_audit_was_off = remove_stale_rules(*control);
  if (!stale_audit_was_off) {
    say("audit's rules: " + stale_audit_was_off.failure().describe());
    return status_error;
  }
  const std::uint32_t enabled_before =
      *stale_audit_was_off ? 0 : before->enabled;
  audit_changes changes(*control, enabled_before, before->enabled);
  const std::string_view key =
      enabled_before == 0 ? observer_key_audit_was_off : observer_key;
  std::string added;
  for (const architecture_calls &calls : machine_architectures()) {
    base::result<void> rule = changes.add_rule(exec_rule(calls, key));
    if (rule) {
      added += (added.empty() ? "" : ", ") + std::string(calls.name);
    } else if (!added.empty() && rule.failure().number == EINVAL) {
      // The 32-bit calls, where the kernel runs no 32-bit programs.
      say("the kernel refused the " + std::string(calls.name) + " rule (" +
          rule.failure().describe() + "): without it");
    } else {
      say("AUDIT_ADD_RULE " + std::string(calls.name) + ": " +
          rule.failure().describe());
      (void)changes.restore();
      return status_error;
    }
  }
  if (before->enabled == 0) {
    if (base::result<void> on = changes.enable(); !on) {
      say("AUDIT_SET enabled=1: " + on.failure().describe());
      (void)changes.restore();
      return status_error;
    }
  }
  say("execve and execveat of " + added + " under key " + std::string(key) +
      (enabled_before == 0 ? "; audit on until the end" : ""));
  reader observer(*control, *log, *signals, before->lost);
  bool stopped = put_line(R"({"event":"ready","source":"tracepoint"})").ok();
  if (!stopped) {
    say("standard output: the ready line could not be written");
  } else {
    stopped = observer.run();
  }
  if (base::result<void> restored = changes.restore(); !restored) {
    say("audit could not be restored: " + restored.failure().describe());
    return status_error;
  }
  say(std::string("rules deleted") +
      (changes.enabled_before() == 0 ? ", audit off again" : ""));
  return stopped ? status_stopped : status_error;
}

} // namespace audit
