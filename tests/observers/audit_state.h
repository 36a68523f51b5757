// Audit's state as the tests compare it before and after an observer.
#pragma once

#include "audit_netlink.h"
#include "audit_rules.h"

#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace exec_tid_check_test {

// What of audit the observer may change while it runs and must leave as
// it found it: its status but the counters, and every rule.
struct audit_state {
  audit_status status{};
  std::vector<std::vector<std::byte>> rules;

  std::string describe() const {
    std::ostringstream text;
    text << "enabled=" << status.enabled << " failure=" << status.failure
         << " pid=" << status.pid << " rate_limit=" << status.rate_limit
         << " backlog_limit=" << status.backlog_limit
         << " backlog_wait_time=" << status.backlog_wait_time
         << " features=" << status.feature_bitmap << "; rules:";
    for (const std::vector<std::byte> &rule : rules) {
      const std::optional<audit::listed_rule> read = audit::read_rule(rule);
      text << " [" << rule.size() << " bytes, key "
           << (read && read->key ? *read->key : "none") << "]";
    }
    return text.str();
  }
  bool operator==(const audit_state &other) const {
    return status.enabled == other.status.enabled &&
           status.failure == other.status.failure &&
           status.pid == other.status.pid &&
           status.rate_limit == other.status.rate_limit &&
           status.backlog_limit == other.status.backlog_limit &&
           status.backlog_wait_time == other.status.backlog_wait_time &&
           status.feature_bitmap == other.status.feature_bitmap &&
           rules == other.rules;
  }
};

inline base::result<audit_state> read_state() {
  base::result<audit::control_socket> control = audit::control_socket::open();
  if (!control) {
    return control.failure();
  }
  base::result<audit_status> status = control->status();
  if (!status) {
    return status.failure();
  }
  base::result<std::vector<std::vector<std::byte>>> rules = control->rules();
  if (!rules) {
    return rules.failure();
  }
  return audit_state{*status, *rules};
}

// Why these tests cannot use audit here, from its state as read: not
// root, audit unusable, or another audit user (a daemon); "" where they
// can.
inline std::string unusable_audit(const base::result<audit_state> &state) {
  if (geteuid() != 0) {
    return "audit's rules need root";
  }
  if (!state) {
    return "audit cannot be used here: " + state.failure().describe();
  }
  if (state->status.pid != 0) {
    return "audit has a daemon (pid " + std::to_string(state->status.pid) +
           "): these tests never run beside another audit user";
  }
  return "";
}

} // namespace exec_tid_check_test
