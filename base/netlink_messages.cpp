/*
 * Splits a datagram into its netlink messages and hands each header and body to a callback, in
 * order. A bad length or a cut header ends the walk with a description; messages before it have
 * already been handed on.
 */
#include "netlink_messages.h"

#include <algorithm>
#include <cstring>

namespace base {

std::string each_netlink_message(
    std::span<const std::byte> datagram,
    const std::function<void(const nlmsghdr &, std::span<const std::byte>)>
        &take) {
  constexpr std::size_t header_size = sizeof(nlmsghdr);
  // Each message is at least its header long: the loop ends.
  while (datagram.size() >= header_size) {
    nlmsghdr header{};
    // Copied out because a span of bytes promises no alignment for nlmsghdr.
    std::memcpy(&header, datagram.data(), header_size);
    if (header.nlmsg_len < header_size || header.nlmsg_len > datagram.size()) {
      return "a netlink message of " + std::to_string(header.nlmsg_len) +
             " bytes where " + std::to_string(datagram.size()) + " are left";
    }
    const std::span<const std::byte> body =
        datagram.subspan(header_size, header.nlmsg_len - header_size);
    // The last message may come without its padding: at length 18 with 18 bytes left, the aligned
    // 20 is held to 18.
    datagram = datagram.subspan(
        std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), datagram.size()));
    take(header, body);
  }
  return datagram.empty() ? std::string()
                          : "a netlink message cut in its header";
}

} // namespace base
