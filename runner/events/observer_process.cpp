// An observer's process and its output: the group it leads, its two pipes,
// and its lines read as they come.
#include "events/observer_process.h"

#include "captured_text.h"
#include "events/observer_lines.h"

#include "argument_vector.h"
#include "clock.h"
#include "file_descriptor.h"
#include "io.h"
#include "process_group.h"
#include "result.h"
#include "spawn.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <span>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

namespace runner {
namespace {

constexpr std::string_view observed_variable = "EXEC_TID_CHECK_OBSERVED=";

// The runner's environment, and the program observed.
base::argument_vector environment_with(const std::string &observed) {
  base::argument_vector environment;
  for (char *const *entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with(observed_variable)) {
      environment.push_back(*entry);
    }
  }
  environment.push_back(std::string(observed_variable) + observed);
  return environment;
}

// The bytes of stdout before the ready line kept to be quoted.
constexpr std::size_t kept_before_ready = 4096;

// Polls every observer's outputs until until, or until done() holds after
// a read.
void poll_observers(std::span<observer_process> observers, base::deadline until,
                    const std::function<bool()> &done) {
  std::vector<pollfd> fds;
  std::vector<std::size_t> counts(observers.size());
  while (!done() && !until.passed()) {
    fds.clear();
    for (std::size_t at = 0; at < observers.size(); ++at) {
      const std::size_t before = fds.size();
      observers[at].watch(fds);
      counts[at] = fds.size() - before;
    }
    if (fds.empty()) {
      // Nothing left to read: what the observers did not say by now, they
      // cannot say any more.
      return;
    }
    // A leader may end with its pipes held open by what it started: looked
    // at again within a tenth of a second.
    constexpr int step_ms = 100;
    const int timeout = std::min(base::poll_timeout(until), step_ms);
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      return;
    }
    std::size_t from = 0;
    for (std::size_t at = 0; at < observers.size(); ++at) {
      observers[at].read_ready(std::span(fds).subspan(from, counts[at]));
      from += counts[at];
    }
  }
}

} // namespace

observer_process::observer_process(observer_command command,
                                   const std::string &observed)
    : command_(std::move(command)) {
  base::result<base::pipe_ends> out = base::make_capture_pipe();
  base::result<base::pipe_ends> err = base::make_capture_pipe();
  base::result<base::file_descriptor> null =
      base::open_file("/dev/null", O_RDONLY);
  if (!out || !err || !null) {
    failure_ = "no pipes for the observer";
    return;
  }
  base::argument_vector argv(command_.words);
  base::argument_vector environment = environment_with(observed);
  base::spawn_request spawn;
  spawn.path = argv.words().front().c_str();
  spawn.argv = argv.data();
  spawn.envp = environment.data();
  spawn.search_path = true;
  spawn.input = null->get();
  spawn.output = out->write.get();
  spawn.error = err->write.get();
  base::result<base::process_group> group =
      base::process_group::start(spawn, observer_stop_step);
  if (!group) {
    failure_ = "the observer could not start: " + group.failure().describe();
    return;
  }
  group_ = std::move(*group);
  out_ = std::move(out->read);
  err_ = std::move(err->read);
  state_ = observer_state::starting;
}

std::string observer_process::first_lines() const {
  std::string lines = runner::first_lines(err_text_.text());
  const std::string out = runner::first_lines(before_ready_);
  if (!out.empty()) {
    lines += (lines.empty() ? "" : " / ") + out;
  }
  return lines;
}

void observer_process::watch(std::vector<pollfd> &fds) const {
  for (const base::file_descriptor *fd : {&out_, &err_}) {
    if (*fd) {
      fds.push_back({fd->get(), POLLIN, 0});
    }
  }
}

void observer_process::read_ready(std::span<const pollfd> ready) {
  if (std::any_of(ready.begin(), ready.end(),
                  [](const pollfd &entry) { return entry.revents != 0; })) {
    read_outputs();
  }
}

void observer_process::read_outputs() {
  if (out_ && !base::read_available(out_.get(), [this](std::string_view bytes) {
        take(bytes);
      })) {
    out_.reset();
    cutter_.end([this](std::string_view line, bool) { take_line(line); });
  }
  if (err_ && !base::read_available(err_.get(), [this](std::string_view bytes) {
        err_text_.keep(bytes);
      })) {
    err_.reset();
  }
}

void observer_process::take(std::string_view bytes) {
  const std::size_t room = events_.size() < most_observer_events
                               ? most_observer_bytes - bytes_read_
                               : 0;
  if (bytes.size() > room) {
    left_out_ += bytes.size() - room;
    bytes = bytes.substr(0, room);
  }
  bytes_read_ += bytes.size();
  cutter_.take(bytes, [this](std::string_view line, bool) { take_line(line); });
}

void observer_process::take_line(std::string_view line) {
  // A blank line (bpftrace ends with some) says nothing, and is no fault.
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) {
    return;
  }
  const std::uint64_t now = base::monotonic_ns();
  parsed_observer_line parsed = parse_observer_line(line);
  if (state_ == observer_state::starting) {
    if (parsed.event && parsed.event->kind == observed_kind::ready) {
      state_ = observer_state::ready;
      source_ = parsed.event->source;
    } else if (before_ready_.size() < kept_before_ready) {
      before_ready_.append(line.substr(
          0, std::min(line.size(), kept_before_ready - before_ready_.size())));
      before_ready_ += '\n';
    }
    return;
  }
  if (state_ != observer_state::ready &&
      state_ != observer_state::ended_while_running) {
    return;
  }
  if (!parsed.event) {
    ++unreadable_count_;
    if (unreadable_.size() < quoted_unreadable_lines) {
      unreadable_.push_back(
          {std::string(line.substr(0, longest_quoted_line)), parsed.problem});
    }
    return;
  }
  // A second ready line says nothing of any run.
  if (parsed.event->kind != observed_kind::ready) {
    parsed.event->received_ns = now;
    events_.push_back(std::move(*parsed.event));
  }
}

bool observer_process::note_reaped(pid_t pid, int wait_status) {
  if (group_ && pid == group_->id() && group_->running()) {
    wait_status_ = wait_status;
  }
  return group_ && group_->note_reaped(pid, wait_status);
}

std::string observer_process::ending_words() const {
  if (!wait_status_) {
    return {};
  }
  const base::exit_state state =
      base::exit_state::from_wait_status(*wait_status_);
  return state.exited
             ? " (exit status " + std::to_string(state.status) + ")"
             : " (killed by signal " + std::to_string(state.signal) + ")";
}

bool observer_process::ended() const {
  return !out_ || !group_ || !group_->running() || group_->leader_ended();
}

void observer_process::note_end_of_runs() {
  if (state_ == observer_state::ready && ended()) {
    state_ = observer_state::ended_while_running;
  }
}

void observer_process::stop() {
  if (!group_) {
    return;
  }
  std::span<observer_process> self(this, 1);
  const auto outputs_ended = [this] { return !out_ && !err_; };
  // One whose output has ended is ending by itself: its leader gets the
  // step to be done with it. Any other gets SIGINT first.
  const bool ending = ended();
  if (!ending) {
    // Unreaped, the leader's number still names its group.
    (void)::kill(-group_->id(), SIGINT);
    poll_observers(self, base::deadline::after(observer_stop_step),
                   outputs_ended);
  }
  // SIGTERM and the step again where it is still there, then SIGKILL.
  const bool let_it_exit =
      ending || (group_->running() && group_->leader_ended());
  const std::optional<base::group_ending> ending_seen =
      group_->end(let_it_exit);
  if (ending_seen && ending_seen->by_itself && !wait_status_ && ending) {
    wait_status_ = ending_seen->wait_status;
  }
  poll_observers(self, base::deadline::after(observer_stop_step),
                 outputs_ended);
  out_.reset();
  err_.reset();
  cutter_.end([this](std::string_view line, bool) { take_line(line); });
  if (state_ == observer_state::ready) {
    state_ = observer_state::stopped;
  }
}

void wait_until_ready(std::span<observer_process> observers) {
  const auto waiting = [observers] {
    return std::any_of(
        observers.begin(), observers.end(), [](const observer_process &one) {
          return one.state() == observer_state::starting && !one.ended();
        });
  };
  poll_observers(observers, base::deadline::after(observer_ready_bound),
                 [&waiting] { return !waiting(); });
  for (observer_process &one : observers) {
    one.settle_start();
  }
}

} // namespace runner

namespace runner {

void observer_process::settle_start() {
  // An observer that wrote its ready line and ended at once has ended
  // before the wait looked: what its pipe holds is read first.
  read_outputs();
  if (state_ != observer_state::starting) {
    return;
  }
  state_ = ended() ? observer_state::ended_before_ready
                   : observer_state::never_ready;
  const observer_state settled = state_;
  stop();
  // What it wrote as it was stopped is quoted, not judged.
  state_ = settled;
}

bool observer_process::reported_after(std::uint64_t end_ns, pid_t marker) {
  for (; looked_at_ < events_.size(); ++looked_at_) {
    const observed_event &event = events_[looked_at_];
    if ((event.time_ns && *event.time_ns > end_ns) || event.pid == marker ||
        event.tid == marker) {
      return true;
    }
  }
  return false;
}

void drain_observers(std::span<observer_process> observers,
                     std::uint64_t end_ns, pid_t marker) {
  std::vector<bool> done(observers.size(), false);
  poll_observers(observers, base::deadline::after(observer_drain_bound), [&] {
    bool all = true;
    for (std::size_t at = 0; at < observers.size(); ++at) {
      observer_process &one = observers[at];
      done[at] = done[at] || one.state() != observer_state::ready ||
                 one.ended() || one.reported_after(end_ns, marker);
      all = all && done[at];
    }
    return all;
  });
}

} // namespace runner
