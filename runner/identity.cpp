// The process's whole identity across its exec: the kernel promises that
// the process that comes out of an exec from a thread is the one that went
// in, not only by its PID. While the new image runs it is the process's
// only thread; its start time, parent, process group and session are the
// launcher's; the pidfd of the launcher still refers to it, and its end
// reaches that pidfd as well as waitid.
#include "runner.h"

#include "io.h"
#include "numbers.h"
#include "paths.h"

#include <fcntl.h>
#include <poll.h>

namespace runner {
namespace {

constexpr std::string_view pidfd_pid_key = "Pid:";

std::optional<std::string> read_text(const std::string &path) {
  base::result<base::file_descriptor> file = base::open_file(path, O_RDONLY);
  if (!file) {
    return std::nullopt;
  }
  base::result<std::string> text = base::read_to_end(file->get());
  if (!text) {
    return std::nullopt;
  }
  return std::move(*text);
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

std::optional<pid_t> pidfd_pid(const base::file_descriptor &pidfd) {
  if (!pidfd) {
    return std::nullopt;
  }
  const std::optional<std::string> text =
      read_text("/proc/self/fdinfo/" + std::to_string(pidfd.get()));
  if (!text) {
    return std::nullopt;
  }
  std::string_view lines = *text;
  while (!lines.empty()) {
    const std::size_t end = std::min(lines.find('\n'), lines.size());
    std::string_view line = lines.substr(0, end);
    lines.remove_prefix(std::min(end + 1, lines.size()));
    if (line.starts_with(pidfd_pid_key)) {
      line.remove_prefix(pidfd_pid_key.size());
      line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
      return base::parse_number<pid_t>(line);
    }
  }
  return std::nullopt;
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
  if (looks.pidfd_names && *looks.pidfd_names != pid) {
    found.problems.push_back(
        "the runner's pidfd of the launcher no longer refers to the process: "
        "its fdinfo names PID " +
        std::to_string(*looks.pidfd_names));
    found.facts.push_back({"pidfd_names", std::to_string(*looks.pidfd_names)});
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
