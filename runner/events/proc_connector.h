// The proc connector: the kernel's netlink messages of every fork, exec and
// exit, for a listener with CAP_NET_ADMIN.
#pragma once

#include "file_descriptor.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace runner {

// One message of the proc connector: a fork, an exec or an exit.
enum class connector_kind { fork, exec, exit };
struct connector_event {
  connector_kind kind = connector_kind::fork;
  std::uint64_t time_ns = 0; // CLOCK_MONOTONIC, as the tracepoints'
  std::uint32_t cpu = 0;
  // The thread group it is sorted by: the child's for a fork, the
  // process's otherwise.
  pid_t group = 0;
  pid_t parent_tgid = 0; // a fork's parent process
  pid_t pid = 0;         // the thread: the child of a fork, the process's
  pid_t tgid = 0;        // its thread group
  int exit_code = 0;
};

std::string_view connector_name(connector_kind kind);

// The connector messages in a netlink datagram, in order; other messages
// are passed over. Returns the reason for bytes that are no netlink
// messages.
std::string decode_connector(std::span<const std::byte> bytes,
                             std::vector<connector_event> &into);

std::string describe_connector(const connector_event &event);

// The proc connector's messages of every process, on one socket for the
// runner: only a listener with CAP_NET_ADMIN may have them. Empty when it
// cannot listen.
base::file_descriptor listen_to_connector();

} // namespace runner
