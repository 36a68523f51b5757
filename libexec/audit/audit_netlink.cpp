// Audit's requests over netlink, and the log group's socket.
#include "audit_netlink.h"

#include "clock.h"
#include "netlink_messages.h"

#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>

namespace audit {
namespace {

base::error error_of(int number, const char *call) {
  return base::error{number, call};
}

// A message's bytes: its header, then its body.
std::vector<std::byte> message(std::uint16_t type, std::uint16_t flags,
                               std::uint32_t sequence,
                               std::span<const std::byte> body) {
  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(body.size()));
  header.nlmsg_type = type;
  header.nlmsg_flags = flags;
  header.nlmsg_seq = sequence;
  std::vector<std::byte> bytes(NLMSG_SPACE(body.size()));
  std::memcpy(bytes.data(), &header, sizeof header);
  if (!body.empty()) {
    std::memcpy(bytes.data() + NLMSG_HDRLEN, body.data(), body.size());
  }
  return bytes;
}

// The length of the datagram waiting on the socket, without taking it, or
// nullopt when none is there.
base::result<std::optional<std::size_t>> waiting_length(int socket) {
  for (;;) {
    const ssize_t length =
        ::recv(socket, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (length >= 0) {
      return std::optional<std::size_t>(static_cast<std::size_t>(length));
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return std::optional<std::size_t>();
    }
    return base::last_error("recv");
  }
}

} // namespace

base::result<control_socket> control_socket::open() {
  base::file_descriptor socket(
      ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_AUDIT));
  if (!socket) {
    return base::last_error("socket");
  }
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  if (::bind(socket.get(), reinterpret_cast<const sockaddr *>(&address),
             sizeof address) != 0) {
    return base::last_error("bind");
  }
  return control_socket(std::move(socket));
}

base::result<std::vector<std::vector<std::byte>>>
control_socket::request(std::uint16_t type, std::span<const std::byte> body,
                        std::uint16_t answer) {
  const std::uint32_t sequence = ++sequence_;
  const std::vector<std::byte> sent =
      message(type, NLM_F_REQUEST | NLM_F_ACK, sequence, body);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(socket_.get(), sent.data(), sent.size(), 0,
               reinterpret_cast<const sockaddr *>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sent.size())) {
    return base::last_error("sendto");
  }
  std::vector<std::vector<std::byte>> answers;
  bool acknowledged = false;
  bool answered = answer == 0;
  const base::deadline bound = base::deadline::after(answer_bound);
  std::vector<std::byte> buffer;
  // Audit sends its answer from a thread of its own: the acknowledgement
  // may come before it or after it.
  while (!acknowledged || !answered) {
    pollfd waiting{socket_.get(), POLLIN, 0};
    const int ready = ::poll(&waiting, 1, base::poll_timeout(bound));
    if (ready < 0 && errno != EINTR) {
      return base::last_error("poll");
    }
    if (ready == 0 && bound.passed()) {
      return error_of(ETIMEDOUT, "recv");
    }
    base::result<std::optional<std::size_t>> length =
        waiting_length(socket_.get());
    if (!length) {
      return length.failure();
    }
    if (!*length) {
      continue;
    }
    buffer.resize(**length);
    const ssize_t got = ::recv(socket_.get(), buffer.data(), buffer.size(), 0);
    if (got < 0) {
      return base::last_error("recv");
    }
    int refused = 0;
    const std::string reason = base::each_netlink_message(
        std::span<const std::byte>(buffer.data(),
                                   static_cast<std::size_t>(got)),
        [&](const nlmsghdr &header, std::span<const std::byte> payload) {
          if (header.nlmsg_seq != sequence || refused != 0) {
            return;
          }
          if (header.nlmsg_type == NLMSG_ERROR) {
            // The error's number, then the request it answers.
            int number = EPROTO;
            if (payload.size() >= sizeof number) {
              std::memcpy(&number, payload.data(), sizeof number);
              number = -number;
            }
            refused = number;
            acknowledged = number == 0;
          } else if (header.nlmsg_type == NLMSG_DONE) {
            answered = true;
          } else if (header.nlmsg_type == answer) {
            answers.emplace_back(payload.begin(), payload.end());
            // A listing goes on until its end; any other answer is one.
            answered = answered || (header.nlmsg_flags & NLM_F_MULTI) == 0;
          }
        });
    if (!reason.empty()) {
      return error_of(EPROTO, "recv");
    }
    if (refused != 0) {
      return error_of(refused, "netlink");
    }
  }
  return answers;
}

base::result<audit_status> control_socket::status() {
  base::result<std::vector<std::vector<std::byte>>> answers =
      request(AUDIT_GET, {}, AUDIT_GET);
  if (!answers) {
    return answers.failure();
  }
  audit_status status{};
  if (answers->size() != 1) {
    return error_of(EPROTO, "AUDIT_GET");
  }
  // An older kernel's status is shorter: what it lacks stays 0.
  const std::vector<std::byte> &answer = answers->front();
  std::memcpy(&status, answer.data(), std::min(answer.size(), sizeof status));
  return status;
}

base::result<void> control_socket::set_enabled(std::uint32_t enabled) {
  audit_status status{};
  status.mask = AUDIT_STATUS_ENABLED;
  status.enabled = enabled;
  base::result<std::vector<std::vector<std::byte>>> answers =
      request(AUDIT_SET, std::as_bytes(std::span(&status, 1)), 0);
  if (!answers) {
    return answers.failure();
  }
  return {};
}

base::result<std::vector<std::vector<std::byte>>> control_socket::rules() {
  return request(AUDIT_LIST_RULES, {}, AUDIT_LIST_RULES);
}

base::result<void> control_socket::add_rule(std::span<const std::byte> rule) {
  base::result<std::vector<std::vector<std::byte>>> answers =
      request(AUDIT_ADD_RULE, rule, 0);
  if (!answers) {
    return answers.failure();
  }
  return {};
}

base::result<void>
control_socket::delete_rule(std::span<const std::byte> rule) {
  base::result<std::vector<std::vector<std::byte>>> answers =
      request(AUDIT_DEL_RULE, rule, 0);
  if (!answers) {
    return answers.failure();
  }
  return {};
}

base::result<base::file_descriptor> listen_to_log() {
  base::file_descriptor socket(::socket(
      AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_AUDIT));
  if (!socket) {
    return base::last_error("socket");
  }
  // Every exec on the machine comes in, ten records each, between two reads.
  constexpr int receive_bytes = 16 << 20;
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUFFORCE, &receive_bytes,
                   sizeof receive_bytes) != 0) {
    (void)::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &receive_bytes,
                       sizeof receive_bytes);
  }
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = 1U << (AUDIT_NLGRP_READLOG - 1);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr *>(&address),
             sizeof address) != 0) {
    return base::last_error("bind");
  }
  return socket;
}

base::result<std::optional<std::size_t>>
receive_datagram(const base::file_descriptor &socket,
                 std::vector<std::byte> &buffer) {
  base::result<std::optional<std::size_t>> length =
      waiting_length(socket.get());
  if (!length || !*length) {
    return length;
  }
  // The buffer grows to the datagram: a record is never cut.
  if (buffer.size() < **length) {
    buffer.resize(**length);
  }
  for (;;) {
    const ssize_t got =
        ::recv(socket.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got >= 0) {
      return std::optional<std::size_t>(static_cast<std::size_t>(got));
    }
    if (errno != EINTR) {
      return base::last_error("recv");
    }
  }
}

} // namespace audit
