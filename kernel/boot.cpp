// Boots the guest under qemu-system, reads its console, and passes on the
// report that the guest's runner prints between its two marker lines.
#include "kernel_tool.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

// Printed by the guest's runner around its report.
constexpr char report_begins[] = "exec-tid-check-run: guest report begins";
constexpr char report_ends[] = "exec-tid-check-run: guest report ends, status ";
constexpr size_t kept_lines = 20;
constexpr size_t line_size = 1024;
// After its report the guest powers off; it gets this long to do so.
constexpr int64_t power_off_grace_ms = 10000;
// Two CPUs, as the race needs; no network, no disk, no display; the
// console on standard output; a reboot (a panic) ends qemu.
constexpr const char *fixed_options[] = {
    "-smp", "2",          "-m",      "512M",  "-nodefaults", "-display",
    "none", "-no-reboot", "-serial", "stdio", "-kernel"};

enum class phase { booting, reporting, reported };

struct console {
  char line[line_size];
  size_t length;
  char last[kept_lines][line_size]; // a ring of the last complete lines
  size_t line_count;
  phase state;
  int guest_status;
  int64_t begun_ms;
};

int64_t now_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A line of the kernel's own log, "[    2.615669] ...", which the quiet
// command line does not silence (warnings and worse).
bool is_kernel_log(const char *line) {
  if (line[0] != '[') {
    return false;
  }
  size_t at = 1;
  while (line[at] == ' ' || line[at] == '.' ||
         (line[at] >= '0' && line[at] <= '9')) {
    ++at;
  }
  return at > 1 && line[at] == ']';
}

void take_line(console &screen, const char *line, int64_t started_ms) {
  snprintf(screen.last[screen.line_count % kept_lines], line_size, "%s", line);
  ++screen.line_count;
  if (screen.state == phase::booting && strcmp(line, report_begins) == 0) {
    screen.state = phase::reporting;
    screen.begun_ms = now_ms() - started_ms;
    return;
  }
  if (screen.state != phase::reporting) {
    return;
  }
  const size_t end_length = strlen(report_ends);
  if (strncmp(line, report_ends, end_length) == 0) {
    screen.guest_status = atoi(line + end_length);
    screen.state = phase::reported;
  } else if (is_kernel_log(line)) {
    fprintf(stderr, "console: %s\n", line);
  } else {
    printf("%s\n", line);
    fflush(stdout);
  }
}

// Console bytes into lines; the serial line ends each with "\r\n".
void take_bytes(console &screen, const char *bytes, size_t count,
                int64_t started_ms) {
  for (size_t index = 0; index < count; ++index) {
    const char byte = bytes[index];
    if (byte == '\r') {
      continue;
    }
    if (byte == '\n') {
      screen.line[screen.length] = '\0';
      take_line(screen, screen.line, started_ms);
      screen.length = 0;
    } else if (screen.length + 1 < line_size) {
      screen.line[screen.length++] = byte;
    }
  }
}

void print_last_lines(const console &screen) {
  const size_t shown =
      screen.line_count < kept_lines ? screen.line_count : kept_lines;
  fprintf(stderr, "exec-tid-check-kernel: the last %zu console lines:\n",
          shown);
  for (size_t index = screen.line_count - shown; index < screen.line_count;
       ++index) {
    fprintf(stderr, "  %s\n", screen.last[index % kept_lines]);
  }
  if (screen.length > 0) {
    fprintf(stderr, "  %.*s\n", static_cast<int>(screen.length), screen.line);
  }
}

int take_signals() {
  sigset_t taken;
  sigemptyset(&taken);
  sigaddset(&taken, SIGINT);
  sigaddset(&taken, SIGTERM);
  sigaddset(&taken, SIGHUP);
  if (sigprocmask(SIG_BLOCK, &taken, nullptr) != 0) {
    return -1;
  }
  return signalfd(-1, &taken, SFD_CLOEXEC | SFD_NONBLOCK);
}

struct command_line {
  char *words[48];
  int count;
};

void add(command_line &line, const char *word) {
  if (line.count + 1 < 48) {
    line.words[line.count++] = const_cast<char *>(word);
    line.words[line.count] = nullptr;
  }
}

pid_t start_qemu(const machine &target, const char *kernel, int initramfs,
                 const boot_settings &chosen, int *console_fd) {
  char initrd[64];
  snprintf(initrd, sizeof initrd, "/proc/self/fd/%d", initramfs);
  char append[4096];
  // Under TCG every exec at a new random address has its code translated
  // anew: fixed addresses make a run two to three times cheaper there.
  const bool emulated = strcmp(chosen.accel, "tcg") == 0;
  snprintf(append, sizeof append,
           "console=%s quiet panic=-1 exec_tid_check.runs=%ld%s %s %s",
           target.console, chosen.runs, emulated ? " norandmaps" : "",
           target.append, chosen.append != nullptr ? chosen.append : "");
  command_line line{};
  add(line, target.qemu);
  add(line, "-accel");
  add(line, chosen.accel);
  for (const char *const *option = target.machine_options; *option != nullptr;
       ++option) {
    add(line, *option);
  }
  for (const char *word : fixed_options) {
    add(line, word);
  }
  add(line, kernel);
  add(line, "-initrd");
  add(line, initrd);
  add(line, "-append");
  add(line, append);
  const pid_t pid = start_with_output(target.qemu, line.words, console_fd);
  if (pid < 0) {
    perror("exec-tid-check-kernel: starting qemu");
  }
  return pid;
}

void stop_qemu(pid_t pid) {
  kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

const char *signal_text(int number) {
  switch (number) {
  case SIGINT:
    return "SIGINT";
  case SIGTERM:
    return "SIGTERM";
  default:
    return "SIGHUP";
  }
}

struct boot_run {
  pid_t qemu;
  int console_fd;
  int signal_fd;
  int64_t started_ms;
  int64_t deadline_ms;
  console screen;
  int interrupt;
  bool console_closed;
};

// Reads the console until the report has ended, qemu has ended, the time
// is up or a signal came.
void follow_console(boot_run &run) {
  while (!run.console_closed && run.interrupt == 0 &&
         now_ms() < run.deadline_ms) {
    pollfd fds[2] = {{run.console_fd, POLLIN, 0}, {run.signal_fd, POLLIN, 0}};
    const int64_t left = run.deadline_ms - now_ms();
    if (poll(fds, 2, static_cast<int>(left > 0 ? left : 0)) < 0 &&
        errno != EINTR) {
      perror("exec-tid-check-kernel: poll");
      return;
    }
    signalfd_siginfo info{};
    if (read(run.signal_fd, &info, sizeof info) == sizeof info) {
      run.interrupt = static_cast<int>(info.ssi_signo);
    }
    if ((fds[0].revents & (POLLIN | POLLHUP)) == 0) {
      continue;
    }
    char bytes[4096];
    const ssize_t count = read(run.console_fd, bytes, sizeof bytes);
    if (count > 0) {
      take_bytes(run.screen, bytes, static_cast<size_t>(count), run.started_ms);
    } else if (count == 0 || errno != EINTR) {
      run.console_closed = true;
    }
    if (run.screen.state == phase::reported) {
      const int64_t grace = now_ms() + power_off_grace_ms;
      run.deadline_ms = grace < run.deadline_ms ? grace : run.deadline_ms;
    }
  }
}

int verdict(const boot_run &run, const machine &target,
            const boot_settings &chosen) {
  const double begun = static_cast<double>(run.screen.begun_ms) / 1000;
  const double total = static_cast<double>(now_ms() - run.started_ms) / 1000;
  if (run.interrupt != 0) {
    fprintf(stderr,
            "exec-tid-check-kernel: interrupted by %s; qemu is stopped\n",
            signal_text(run.interrupt));
    return 128 + run.interrupt;
  }
  if (run.screen.state == phase::reported) {
    printf("# %s (%s%s): the guest's runner started %.2f s after qemu, "
           "whose guest ended at %.2f s\n",
           target.qemu, chosen.accel,
           chosen.unpacked ? ", the unpacked vmlinux through PVH" : "", begun,
           total);
    if (run.screen.guest_status == status_ok ||
        run.screen.guest_status == status_not_ok) {
      return run.screen.guest_status;
    }
    fprintf(stderr,
            "exec-tid-check-kernel: the guest's runner gave no verdict "
            "(status %d)\n",
            run.screen.guest_status);
    return status_no_verdict;
  }
  if (!run.console_closed) {
    fprintf(stderr,
            "exec-tid-check-kernel: no report from the guest within %ld s\n",
            chosen.timeout_seconds);
  } else if (run.screen.state == phase::reporting) {
    fprintf(stderr,
            "exec-tid-check-kernel: the guest stopped before its report "
            "ended (a panic, or a runner that died)\n");
  } else {
    fprintf(stderr, "exec-tid-check-kernel: the guest stopped without a report "
                    "(a panic, a wrong image, or qemu refused it)\n");
  }
  print_last_lines(run.screen);
  return status_no_verdict;
}

} // namespace

int boot(const machine &target, const char *kernel, int initramfs,
         const boot_settings &chosen) {
  boot_run run{};
  run.signal_fd = take_signals();
  if (run.signal_fd < 0) {
    perror("exec-tid-check-kernel: signalfd");
    return status_no_verdict;
  }
  run.started_ms = now_ms();
  run.deadline_ms =
      run.started_ms + static_cast<int64_t>(chosen.timeout_seconds) * 1000;
  run.qemu = start_qemu(target, kernel, initramfs, chosen, &run.console_fd);
  if (run.qemu < 0) {
    return status_no_verdict;
  }
  follow_console(run);
  stop_qemu(run.qemu);
  close(run.console_fd);
  return verdict(run, target, chosen);
}

// Every helper, qemu above all, dies with the tool, whatever ends the
// tool, SIGKILL included; none inherits the tool's blocked signals.
int start_with_output(const char *path, char *const *argv, int *output) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return -1;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null_input = open("/dev/null", O_RDONLY);
    dup2(null_input, STDIN_FILENO);
    dup2(fds[1], STDOUT_FILENO);
    execvp(path, argv);
    fprintf(stderr, "exec-tid-check-kernel: %s: %s\n", path, strerror(errno));
    _exit(127);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return -1;
  }
  *output = fds[0];
  return pid;
}
