// The audit rules the observer adds, and the rules audit lists, as the
// kernel's struct audit_rule_data.
#pragma once

#include "audit_records.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace audit {

// The key of the observer's rules. A rule added where audit was off says
// so in its key: a later observer that finds it left behind (its observer
// was killed) learns that audit is to be turned off again.
inline constexpr std::string_view observer_key = "exec-tid-check-observer";
inline constexpr std::string_view observer_key_audit_was_off =
    "exec-tid-check-observer:audit-was-off";

// The execs of one architecture, with its name as auditctl writes it.
struct architecture_calls {
  std::string_view name; // "b64", "b32"
  std::uint32_t arch = 0;
  std::uint32_t execve = 0;
  std::uint32_t execveat = 0;
};

// The architectures this machine's programs run as: its own, then the
// 32-bit one its kernel may run beside it (none on some machines).
std::span<const architecture_calls> machine_architectures();

// Every exec call of those architectures, for the record reader.
std::vector<exec_call> machine_exec_calls();

// The rule: on the exit filter, always, execve and execveat of that
// architecture, with that key.
std::vector<std::byte> exec_rule(const architecture_calls &calls,
                                 std::string_view key);

// What the observer reads of a listed rule: its key, where it has one.
struct listed_rule {
  std::vector<std::byte> bytes; // as audit listed it: deleted with these
  std::optional<std::string> key;
};

// A rule's bytes as AUDIT_LIST_RULES gives them, or nullopt where they are
// no struct audit_rule_data with its strings inside it.
std::optional<listed_rule> read_rule(std::span<const std::byte> bytes);

// Whether the key is one of the observer's own.
bool is_observer_key(std::string_view key);

} // namespace audit
