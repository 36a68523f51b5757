#include "runner.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

// The kernel starts the initramfs's /init, a link to the runner.
constexpr char guest_init_name[] = "/init";
// The kernel tool looks for these two lines on the console.
constexpr char report_begins[] = "exec-tid-check-run: guest report begins\n";
constexpr char report_ends[] =
    "exec-tid-check-run: guest report ends, status %d\n";

bool mount_on(const char *type, const char *target) {
  if (mkdir(target, 0755) != 0 && errno != EEXIST) {
    fprintf(stderr, "exec-tid-check-run: mkdir %s: %s\n", target,
            strerror(errno));
    return false;
  }
  if (mount(type, target, type, 0, nullptr) != 0 && errno != EBUSY) {
    fprintf(stderr, "exec-tid-check-run: mount %s on %s: %s\n", type, target,
            strerror(errno));
    return false;
  }
  return true;
}

bool open_console() {
  const int console = open("/dev/console", O_RDWR | O_NOCTTY);
  if (console < 0) {
    return false;
  }
  for (int target = 0; target <= 2; ++target) {
    if (console != target && dup2(console, target) < 0) {
      return false;
    }
  }
  if (console > 2) {
    close(console);
  }
  return true;
}

// exec_tid_check.runs=N and the like, among the words of the command line.
bool read_cmdline(settings &chosen) {
  FILE *file = fopen("/proc/cmdline", "re");
  if (file == nullptr) {
    perror("exec-tid-check-run: /proc/cmdline");
    return false;
  }
  char word[256];
  bool sound = true;
  while (sound && fscanf(file, "%255s", word) == 1) {
    for (const setting_entry &setting : setting_entries) {
      const size_t length = strlen(setting.cmdline_prefix);
      if (strncmp(word, setting.cmdline_prefix, length) != 0) {
        continue;
      }
      if (!parse_count(word + length, &(chosen.*setting.field))) {
        fprintf(stderr, "exec-tid-check-run: %s: not a positive integer\n",
                word);
        sound = false;
      }
    }
  }
  fclose(file);
  return sound;
}

} // namespace

void describe_kernel(char *text, size_t size) {
  utsname names{};
  if (uname(&names) != 0) {
    snprintf(text, size, "kernel unknown: uname failed");
    return;
  }
  snprintf(text, size, "kernel %s %s %s", names.release, names.version,
           names.machine);
}

bool is_guest_init(const char *argv0) {
  return getpid() == 1 && argv0 != nullptr &&
         strcmp(argv0, guest_init_name) == 0;
}

// Whatever fails here is reported on the console, if there is one, before
// the guest powers off.
bool set_up_guest(settings &chosen) {
  if (!mount_on("devtmpfs", "/dev") || !open_console()) {
    return false;
  }
  fputs(report_begins, stdout);
  fflush(stdout);
  return mount_on("proc", "/proc") && read_cmdline(chosen);
}

void power_off_guest(int status) {
  printf(report_ends, status);
  fflush(stdout);
  fflush(stderr);
  sync();
  reboot(RB_POWER_OFF);
  // Still running: ending PID 1 panics the kernel, which ends the machine
  // (panic=-1 with qemu's -no-reboot) instead of leaving it up.
  perror("exec-tid-check-run: reboot");
  exit(status);
}
