// The messages of a netlink datagram, each checked against what is left of
// the datagram before it is read.
#pragma once

#include <cstddef>
#include <functional>
#include <linux/netlink.h>
#include <span>
#include <string>

namespace base {

// Hands each message of the datagram to `take`, its header and its body,
// in order. Returns the reason for bytes that are no netlink messages (a
// length past the datagram's end, a header cut short), empty when all
// were; the messages before such bytes have been taken.
std::string each_netlink_message(
    std::span<const std::byte> datagram,
    const std::function<void(const nlmsghdr &, std::span<const std::byte>)>
        &take);

} // namespace base
