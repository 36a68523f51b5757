// Audit's records of an exec, as the kernel sends them to the read-only log
// group, turned into the observer's lines. Every byte here is the kernel's
// text, read as untrusted: each field is checked before it is used, and a
// record that is not what audit writes is passed over with its reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace audit {

// The record types read here (linux/audit.h).
inline constexpr std::uint16_t syscall_record = 1300; // AUDIT_SYSCALL
inline constexpr std::uint16_t execve_record = 1309;  // AUDIT_EXECVE
inline constexpr std::uint16_t end_of_event = 1320;   // AUDIT_EOE

// One record as audit gave it: the netlink message's type and its text.
struct record {
  std::uint16_t type = 0;
  std::string text;
};

// The records in a netlink datagram, in order, their trailing NULs
// dropped; other messages (an error, a done) are passed over. Returns the
// reason for bytes that are no netlink messages, empty when all were.
std::string decode_datagram(std::span<const std::byte> bytes,
                            std::vector<record> &into);

// "audit(SECONDS.MILLISECONDS:SERIAL): ", the head of every record: when
// (CLOCK_REALTIME, to the millisecond) and which event it belongs to.
struct record_stamp {
  std::uint64_t seconds = 0;
  std::uint32_t milliseconds = 0;
  std::uint64_t serial = 0;
};

// A record's text read: its stamp, then its NAME=VALUE fields in order,
// each value as written (quoted, hexadecimal or bare).
struct record_fields {
  record_stamp stamp;
  std::vector<std::pair<std::string_view, std::string_view>> fields;
  // The value of the first field of that name.
  std::optional<std::string_view> value(std::string_view name) const;
};

// The stamp and fields of a record's text, or nullopt where the text does
// not start with a stamp or holds a word that is no NAME=VALUE.
std::optional<record_fields> read_record(std::string_view text);

// An untrusted string as audit writes it: "TEXT" in quotes where it holds
// no quote, blank, control or non-ASCII byte, else its bytes in
// hexadecimal. nullopt for anything else ((null) included).
std::optional<std::string> decode_string(std::string_view value);

// One system call that an exec is: the architecture (AUDIT_ARCH_*) and the
// call's number in it.
struct exec_call {
  std::uint32_t arch = 0;
  std::uint32_t number = 0;
};

// What a SYSCALL record says of an exec.
struct exec_syscall {
  bool success = false;
  long long exit = 0; // the call's return: 0, or the negative errno
  pid_t pid = 0;      // the process (thread group) in the first namespace
  pid_t ppid = 0;
};

// The SYSCALL record's fields where it is one of those calls; nullopt
// where it is another call, or a field it must have is missing or wrong.
std::optional<exec_syscall> read_exec_syscall(const record_fields &fields,
                                              std::span<const exec_call> calls);

// The arguments an event's EXECVE records give (one record, or several
// where audit split them): "argc=N" in the first, then a0... in order, an
// argument that spans records as aI_len=LENGTH and its pieces aI[0],
// aI[1]... (LENGTH counts the text of its pieces: hexadecimal digits, or
// the bytes between quotes). nullopt where they are not all there, in
// order and of the length said.
std::optional<std::vector<std::string>>
read_execve(std::span<const record_fields> records);

// An exec as the observer reports it.
struct exec_report {
  exec_syscall call;
  std::optional<std::vector<std::string>> argv;
  std::string raw; // the SYSCALL and EXECVE records, "type=N TEXT" a line
};

// The observer's JSON line (no newline) of an exec: "exec" where it
// succeeded, "exec_failed" with its error where not.
std::string exec_line(const exec_report &report);

// The events of the records as they come, an event's records gathered by
// its serial until its end (EOE). An event is reported when its end comes,
// where its SYSCALL record is an exec; at most `pending_limit` events wait
// for their end at once, the oldest given up (and counted) beyond that.
class event_assembler {
public:
  explicit event_assembler(std::vector<exec_call> calls,
                           std::size_t pending_limit = 4096)
      : calls_(std::move(calls)), pending_limit_(pending_limit) {}

  // Takes one record; returns the reports of the events it ended.
  std::vector<exec_report> take(const record &taken);
  // Events given up because too many waited for their end.
  std::uint64_t given_up() const { return given_up_; }
  // Records passed over because their text was no record of audit's.
  std::uint64_t unreadable() const { return unreadable_; }
  std::size_t pending() const { return pending_.size(); }

private:
  struct gathering {
    exec_syscall call;
    std::vector<record> records; // the SYSCALL and EXECVE records
  };
  std::optional<exec_report> finish(gathering &event) const;

  std::vector<exec_call> calls_;
  std::size_t pending_limit_;
  // By serial: audit numbers its events in the order they begin.
  std::map<std::uint64_t, gathering> pending_;
  std::uint64_t given_up_ = 0;
  std::uint64_t unreadable_ = 0;
};

} // namespace audit
