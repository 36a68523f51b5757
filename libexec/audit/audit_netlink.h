// Audit's netlink socket: its status, its rules, and the read-only log
// group that every record is multicast to.
#pragma once

#include "file_descriptor.h"
#include "result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <linux/audit.h>
#include <optional>
#include <span>
#include <vector>

namespace audit {

// How long a request waits for the kernel's answer: audit answers at once,
// from a thread of its own; a wide margin.
inline constexpr std::chrono::milliseconds answer_bound{5000};

// A socket for audit's requests: AUDIT_GET, AUDIT_SET and the rules. Each
// request waits for the kernel's acknowledgement (and its answer), within
// answer_bound.
class control_socket {
public:
  // The socket, or the error of socket(2) (EPROTONOSUPPORT: a kernel
  // without audit).
  static base::result<control_socket> open();

  base::result<audit_status> status();
  // AUDIT_SET of `enabled` alone: 0 off, 1 on.
  base::result<void> set_enabled(std::uint32_t enabled);
  // Every rule of every filter list, each as audit_rule_data and its
  // strings.
  base::result<std::vector<std::vector<std::byte>>> rules();
  base::result<void> add_rule(std::span<const std::byte> rule);
  base::result<void> delete_rule(std::span<const std::byte> rule);

private:
  explicit control_socket(base::file_descriptor socket)
      : socket_(std::move(socket)) {}
  // Sends one request and reads what answers it until its acknowledgement
  // and, where `answer` is nonzero, until the answer of that type (or the
  // end of a listing) has come too; the answers' bodies are returned.
  base::result<std::vector<std::vector<std::byte>>>
  request(std::uint16_t type, std::span<const std::byte> body,
          std::uint16_t answer);

  base::file_descriptor socket_;
  std::uint32_t sequence_ = 0;
};

// A socket joined to the read-only log group (AUDIT_NLGRP_READLOG), which
// needs CAP_AUDIT_READ; non-blocking, its receive buffer as large as the
// kernel allows.
base::result<base::file_descriptor> listen_to_log();

// One datagram of the log socket into `buffer`, grown to hold it whole:
// its length, or nullopt when none is waiting. The error ENOBUFS says the
// socket overran and the kernel dropped records for it.
base::result<std::optional<std::size_t>>
receive_datagram(const base::file_descriptor &socket,
                 std::vector<std::byte> &buffer);

} // namespace audit
