// The audit observer: adds its rules for every exec, reads audit's records
// from the read-only log group, writes the observer's lines, and leaves
// audit as it found it.
#pragma once

#include "audit_netlink.h"
#include "result.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace audit {

// The observer's exit statuses.
constexpr int status_stopped = 0;     // stopped by a signal, audit restored
constexpr int status_error = 1;       // a failure; audit restored first
constexpr int status_usage = 2;       // arguments given: it takes none
constexpr int status_unavailable = 4; // no audit to use here: nothing changed

// What the observer changed in audit, owned: its rules and `enabled`.
// restore() turns `enabled` back to what it was before (where it is no
// longer that), then deletes the rules (so that a rule telling what
// `enabled` was outlives the change); dropped unrestored, the owner
// restores.
class audit_changes {
public:
  audit_changes(control_socket &control, std::uint32_t enabled_before,
                std::uint32_t enabled_now)
      : control_(control), enabled_before_(enabled_before),
        enabled_now_(enabled_now) {}
  ~audit_changes();
  audit_changes(const audit_changes &) = delete;
  audit_changes &operator=(const audit_changes &) = delete;
  audit_changes(audit_changes &&) = delete;
  audit_changes &operator=(audit_changes &&) = delete;

  base::result<void> add_rule(std::vector<std::byte> rule);
  // Audit on.
  base::result<void> enable();
  // Every step is tried; the first failure is returned.
  base::result<void> restore();

  std::uint32_t enabled_before() const { return enabled_before_; }

private:
  bool changed() const {
    return enabled_now_ != enabled_before_ || !rules_.empty();
  }

  control_socket &control_;
  std::uint32_t enabled_before_;
  std::uint32_t enabled_now_;
  std::vector<std::vector<std::byte>> rules_;
};

// The whole observer, as main runs it: its exit status. Its lines go to
// descriptor 1, its own messages to descriptor 2.
int observe();

} // namespace audit
