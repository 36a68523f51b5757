// PID 1 of a guest: the kernel tool's initramfs starts the runner as /init.
// It mounts /dev and /proc, opens the console, reads its settings from the
// kernel command line and, once the report is out, powers the guest off.
#include "guest.h"

#include "command_line.h"
#include "event_log.h"
#include "file_descriptor.h"
#include "guest_protocol.h"
#include "result.h"
#include "settings.h"

#include "clock.h"
#include "io.h"
#include "numbers.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace runner {
namespace {

// The kernel starts the initramfs's /init, a link to the runner.
constexpr std::string_view guest_init_name = "/init";
// How long the console may take to send what it still holds before the
// power-off: a serial line at 9600 baud sends 4 KiB in about 4 s.
constexpr std::chrono::seconds console_drain_bound{10};
constexpr std::chrono::milliseconds console_drain_step{10};
// What separates the words of the command line, as for scanf's %s.
constexpr std::string_view blanks = " \t\n\v\f\r";
// The event log's name in the guest: its lines go on the console.
constexpr std::string_view console_log_name = "/dev/console";

bool mount_on(const char *type, const char *target) {
  if (::mkdir(target, 0755) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "exec-tid-check-run: mkdir %s: %s\n", target,
                 std::strerror(errno));
    return false;
  }
  if (::mount(type, target, type, 0, nullptr) != 0 && errno != EBUSY) {
    std::fprintf(stderr, "exec-tid-check-run: mount %s on %s: %s\n", type,
                 target, std::strerror(errno));
    return false;
  }
  return true;
}

// The console becomes descriptors 0, 1 and 2; they stay open for good.
bool open_console() {
  base::file_descriptor console(::open("/dev/console", O_RDWR | O_NOCTTY));
  if (!console) {
    return false;
  }
  for (int target = 0; target <= 2; ++target) {
    if (console.get() != target && ::dup2(console.get(), target) < 0) {
      return false;
    }
  }
  if (console.get() <= 2) {
    // It is one of the three now.
    (void)console.release();
  }
  return true;
}

// One word of the command line: exec_tid_check.runs=N and the like.
bool parse_word(std::string_view word, settings &chosen, std::string &refusal) {
  // The event log is the guest's console: no option of the runner's names
  // a file that is one.
  if (word.starts_with(protocol::events_word)) {
    if (word.substr(protocol::events_word.size()) != "1") {
      refusal = "events is 1 or absent, not: " + std::string(word);
      return false;
    }
    chosen.events_path = console_log_name;
    return true;
  }
  for (const setting_entry &setting : setting_entries) {
    if (setting.cmdline_prefix.empty() ||
        !word.starts_with(setting.cmdline_prefix)) {
      continue;
    }
    std::string reason;
    if (!setting.parse(word.substr(setting.cmdline_prefix.size()), chosen,
                       reason)) {
      refusal = reason + std::string(word);
      return false;
    }
  }
  return true;
}

bool read_cmdline(settings &chosen) {
  const base::result<base::file_descriptor> file =
      base::open_file("/proc/cmdline", O_RDONLY);
  base::result<std::string> text =
      file ? base::read_to_end(file.value().get())
           : base::result<std::string>(file.failure());
  if (!text) {
    std::fprintf(stderr, "exec-tid-check-run: /proc/cmdline: %s\n",
                 std::strerror(text.failure().number));
    return false;
  }
  std::string refusal;
  if (!parse_kernel_command_line(*text, chosen, refusal)) {
    std::fprintf(stderr, "exec-tid-check-run: %s\n", refusal.c_str());
    return false;
  }
  return true;
}

} // namespace

bool parse_kernel_command_line(std::string_view words, settings &chosen,
                               std::string &refusal) {
  for (std::size_t start = words.find_first_not_of(blanks);
       start != std::string_view::npos;
       start = words.find_first_not_of(blanks, start)) {
    const std::size_t end =
        std::min(words.find_first_of(blanks, start), words.size());
    if (!parse_word(words.substr(start, end - start), chosen, refusal)) {
      return false;
    }
    start = end;
  }
  return true;
}

namespace {

// A User-mode Linux kernel exits with the number written here, so that
// its host sees the status as well as the end marker; other kernels have
// no such file.
void write_exit_code(int status) {
  base::file_descriptor file(::open("/proc/exitcode", O_WRONLY | O_CLOEXEC));
  if (file) {
    const base::result<void> written =
        base::write_all(file.get(), std::to_string(status) + "\n");
    (void)written;
  }
}

} // namespace

std::string describe_kernel() {
  utsname names{};
  if (::uname(&names) != 0) {
    return "kernel unknown: uname failed";
  }
  return std::string("kernel ") + names.release + " " + names.version + " " +
         names.machine;
}

bool is_guest_init(const char *argv0) {
  return ::getpid() == 1 && argv0 != nullptr && argv0 == guest_init_name;
}

// Whatever fails here is reported on the console, if there is one, before
// the guest powers off. The report begins only once the settings are
// taken: a refused one is a console line then, not a line of the report.
bool set_up_guest(settings &chosen) {
  if (!mount_on("devtmpfs", "/dev") || !open_console() ||
      !mount_on("proc", "/proc") || !read_cmdline(chosen)) {
    return false;
  }
  // The kernel tool looks for this line, and the one power_off_guest
  // writes, on the console.
  std::printf("%.*s\n", static_cast<int>(protocol::report_begins.size()),
              protocol::report_begins.data());
  std::fflush(stdout);
  if (!chosen.events_path.empty()) {
    // A descriptor of the console's own: opened anew, the console could
    // become PID 1's controlling terminal.
    base::file_descriptor console(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
    if (!console) {
      std::fprintf(stderr, "exec-tid-check-run: the event log: %s\n",
                   std::strerror(errno));
      return false;
    }
    chosen.events_log = base::event_log::framed(
        std::move(console), chosen.events_path, console_event_line);
    console_event_log() = chosen.events_log;
  }
  return true;
}

std::string console_event_line(std::size_t number, std::string_view line) {
  // What the report has written so far goes out first, as before the
  // heartbeat: the line goes between the report's lines.
  std::fflush(stdout);
  return std::string(protocol::event_line) + std::to_string(number) + " " +
         std::to_string(line.size()) + " " + std::string(line) + "\n";
}

void write_heartbeat() {
  std::fflush(stdout);
  // One write, so that the line is never cut by another; the kernel tool
  // keeps it, written whole, out of the report.
  static const std::string line = std::string(protocol::heartbeat) + "\n";
  const base::result<void> written = base::write_all(STDOUT_FILENO, line);
  (void)written;
}

namespace {

// A write to a serial console returns once the tty holds the bytes, not
// once the line has sent them; powered off before that, the report's end
// is lost (seen on arm64's PL011: a point's line cut before its line feed).
// Waits until the console's queue is empty, within a bound; a console that
// tells no queue has nothing to wait for.
void drain_console() {
  const base::clock::time_point deadline =
      base::clock::now() + console_drain_bound;
  int pending = 0;
  while (::ioctl(STDOUT_FILENO, TIOCOUTQ, &pending) == 0 && pending > 0 &&
         base::clock::now() < deadline) {
    std::this_thread::sleep_for(console_drain_step);
  }
}

} // namespace

std::shared_ptr<event_log> &console_event_log() {
  static std::shared_ptr<event_log> log;
  return log;
}

void power_off_guest(int status) {
  write_exit_code(status);
  // The event log's end: the host knows then that it has every line.
  if (const std::shared_ptr<event_log> &log = console_event_log()) {
    std::printf("%.*s%zu\n", static_cast<int>(protocol::event_log_ends.size()),
                protocol::event_log_ends.data(), log->lines());
  }
  std::printf("%.*s%d\n", static_cast<int>(protocol::report_ends.size()),
              protocol::report_ends.data(), status);
  std::fflush(stdout);
  std::fflush(stderr);
  drain_console();
  ::sync();
  ::reboot(RB_POWER_OFF);
  // Still running: ending PID 1 panics the kernel, which ends the machine
  // (panic=-1 with qemu's -no-reboot) instead of leaving it up.
  std::perror("exec-tid-check-run: reboot");
  std::exit(status);
}

} // namespace runner
