// The observer's rules, built and recognised.
#include "audit_rules.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <linux/audit.h>

namespace audit {
namespace {

// The system call numbers of each architecture's execve and execveat, as
// its kernel numbers them.
constexpr std::array machine_table {
#if defined(__x86_64__)
  architecture_calls{"b64", AUDIT_ARCH_X86_64, 59, 322},
      architecture_calls{"b32", AUDIT_ARCH_I386, 11, 358},
#elif defined(__aarch64__)
  architecture_calls{"b64", AUDIT_ARCH_AARCH64, 221, 281},
      architecture_calls{"b32", AUDIT_ARCH_ARM, 11, 387},
#elif defined(__i386__)
  architecture_calls{"b32", AUDIT_ARCH_I386, 11, 358},
#else
#error "the audit observer knows no exec calls of this architecture"
#endif
};

// The fields whose value is the length of a string in the rule's buffer
// (audit_krule_to_data in the kernel).
bool is_string_field(std::uint32_t field) {
  // Both ranges are inclusive and rely on the consecutive field numbers in linux/audit.h. A string
  // field missed here would leave read_rule's offset short, and a later key would be cut from the
  // wrong bytes.
  return (field >= AUDIT_SUBJ_USER && field <= AUDIT_SUBJ_CLR) ||
         (field >= AUDIT_OBJ_USER && field <= AUDIT_OBJ_LEV_HIGH) ||
         field == AUDIT_WATCH || field == AUDIT_DIR ||
         field == AUDIT_FILTERKEY || field == AUDIT_EXE;
}

} // namespace

std::span<const architecture_calls> machine_architectures() {
  return machine_table;
}

std::vector<exec_call> machine_exec_calls() {
  std::vector<exec_call> calls;
  for (const architecture_calls &each : machine_table) {
    calls.push_back(exec_call{each.arch, each.execve});
    calls.push_back(exec_call{each.arch, each.execveat});
  }
  return calls;
}

std::vector<std::byte> exec_rule(const architecture_calls &calls,
                                 std::string_view key) {
  audit_rule_data rule{};
  rule.flags = AUDIT_FILTER_EXIT;
  rule.action = AUDIT_ALWAYS;
  // The mask holds one bit per call number, 32 to a word: on x86_64, execve 59 sets bit 27 of word
  // 1 and execveat 322 sets bit 2 of word 10.
  for (const std::uint32_t number : {calls.execve, calls.execveat}) {
    rule.mask[number / 32] |= 1U << (number % 32);
  }
  rule.field_count = 2;
  rule.fields[0] = AUDIT_ARCH;
  // Call numbers mean nothing without their architecture: 11 is execve on i386 but munmap on
  // x86_64.
  rule.values[0] = calls.arch;
  rule.fieldflags[0] = AUDIT_EQUAL;
  rule.fields[1] = AUDIT_FILTERKEY;
  // A string field's value is its length; the text itself follows the struct, with no NUL.
  rule.values[1] = static_cast<std::uint32_t>(key.size());
  rule.fieldflags[1] = AUDIT_EQUAL;
  rule.buflen = static_cast<std::uint32_t>(key.size());
  std::vector<std::byte> bytes(sizeof rule + key.size());
  std::memcpy(bytes.data(), &rule, sizeof rule);
  std::memcpy(bytes.data() + sizeof rule, key.data(), key.size());
  return bytes;
}

std::optional<listed_rule> read_rule(std::span<const std::byte> bytes) {
  audit_rule_data rule{};
  if (bytes.size() < sizeof rule) {
    return std::nullopt;
  }
  // Copied out rather than cast, since the bytes need not be aligned for the struct.
  std::memcpy(&rule, bytes.data(), sizeof rule);
  const std::span<const std::byte> strings = bytes.subspan(sizeof rule);
  // Keeps the loop below inside the fields and values arrays, and every string inside the bytes
  // received.
  if (rule.field_count > AUDIT_MAX_FIELDS || rule.buflen > strings.size()) {
    return std::nullopt;
  }
  listed_rule read{std::vector<std::byte>(bytes.begin(), bytes.end()), {}};
  std::size_t used = 0;
  for (std::size_t index = 0; index < rule.field_count; ++index) {
    if (!is_string_field(rule.fields[index])) {
      continue;
    }
    const std::size_t length = rule.values[index];
    // `used` never passes buflen, so the subtraction cannot wrap: with buflen 30 and 10 used, a
    // length of 21 is refused.
    if (length > rule.buflen - used) {
      return std::nullopt;
    }
    if (rule.fields[index] == AUDIT_FILTERKEY && !read.key) {
      read.key = std::string(
          reinterpret_cast<const char *>(strings.data() + used), length);
    }
    // Strings lie end to end in field order, so one that is not the key must be stepped over too.
    used += length;
  }
  return read;
}

bool is_observer_key(std::string_view key) {
  // Whole keys are compared, not prefixes: remove_stale_rules deletes every rule whose key passes
  // here.
  return key == observer_key || key == observer_key_audit_was_off;
}

} // namespace audit
