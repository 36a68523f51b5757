// Boots guests, each its machine's way, reads their consoles, and passes on
// the report that each guest's runner prints between its two marker lines.
#include "boot/boot.h"
#include "boot/booter.h"

#include "helper_programs.h"
#include "io.h"
#include "numbers.h"
#include "report/progress.h"
#include "report/verdict.h"
#include "signals.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <poll.h>

namespace kernel {
namespace {

// After its report the guest powers off; it gets this long to do so.
constexpr std::chrono::milliseconds power_off_grace(10000);
// After a panic's first line, the rest of it (the trace, its end line)
// gets this long to come.
constexpr std::chrono::milliseconds panic_grace(500);
constexpr std::size_t read_size = 4096;

// One kernel's boot: its guest as its booter started it, its console and
// its deadline.
class guest_boot {
public:
  guest_boot(boot_plan &plan, std::size_t index)
      : plan_(plan), index_(index), silence_(silence_bound(plan.chosen)),
        screen_(base::clock::now(), plan.streams) {}

  [[nodiscard]] std::size_t index() const { return index_; }
  [[nodiscard]] int console_fd() const {
    return guest_ ? guest_->console() : -1;
  }
  [[nodiscard]] bool listening() const { return !ended_ && console_fd() >= 0; }
  [[nodiscard]] bool mid_line() const { return screen_.mid_line(); }
  [[nodiscard]] bool report_begun() const {
    return screen_.state() != phase::booting;
  }
  // The timeout's deadline; once the report has begun, also the end of
  // the silence that makes the guest wedged.
  [[nodiscard]] base::deadline until() const;

  // Unpacks the kernel where it can, then starts the guest. The value is
  // the signal that came while it unpacked, or 0.
  int start(const base::file_descriptor &signals);
  void read_console();
  [[nodiscard]] bool ended(base::clock::time_point now) const {
    return ended_ || until().passed(now);
  }
  // Kills and reaps the guest, and says how the boot went.
  boot_outcome finish();

private:
  // How a guest ended whose report had begun and not ended.
  [[nodiscard]] ending in_report_ending(bool console_closed,
                                        base::clock::time_point now) const;
  void fill_report(boot_outcome &outcome) const;

  boot_plan &plan_;
  std::size_t index_;
  std::chrono::seconds silence_;
  bool panic_seen_ = false;
  std::optional<base::file_descriptor> unpacked_;
  base::clock::time_point started_;
  base::deadline until_;
  console screen_;
  std::unique_ptr<started_guest> guest_;
  bool ended_ = false; // the console closed, or the guest never started
  std::string start_failure_;
};

int guest_boot::start(const base::file_descriptor &signals) {
  std::string kernel = plan_.image_file.proc_path();
  // The timeout counts from here: unpacking is part of the boot.
  until_ =
      base::deadline::after(std::chrono::seconds(plan_.chosen.timeout_seconds));
  // Under TCG most of an x86 boot is the kernel decompressing itself.
  if (plan_.payload) {
    wait_limits watch{&signals, until_};
    unpacked_ = unpacked_kernel(plan_.image_file.get(), *plan_.payload, watch);
    if (watch.signal != 0) {
      return watch.signal;
    }
    if (watch.timed_out) {
      // Not started: the deadline ends it as a guest that never reported.
      started_ = base::clock::now();
      return 0;
    }
  }
  if (unpacked_) {
    kernel = unpacked_->proc_path();
  }
  started_ = base::clock::now();
  screen_ = console(started_, plan_.streams);
  guest_ = plan_.boot->start(plan_, kernel, start_failure_);
  ended_ = !guest_;
  return 0;
}

void guest_boot::read_console() {
  std::array<std::byte, read_size> bytes{};
  base::result<std::size_t> count = base::read_some(console_fd(), bytes);
  if (count && *count > 0) {
    screen_.take(
        std::string_view(reinterpret_cast<const char *>(bytes.data()), *count));
  } else {
    ended_ = true;
  }
  // A report past its bound, or broken, ends its guest at once.
  if (screen_.overflowed() || !screen_.malformed().empty()) {
    ended_ = true;
  }
  const fault_record &faults = screen_.faults();
  if (faults.worst == kernel_fault::panic && !panic_seen_) {
    panic_seen_ = true;
    until_ = until_.earliest(base::deadline::after(panic_grace));
  }
  if (faults.panic_over) {
    ended_ = true;
  }
  if (screen_.state() == phase::reported) {
    until_ = until_.earliest(base::deadline::after(power_off_grace));
  }
}

base::deadline guest_boot::until() const {
  if (screen_.state() != phase::reporting) {
    return until_;
  }
  const base::deadline silent(screen_.last_life() + silence_);
  // A guest alive and reporting is ended only by a timeout the user gave,
  // or by the panic grace.
  return plan_.chosen.timeout_given || panic_seen_ ? until_.earliest(silent)
                                                   : silent;
}

ending guest_boot::in_report_ending(bool console_closed,
                                    base::clock::time_point now) const {
  if (screen_.faults().worst == kernel_fault::panic) {
    return ending::panicked;
  }
  if (console_closed) {
    return ending::stopped_in_report;
  }
  if (now >= screen_.last_life() + silence_) {
    return ending::wedged;
  }
  return screen_.progress().not_ok_seen ? ending::timed_out_not_ok
                                        : ending::timed_out;
}

void guest_boot::fill_report(boot_outcome &outcome) const {
  outcome.report_begun = screen_.state() != phase::booting;
  outcome.silent =
      base::seconds_between(screen_.last_life(), base::clock::now());
  outcome.progress = screen_.progress();
  outcome.faults = screen_.faults();
  outcome.report_lines = screen_.report_lines();
  outcome.malformed = screen_.malformed();
  outcome.into_point =
      base::seconds_between(screen_.point_started(), screen_.last_life());
  outcome.timeout_seconds = plan_.chosen.timeout_seconds;
  outcome.timeout_given = plan_.chosen.timeout_given;
}

boot_outcome guest_boot::finish() {
  const bool console_closed =
      ended_ && screen_.malformed().empty() && !screen_.faults().panic_over;
  const base::clock::time_point now = base::clock::now();
  // A kernel whose console has closed is powering off: it may exit first.
  if (guest_) {
    guest_->end(console_closed);
  }
  ended_ = true;
  boot_outcome outcome;
  outcome.unpacked = unpacked_.has_value();
  outcome.booted_as = plan_.boot->name(plan_, outcome);
  unpacked_.reset();
  outcome.begun = std::chrono::duration<double>(screen_.begun()).count();
  outcome.total = base::seconds_between(started_, base::clock::now());
  outcome.status = screen_.status();
  outcome.status_text = screen_.status_text();
  outcome.last_lines = screen_.last_lines();
  outcome.line_begun = screen_.line_begun();
  outcome.start_failure = start_failure_;
  screen_.close();
  fill_report(outcome);
  if (!start_failure_.empty()) {
    outcome.how = ending::not_started;
  } else if (screen_.overflowed()) {
    outcome.how = ending::report_too_long;
  } else if (!screen_.malformed().empty()) {
    outcome.how = ending::malformed;
  } else if (screen_.state() == phase::reported) {
    outcome.how = ending::reported;
    if (guest_) {
      if (std::optional<std::string> disagreement =
              guest_->disagreement(screen_.status())) {
        outcome.how = ending::kernel_disagreed;
        outcome.kernel_ending = *disagreement;
      }
    }
  } else if (screen_.state() == phase::reporting) {
    outcome.how = in_report_ending(console_closed, now);
  } else if (!console_closed) {
    outcome.how = ending::timed_out;
  } else {
    outcome.how = ending::stopped_before_report;
  }
  if (guest_ && outcome.how != ending::kernel_disagreed) {
    outcome.kernel_ending = guest_->ending();
  }
  outcome.timed_from = booter_of(*plan_.target).timed_from();
  if (outcome.how == ending::stopped_before_report) {
    outcome.stopped_text =
        booter_of(*plan_.target).stopped_without_report(outcome);
  }
  guest_.reset();
  return outcome;
}

// The nearest deadline of the boots that run.
std::optional<base::deadline> nearest(const std::list<guest_boot> &running) {
  std::optional<base::deadline> found;
  for (const guest_boot &boot : running) {
    found = found ? found->earliest(boot.until()) : boot.until();
  }
  return found;
}

// Waits for console output, a deadline (the boots' or also) or a signal;
// returns the signal.
base::result<int> wait_for_consoles(std::list<guest_boot> &running,
                                    const base::file_descriptor &signals,
                                    std::optional<base::deadline> also) {
  std::vector<pollfd> fds{{signals.get(), POLLIN, 0}};
  for (const guest_boot &boot : running) {
    fds.push_back({boot.listening() ? boot.console_fd() : -1, POLLIN, 0});
  }
  std::optional<base::deadline> until = nearest(running);
  if (also) {
    until = until ? until->earliest(*also) : also;
  }
  if (::poll(fds.data(), fds.size(), base::poll_timeout(until)) < 0 &&
      errno != EINTR) {
    return base::last_error("poll");
  }
  if (const std::optional<int> signal = base::next_signal(signals)) {
    return *signal;
  }
  auto polled = fds.begin() + 1;
  for (guest_boot &boot : running) {
    if (boot.listening() && (polled->revents & (POLLIN | POLLHUP)) != 0) {
      boot.read_console();
    }
    ++polled;
  }
  return 0;
}

} // namespace

std::string header_note(const machine &target) {
  if (target.cpus != 1) {
    return {};
  }
  std::string note = "# one CPU: the race between the two threads is decided "
                     "by the scheduler alone";
  if (const std::string_view more = booter_of(target).guest_note();
      !more.empty()) {
    note += "\n# ";
    note += more;
  }
  return note;
}

base::result<int> boot_all(std::span<boot_plan> plans, std::size_t jobs,
                           const boot_ended &ended,
                           const std::function<bool()> &start_more) {
  base::result<base::file_descriptor> signals =
      base::take_signals({SIGINT, SIGTERM, SIGHUP});
  if (!signals) {
    return signals.failure();
  }
  // Outlives the boots, whose consoles write through it.
  std::optional<progress_line> line;
  if (progress_line::wanted()) {
    line.emplace(plans.size());
    for (boot_plan &plan : plans) {
      plan.streams.before_output = [&line](int fd) { line->before_output(fd); };
    }
  }
  std::list<guest_boot> running;
  std::size_t next = 0;
  const auto starting = [&next, &plans, &start_more] {
    return next < plans.size() && (!start_more || start_more());
  };
  while (starting() || !running.empty()) {
    while (running.size() < jobs && starting()) {
      running.emplace_back(plans[next], next);
      if (const int signal = running.back().start(*signals); signal != 0) {
        return signal;
      }
      if (line) {
        line->started(next, plans[next].image, base::clock::now());
      }
      ++next;
    }
    const base::clock::time_point now = base::clock::now();
    const std::size_t before = running.size();
    running.remove_if([&ended, &line, now](guest_boot &boot) {
      if (!boot.ended(now)) {
        return false;
      }
      const boot_outcome outcome = boot.finish();
      if (line) {
        line->erase();
        line->ended(boot.index(), outcome.verdict());
      }
      ended(boot.index(), outcome);
      return true;
    });
    if (running.size() != before) {
      continue;
    }
    std::optional<base::deadline> look_again;
    if (line &&
        std::none_of(running.begin(), running.end(),
                     [](const guest_boot &boot) { return boot.mid_line(); })) {
      for (const guest_boot &boot : running) {
        if (boot.report_begun()) {
          line->report_begun(boot.index());
        }
      }
      line->show(now);
      look_again = base::deadline(now + progress_interval);
    }
    base::result<int> signal = wait_for_consoles(running, *signals, look_again);
    if (!signal || *signal != 0) {
      return signal;
    }
  }
  return 0;
}

} // namespace kernel
