// The owner of a child that leads a process group of its own, and of the
// whole group: a program that starts helpers of its own (User-mode Linux
// does) is not ended by a signal to its PID alone. Dropped, the owner ends
// the group (SIGTERM, a grace, then SIGKILL to every member) and reaps the
// leader; a guard process does the same should the owner's process die
// first, whatever kills it.
#pragma once

#include "child_process.h"
#include "file_descriptor.h"
#include "result.h"
#include "spawn.h"

#include <chrono>
#include <optional>
#include <string>

namespace base {

// How the leader ended, and whether it did so before it was signalled.
struct group_ending {
  int wait_status = 0;
  bool by_itself = false;
};

class process_group {
public:
  process_group() = default;
  ~process_group() { end(false); }
  process_group(process_group &&other) noexcept;
  process_group &operator=(process_group &&other) noexcept;
  process_group(const process_group &) = delete;
  process_group &operator=(const process_group &) = delete;

  // Starts the request's program as the leader of a new process group, and
  // the guard beside it. The leader gets SIGTERM when its parent dies (the
  // request's die_with_parent is not used: SIGKILL would leave the rest of
  // the group behind). A directory named here is the group's own: it is
  // removed once the group has ended, by the owner or by the guard.
  static result<process_group> start(spawn_request request,
                                     std::chrono::milliseconds grace,
                                     std::string directory = {});

  [[nodiscard]] pid_t id() const { return leader_.pid(); }
  [[nodiscard]] bool running() const { return leader_.running(); }
  // Whether the leader has ended (left unreaped, so that its number still
  // names the group), without waiting.
  [[nodiscard]] bool leader_ended() const {
    return leader_ends_within(std::chrono::milliseconds(0));
  }

  // Ends the whole group and reaps the leader. With let_it_exit the leader
  // first gets the grace to exit by itself; then SIGTERM to the group, the
  // grace again, and SIGKILL to the group, the leader's PID held unreaped
  // until then so that no other group can have that number. Nothing once
  // ended.
  std::optional<group_ending> end(bool let_it_exit);
  // A caller that reaped the leader or the guard itself (waitpid(-1, ...))
  // records how it ended; false for any other PID. Once the leader is
  // reaped its number no longer holds the group: end() then kills only
  // what is left of the group, if anything is.
  bool note_reaped(pid_t pid, int wait_status);

private:
  // Whether the leader has ended within the time, left unreaped.
  bool leader_ends_within(std::chrono::milliseconds time) const;

  child_process leader_;
  child_process guard_;
  file_descriptor guard_pipe_; // its end closed: the guard ends the group
  std::chrono::milliseconds grace_{0};
  std::string directory_;
  bool leader_reaped_elsewhere_ = false;
};

} // namespace base
