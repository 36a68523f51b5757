// A run the runner killed and whose end never came: what the kernel still
// shows of it, for the report. The kernel promises the end of every killed
// child to its parent; one that breaks the promise (a fault at the exec can
// leave the PID naming no thread) is told from one that is merely slow only
// by what /proc and the wait calls say.
#include "lost_process.h"

#include "error_words.h"
#include "file_descriptor.h"
#include "result.h"

#include "numbers.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace runner {
namespace {

std::string pidfd_fact(const base::file_descriptor &pidfd) {
  if (!pidfd) {
    return "none: pidfd_open failed when the run was killed";
  }
  pollfd ready{pidfd.get(), POLLIN, 0};
  const int got = ::poll(&ready, 1, 0);
  if (got < 0) {
    return "poll failed: " + error_words(errno);
  }
  return got > 0 && (ready.revents & POLLIN) != 0
             ? "readable: the kernel says the process has ended"
             : "not readable: the kernel says the process has not ended";
}

// Asked without reaping, so that an end that comes later is still the
// run loop's to reap.
std::string waitid_fact(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info,
               WEXITED | WNOHANG | WNOWAIT | __WALL) != 0) {
    return "-1, " + error_words(errno);
  }
  if (info.si_pid == 0) {
    return "0, and no end to report";
  }
  return "0, an end: code " + std::to_string(info.si_code) + ", status " +
         std::to_string(info.si_status);
}

} // namespace

// No guest has more entries in /proc or threads in one process than this;
// a listing is cut there.
constexpr std::size_t max_entries = 1 << 20;

base::result<std::vector<pid_t>> numbered_entries(const std::string &path) {
  std::error_code error;
  std::filesystem::directory_iterator entry(path, error);
  if (error) {
    return base::error{error.value(), "opendir"};
  }
  std::vector<pid_t> numbers;
  for (std::size_t seen = 0;
       !error && entry != std::filesystem::directory_iterator() &&
       seen < max_entries;
       entry.increment(error), ++seen) {
    if (const std::optional<pid_t> number =
            base::parse_positive<pid_t>(entry->path().filename().native())) {
      numbers.push_back(*number);
    }
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

base::result<base::file_descriptor> open_pidfd(pid_t pid) {
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) {
    return base::last_error("pidfd_open");
  }
  return base::file_descriptor(static_cast<int>(fd));
}

lost_process_view look_at_lost_process(pid_t pid,
                                       const base::file_descriptor &pidfd) {
  lost_process_view view;
  const std::string name = std::to_string(pid);
  view.facts.push_back({"pidfd", pidfd_fact(pidfd)});
  view.facts.push_back({"waitid", waitid_fact(pid)});
  // A PID can be listed and yet not open: the listing goes by the thread
  // group's ID, the lookup by a thread's.
  const base::result<std::vector<pid_t>> listed = numbered_entries("/proc");
  view.facts.push_back(
      {"proc_listing",
       !listed ? "/proc cannot be read: " + error_words(listed.failure().number)
       : std::binary_search(listed->begin(), listed->end(), pid)
           ? "lists " + name
           : "does not list " + name});
  struct stat facts {};
  const std::string entry = "/proc/" + name;
  view.facts.push_back({"proc_entry", ::stat(entry.c_str(), &facts) == 0
                                          ? entry + " is there"
                                          : entry + ": " + error_words(errno)});
  view.threads.key = "proc_threads";
  if (const base::result<std::vector<pid_t>> threads =
          numbered_entries(entry + "/task")) {
    view.threads.numbers = *threads;
  }
  return view;
}

} // namespace runner
