// The proc connector's socket and the messages it gives.
#include "events/proc_connector.h"

#include "file_descriptor.h"
#include "netlink_messages.h"

#include <algorithm>
#include <cstring>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace runner {

std::string_view connector_name(connector_kind kind) {
  switch (kind) {
  case connector_kind::fork:
    return "PROC_EVENT_FORK";
  case connector_kind::exec:
    return "PROC_EVENT_EXEC";
  case connector_kind::exit:
    return "PROC_EVENT_EXIT";
  }
  return "unknown";
}

namespace {

// The proc_event in a connector message's data, if it is one of the kinds
// read.
std::optional<connector_event>
decode_proc_event(std::span<const std::byte> data) {
  // what, cpu, timestamp_ns, then the event's own fields.
  constexpr std::size_t head_size = 16;
  if (data.size() < head_size) {
    return std::nullopt;
  }
  std::uint32_t what = 0;
  connector_event event;
  std::memcpy(&what, data.data(), 4);
  std::memcpy(&event.cpu, data.data() + 4, 4);
  std::memcpy(&event.time_ns, data.data() + 8, 8);
  const std::span<const std::byte> fields = data.subspan(head_size);
  // The numbers are the event's leading 32-bit fields: for a fork the parent's pid and tgid, then
  // the child's; for an exec or exit the process's pid and tgid, then an exit's code.
  std::array<std::int32_t, 4> numbers{};
  // Counts whole numbers only, four at the most, and each kind below asks for as many as it uses.
  // With 12 bytes of fields the count is 3: enough for an exit, too few for a fork, which is then
  // passed over.
  const std::size_t count = std::min(fields.size() / 4, numbers.size());
  std::memcpy(numbers.data(), fields.data(), count * 4);
  if (what == proc_event::PROC_EVENT_FORK && count == 4) {
    // A new thread's parent is its process's parent, not the thread that
    // made it: the fork is sorted by the child's thread group.
    event.kind = connector_kind::fork;
    event.parent_tgid = numbers[1];
    event.group = numbers[3];
    event.pid = numbers[2];
    event.tgid = numbers[3];
  } else if (what == proc_event::PROC_EVENT_EXEC && count >= 2) {
    event.kind = connector_kind::exec;
    event.group = numbers[1];
    event.pid = numbers[0];
    event.tgid = numbers[1];
  } else if (what == proc_event::PROC_EVENT_EXIT && count >= 3) {
    event.kind = connector_kind::exit;
    event.group = numbers[1];
    event.pid = numbers[0];
    event.tgid = numbers[1];
    event.exit_code = numbers[2];
  } else {
    // Other kinds of event end here, among them the kernel's answer to the listen request, and so
    // do messages cut short.
    return std::nullopt;
  }
  return event;
}

} // namespace

std::string decode_connector(std::span<const std::byte> bytes,
                             std::vector<connector_event> &into) {
  constexpr std::size_t message_head = sizeof(cn_msg);
  return base::each_netlink_message(
      bytes, [&into](const nlmsghdr &header, std::span<const std::byte> body) {
        // The connector sends its messages with the type NLMSG_DONE, so here it marks a payload
        // and not the end of a series.
        if (header.nlmsg_type != NLMSG_DONE || body.size() < message_head) {
          return;
        }
        cn_msg message{};
        std::memcpy(&message, body.data(), message_head);
        const std::span<const std::byte> data = body.subspan(message_head);
        // The length comes from the message, so it is checked against the bytes there before
        // first() takes that many.
        if (message.id.idx != CN_IDX_PROC || message.len > data.size()) {
          return;
        }
        if (std::optional<connector_event> event =
                decode_proc_event(data.first(message.len))) {
          into.push_back(*event);
        }
      });
}

std::string describe_connector(const connector_event &event) {
  std::string line(connector_name(event.kind));
  // A fork's pid and tgid are the child's, and the labels say so. Where the two differ, the fork
  // made a thread within an existing process.
  line += (event.kind == connector_kind::fork ? " child_pid=" : " pid=") +
          std::to_string(event.pid);
  line += (event.kind == connector_kind::fork ? " child_tgid=" : " tgid=") +
          std::to_string(event.tgid);
  if (event.kind == connector_kind::exit) {
    line += " exit_code=" + std::to_string(event.exit_code);
  }
  return line;
}

// The steps depend on their order: bind joins the multicast group, the buffer is enlarged, and
// only then is the kernel asked to start sending. Each step that fails gives an empty descriptor,
// except the buffer's size, without which listening still works.
base::file_descriptor listen_to_connector() {
  // Non-blocking, so that a reader can empty the socket until nothing is left without hanging on
  // the last read.
  base::file_descriptor socket(
      ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK,
               NETLINK_CONNECTOR));
  if (!socket) {
    return {};
  }
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  // This field is a mask of groups, not a number; the proc connector's index is 1, whose mask is 1
  // as well.
  address.nl_groups = CN_IDX_PROC;
  if (::bind(socket.get(), reinterpret_cast<const sockaddr *>(&address),
             sizeof address) != 0) {
    return {};
  }
  // The whole host's forks, execs and exits come in between two reads.
  constexpr int receive_bytes = 16 << 20;
  // SO_RCVBUFFORCE may go past the system's limit on receive buffers but needs CAP_NET_ADMIN.
  // SO_RCVBUF is the fallback and is cut to that limit, so the buffer may then be smaller than
  // asked.
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUFFORCE, &receive_bytes,
                   sizeof receive_bytes) != 0) {
    (void)::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &receive_bytes,
                       sizeof receive_bytes);
  }
  // A netlink header, a connector header, then the operation.
  const proc_cn_mcast_op operation = PROC_CN_MCAST_LISTEN;
  // The three parts lie end to end, 16, 20 and 4 bytes, so the request is 40 bytes, and nlmsg_len
  // covers them all, its own header included.
  std::array<std::byte, sizeof(nlmsghdr) + sizeof(cn_msg) + sizeof operation>
      request{};
  nlmsghdr header{};
  header.nlmsg_len = request.size();
  header.nlmsg_type = NLMSG_DONE;
  header.nlmsg_pid = static_cast<std::uint32_t>(::getpid());
  cn_msg message{};
  message.id.idx = CN_IDX_PROC;
  message.id.val = CN_VAL_PROC;
  message.len = sizeof operation;
  std::memcpy(request.data(), &header, sizeof header);
  std::memcpy(request.data() + sizeof header, &message, sizeof message);
  std::memcpy(request.data() + sizeof header + sizeof message, &operation,
              sizeof operation);
  // A send that took fewer bytes than the whole request counts as a failure too, since the kernel
  // would not have the full operation.
  if (::send(socket.get(), request.data(), request.size(), 0) !=
      static_cast<ssize_t>(request.size())) {
    return {};
  }
  return socket;
}

} // namespace runner
