// Boots the guest under qemu-system, reads its console, and passes on the
// report that the guest's runner prints between its two marker lines.
#include "kernel_tool.h"

#include "console.h"
#include "io.h"
#include "signals.h"
#include "spawn.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <poll.h>

namespace kernel {
namespace {

// After its report the guest powers off; it gets this long to do so.
constexpr std::chrono::milliseconds power_off_grace(10000);
constexpr std::size_t read_size = 4096;

// The default stands for SIGHUP because boot() takes only these three signals. Each result views a
// whole string literal, so verdict() can hand its data() to a %s.
std::string_view signal_text(int number) {
  switch (number) {
  case SIGINT:
    return "SIGINT";
  case SIGTERM:
    return "SIGTERM";
  default:
    return "SIGHUP";
  }
}

// What follow_console() leaves for verdict(): it returns nothing, and how the boot ended is worked
// out from interrupt, console_closed and the console's phase.
struct boot_run {
  explicit boot_run(base::clock::time_point start, base::deadline end)
      : started(start), until(end), screen(start) {}

  base::clock::time_point started;
  // Only ever moved earlier after construction, once the report is in.
  base::deadline until;
  console screen;
  int interrupt = 0;
  bool console_closed = false;
};

// Reads the console until the report has ended, qemu has ended, the time
// is up or a signal came.
void follow_console(boot_run &run, const base::file_descriptor &output,
                    const base::file_descriptor &signals) {
  std::array<std::byte, read_size> bytes{};
  // Running out of time sets neither flag, and verdict() relies on that to tell a timeout from a
  // console that closed.
  while (!run.console_closed && run.interrupt == 0 && !run.until.passed()) {
    std::array<pollfd, 2> fds{
        {{output.get(), POLLIN, 0}, {signals.get(), POLLIN, 0}}};
    // The wait is bounded by the deadline, so a silent guest cannot hold the loop past it. After
    // EINTR the revents are still the zeros set above, so the round goes on to look for a signal
    // and reads nothing.
    if (::poll(fds.data(), fds.size(), base::poll_timeout(run.until)) < 0 &&
        errno != EINTR) {
      std::perror("exec-tid-check-kernel: poll");
      return;
    }
    if (const std::optional<int> signal = base::next_signal(signals)) {
      run.interrupt = *signal;
    }
    // POLLHUP has to count as readable: once the writer is gone and the buffer is drained it may
    // come alone, and skipping it would spin here until the deadline.
    if ((fds[0].revents & (POLLIN | POLLHUP)) == 0) {
      continue;
    }
    base::result<std::size_t> count = base::read_some(output.get(), bytes);
    if (count && *count > 0) {
      run.screen.take(std::string_view(
          reinterpret_cast<const char *>(bytes.data()), *count));
    } else {
      // End of file and a failed read are treated alike: nothing more will come from this console.
      run.console_closed = true;
    }
    if (run.screen.state() == phase::reported) {
      // This runs again on each read after the report, but a later now + 10 s cannot move the
      // deadline back. With a 60 s timeout and a report ending at 20 s, the deadline becomes 30 s;
      // output at 25 s offers 35 s and changes nothing. A report ending at 55 s still stops at 60
      // s.
      run.until = run.until.earliest(base::deadline::after(power_off_grace));
    }
  }
}

int guest_verdict(const console &screen) {
  if (const std::optional<int> status = screen.status();
      status && (*status == status_ok || *status == status_not_ok)) {
    return *status;
  }
  std::fprintf(stderr,
               "exec-tid-check-kernel: the guest's runner gave no verdict "
               "(status %s%s)\n",
               screen.status_text().c_str(),
               screen.status() ? "" : ", not a whole number");
  return status_no_verdict;
}

int verdict(const boot_run &run, const machine &target,
            const boot_settings &chosen) {
  const double begun =
      std::chrono::duration<double>(run.screen.begun()).count();
  const double total = base::seconds_between(run.started, base::clock::now());
  // Tested first, so an interrupt wins even over a report that is already complete.
  if (run.interrupt != 0) {
    std::fprintf(stderr,
                 "exec-tid-check-kernel: interrupted by %s; qemu is stopped\n",
                 signal_text(run.interrupt).data());
    // The shell's convention for death by signal: SIGINT, number 2, gives 130.
    return 128 + run.interrupt;
  }
  if (run.screen.state() == phase::reported) {
    std::printf("# %s (%s%s): the guest's runner started %.2f s after qemu, "
                "whose guest ended at %.2f s\n",
                std::string(target.qemu).c_str(), chosen.accel.c_str(),
                chosen.unpacked ? ", the unpacked vmlinux through PVH" : "",
                begun, total);
    return guest_verdict(run.screen);
  }
  // Tested before the phase, so a report that began but did not end in time also lands here.
  if (!run.console_closed) {
    std::fprintf(stderr,
                 "exec-tid-check-kernel: no report from the guest within %ld "
                 "s\n",
                 chosen.timeout_seconds);
  } else if (run.screen.state() == phase::reporting) {
    std::fprintf(stderr,
                 "exec-tid-check-kernel: the guest stopped before its report "
                 "ended (a panic, or a runner that died)\n");
  } else {
    std::fprintf(stderr,
                 "exec-tid-check-kernel: the guest stopped without a report "
                 "(a panic, a wrong image, or qemu refused it)\n");
  }
  run.screen.print_last_lines();
  return status_no_verdict;
}

} // namespace

int boot(const machine &target, const std::string &kernel,
         const base::file_descriptor &initramfs, const boot_settings &chosen) {
  base::result<base::file_descriptor> signals =
      base::take_signals({SIGINT, SIGTERM, SIGHUP});
  if (!signals) {
    std::fprintf(stderr, "exec-tid-check-kernel: %s\n",
                 signals.failure().describe().c_str());
    return status_no_verdict;
  }
  const base::clock::time_point started = base::clock::now();
  boot_run run(started, base::deadline(started + std::chrono::seconds(
                                                     chosen.timeout_seconds)));
  // The initramfs goes to qemu as a path made from its open descriptor, so the caller's descriptor
  // has to stay open while qemu runs.
  base::result<helper> qemu =
      start_helper(qemu_command(target, kernel, initramfs.proc_path(), chosen));
  if (qemu) {
    follow_console(run, qemu->output, signals.value());
    // Done however the loop ended, and before verdict() takes its total time, which therefore
    // includes the reaping.
    qemu->process.kill_and_reap();
    qemu->output.reset();
  } else if (base::is_exec_failure(qemu.failure())) {
    // Named already; its console is closed before it says a word.
    run.console_closed = true;
  } else {
    std::fprintf(stderr, "exec-tid-check-kernel: starting qemu: %s\n",
                 std::strerror(qemu.failure().number));
    return status_no_verdict;
  }
  return verdict(run, target, chosen);
}

} // namespace kernel
