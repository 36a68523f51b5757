// The process's whole identity across its exec: the kernel promises that
// the process that comes out of an exec from a thread is the one that went
// in, not only by its PID. While the new image runs it is the process's
// only thread; its start time, parent, process group and session are the
// launcher's; the pidfd of the launcher still refers to it, and its end
// reaches that pidfd as well as waitid.
#include "identity.h"

#include "error_words.h"
#include "file_descriptor.h"
#include "lost_process.h"
#include "process_status.h"
#include "result.h"
#include "run_bounds.h"

#include "io.h"
#include "numbers.h"
#include "paths.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <span>
#include <sys/syscall.h>
#include <unistd.h>

namespace runner {
namespace {

// A /proc file that its kernel gives whole in one read when it fits (one
// seq_file record): one read, and more only when the first filled its room.
constexpr std::size_t first_read = 4096;

std::optional<std::string> read_text(const std::string &path) {
  base::result<base::file_descriptor> file = base::open_file(path, O_RDONLY);
  if (!file) {
    return std::nullopt;
  }
  std::string text(first_read, '\0');
  const base::result<std::size_t> count = base::read_some(
      file->get(), std::as_writable_bytes(std::span(text.data(), text.size())));
  if (!count) {
    return std::nullopt;
  }
  text.resize(*count);
  if (*count < first_read) {
    return text;
  }
  base::result<std::string> rest = base::read_to_end(file->get());
  if (!rest) {
    return std::nullopt;
  }
  return text + *rest;
}

// A property read at the start and again later: the first later value that
// differs, if any.
template <class Value>
std::optional<Value> changed(const identity_looks &looks,
                             Value process_identity::*field) {
  if (!looks.at_start) {
    return std::nullopt;
  }
  const Value before = (*looks.at_start).*field;
  for (const std::optional<process_identity> &later :
       {looks.in_new_image, looks.at_end}) {
    if (later && (*later).*field != before) {
      return (*later).*field;
    }
  }
  return std::nullopt;
}

struct kept_field {
  pid_t process_identity::*field;
  std::string_view words; // what changed
  std::string_view key;   // the YAML keys' stem
};
constexpr std::array kept_ids{
    kept_field{&process_identity::parent, "the parent", "parent"},
    kept_field{&process_identity::group, "the process group", "process_group"},
    kept_field{&process_identity::session, "the session", "session"},
};

} // namespace

std::optional<process_identity> read_identity(pid_t pid) {
  const std::optional<std::string> text =
      read_text("/proc/" + std::to_string(pid) + "/stat");
  return text ? process_identity_of(*text) : std::nullopt;
}

std::optional<std::vector<pid_t>> other_live_threads(pid_t pid) {
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  const base::result<std::vector<pid_t>> listed = numbered_entries(task);
  if (!listed) {
    return std::nullopt;
  }
  std::vector<pid_t> alive;
  for (const pid_t tid : *listed) {
    if (tid == pid) {
      continue;
    }
    // A thread gone meanwhile, or one that is only a zombie left to its
    // tracer, runs nothing in the new image.
    const std::optional<std::string> text =
        read_text(task + "/" + std::to_string(tid) + "/stat");
    const std::optional<process_identity> thread =
        text ? process_identity_of(*text) : std::nullopt;
    if (thread && thread->state != 'Z' && thread->state != 'X') {
      alive.push_back(tid);
    }
  }
  return alive;
}

std::optional<std::string> image_of(pid_t pid) {
  base::result<std::string> image =
      base::read_link("/proc/" + std::to_string(pid) + "/exe");
  if (!image) {
    return std::nullopt;
  }
  return std::move(*image);
}

std::optional<int> pidfd_refusal(const base::file_descriptor &pidfd) {
  if (!pidfd) {
    return std::nullopt;
  }
  if (::syscall(SYS_pidfd_send_signal, pidfd.get(), 0, nullptr, 0) == 0) {
    return 0;
  }
  const int number = errno;
  if (number == ENOSYS) {
    return std::nullopt;
  }
  return number;
}

identity_findings judge_identity(const identity_looks &looks, pid_t pid) {
  identity_findings found;
  const std::string name = std::to_string(pid);
  if (looks.other_threads && !looks.other_threads->empty()) {
    std::vector<pid_t> listed{pid};
    listed.insert(listed.end(), looks.other_threads->begin(),
                  looks.other_threads->end());
    found.problems.push_back(
        "the new image is not the process's only thread: /proc/" + name +
        "/task lists " + std::to_string(listed.size()) +
        " threads while it runs");
    found.seen.push_back({"threads_in_new_image", std::move(listed)});
  }
  if (const std::optional<unsigned long long> after =
          changed(looks, &process_identity::start_time)) {
    const std::string before = std::to_string(looks.at_start->start_time);
    found.problems.push_back("the start time changed across the exec: /proc/" +
                             name + "/stat field 22 was " + before + ", then " +
                             std::to_string(*after));
    found.facts.push_back({"start_time_before", before});
    found.facts.push_back({"start_time_after", std::to_string(*after)});
  }
  for (const kept_field &kept : kept_ids) {
    if (const std::optional<pid_t> after = changed(looks, kept.field)) {
      const std::string before = std::to_string((*looks.at_start).*kept.field);
      found.problems.push_back(std::string(kept.words) +
                               " changed across the exec: was " + before +
                               ", then " + std::to_string(*after));
      found.facts.push_back({std::string(kept.key) + "_before", before});
      found.facts.push_back(
          {std::string(kept.key) + "_after", std::to_string(*after)});
    }
  }
  if (looks.pidfd_refusal && *looks.pidfd_refusal != 0) {
    const std::string refusal = error_words(*looks.pidfd_refusal);
    found.problems.push_back(
        "the runner's pidfd of the launcher no longer refers to the process: "
        "a signal 0 through it gives " +
        refusal);
    found.facts.push_back({"pidfd_signal", refusal});
  }
  if (looks.pidfd_ended && !*looks.pidfd_ended) {
    found.problems.emplace_back("the process's end reached waitid but not the "
                                "runner's pidfd of the launcher");
    found.facts.push_back({"pidfd_at_end",
                           "not readable: the kernel says the process has not "
                           "ended"});
  }
  if (looks.end_missed_by_any_child_wait) {
    found.problems.push_back(
        "the process's end reached a wait for its PID, but no wait for any "
        "child reported it within " +
        std::to_string(output_end_bound.count()) + " s of its outputs' end");
  }
  return found;
}

} // namespace runner
