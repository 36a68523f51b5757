// What a runner makes outside itself, and what it finds left by runners
// that no longer run: the events context's cgroups
// (exec-tid-check-events-PID), and the scratch space whose path the
// wrappers get as TMPDIR (exec-tid-check-run-XXXXXX). Each is a directory
// that its runner holds locked (flock) from the moment it has made it, for
// as long as it lives: a runner that is gone, by SIGKILL too, holds no
// lock, and a new runner with the same PID holds a lock of its own, on its
// own directory. A starting runner sweeps every such directory that no
// lock holds: it ends the processes in a cgroup (cgroup.kill) before it
// removes it, and removes a scratch space with whatever is in it, the
// cgroups that a runsc state there names included.
#include "leftovers.h"

#include "file_descriptor.h"
#include "lost_process.h"
#include "result.h"

#include "clock.h"
#include "io.h"
#include "numbers.h"
#include "paths.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace runner {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view scratch_prefix = "exec-tid-check-run-";
// The sweep looks this deep in the cgroup tree for a runner's cgroup, and
// removes cgroups this deep below one.
constexpr int deepest_cgroup = 32;
// How long the processes of a cgroup may take to end once killed.
constexpr std::chrono::seconds ending_bound(10);
constexpr std::chrono::milliseconds ending_step(5);
// How deep a runsc state file may lie in a scratch space: runsc-doNNN/ID.state.
constexpr int deepest_state = 3;
// How often a scratch space is made again where a sweep takes it.
constexpr int making_attempts = 100;
// Where the cgroup hierarchies are mounted, v1 ones below it.
constexpr std::string_view cgroup_root = "/sys/fs/cgroup";

void pause_a_step() {
  const timespec pause{
      0, static_cast<long>(std::chrono::nanoseconds(ending_step).count())};
  ::nanosleep(&pause, nullptr);
}

// Whether a cgroup still holds a process: cgroup v2 says so in
// cgroup.events (its descendants included), v1 lists its own in
// cgroup.procs.
bool holds_processes(const std::string &cgroup) {
  if (const base::result<std::string> events =
          base::read_file(cgroup + "/cgroup.events")) {
    return events->find("populated 1") != std::string::npos;
  }
  const base::result<std::string> procs =
      base::read_file(cgroup + "/cgroup.procs");
  return procs && procs->find_first_not_of(" \n") != std::string::npos;
}

// SIGKILL to each process that cgroup.procs lists.
void kill_listed(const std::string &cgroup) {
  const base::result<std::string> procs =
      base::read_file(cgroup + "/cgroup.procs");
  if (!procs) {
    return;
  }
  for (std::string_view rest = *procs; !rest.empty();) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    if (const std::optional<pid_t> pid =
            base::parse_positive<pid_t>(rest.substr(0, end))) {
      (void)::kill(*pid, SIGKILL);
    }
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
}

// Ends every process of a cgroup: cgroup.kill where the kernel has it
// (Linux 5.14, cgroup v2), else SIGKILL to each one listed, again until
// none is left. False when some are still there after the bound.
bool end_processes(const std::string &cgroup) {
  bool killed_at_once = false;
  if (base::result<base::file_descriptor> kill_file =
          base::open_file(cgroup + "/cgroup.kill", O_WRONLY)) {
    killed_at_once = static_cast<bool>(base::write_all(kill_file->get(), "1"));
  }
  const base::deadline until = base::deadline::after(ending_bound);
  while (holds_processes(cgroup)) {
    if (until.passed()) {
      return false;
    }
    if (!killed_at_once) {
      kill_listed(cgroup);
    }
    pause_a_step();
  }
  return true;
}

// A cgroup and every cgroup below it, deepest first, each removed once its
// processes have ended.
void remove_cgroup_tree(const std::string &cgroup, int depth) {
  std::error_code error;
  if (depth < deepest_cgroup) {
    for (fs::directory_iterator entry(cgroup, error);
         !error && entry != fs::directory_iterator(); entry.increment(error)) {
      std::error_code kind;
      if (entry->is_directory(kind) && !entry->is_symlink(kind)) {
        remove_cgroup_tree(entry->path().string(), depth + 1);
      }
    }
  }
  if (end_processes(cgroup)) {
    (void)::rmdir(cgroup.c_str());
  }
}

// The directory, open and locked by this caller, or none where it cannot
// be opened or another holds its lock.
std::optional<base::file_descriptor> locked(const std::string &path) {
  base::result<base::file_descriptor> directory =
      base::open_file(path, O_RDONLY | O_DIRECTORY);
  if (!directory || ::flock(directory->get(), LOCK_EX | LOCK_NB) != 0) {
    return std::nullopt;
  }
  return std::move(*directory);
}

// exec-tid-check-events-PID, the name the events context gives its
// cgroup.
bool is_events_cgroup_name(std::string_view name) {
  return name.starts_with(events_cgroup_prefix) &&
         base::is_positive_digits(name.substr(events_cgroup_prefix.size()));
}

// Whether the process of that PID is one of this project's, perhaps a
// runner of a version that takes no lock: its cgroup is left while it
// runs. A PID used again by any other program is no runner.
bool is_running_runner(const std::string &pid) {
  const base::result<std::string> command =
      base::read_file("/proc/" + pid + "/comm");
  return command && command->starts_with("exec-tid-check");
}

// Every runner's cgroup below directory that no runner holds.
void sweep_cgroups_below(const std::string &directory, int depth) {
  std::error_code error;
  for (fs::directory_iterator entry(directory, error);
       !error && entry != fs::directory_iterator(); entry.increment(error)) {
    std::error_code kind;
    if (!entry->is_directory(kind) || entry->is_symlink(kind)) {
      continue;
    }
    const std::string path = entry->path().string();
    const std::string name = entry->path().filename().string();
    if (is_events_cgroup_name(name)) {
      if (!is_running_runner(name.substr(events_cgroup_prefix.size()))) {
        remove_left_cgroup(path);
      }
    } else if (depth < deepest_cgroup) {
      sweep_cgroups_below(path, depth + 1);
    }
  }
}

// Each place of a cgroup hierarchy: the root itself where it is one, and
// each directory mounted below it.
std::vector<std::string> cgroup_hierarchies() {
  std::vector<std::string> places;
  if (::access((std::string(cgroup_root) + "/cgroup.procs").c_str(), F_OK) ==
      0) {
    places.emplace_back(cgroup_root);
  }
  std::error_code error;
  for (fs::directory_iterator entry(cgroup_root, error);
       !error && entry != fs::directory_iterator(); entry.increment(error)) {
    std::error_code kind;
    if (entry->is_directory(kind) && !entry->is_symlink(kind) &&
        ::access((entry->path() / "cgroup.procs").c_str(), F_OK) == 0) {
      places.push_back(entry->path().string());
    }
  }
  return places;
}

// Whether a cgroup path is absolute and stays below each hierarchy.
bool is_safe_cgroup_path(const std::string &named) {
  const fs::path parts(named);
  return named.starts_with('/') && named.size() > 1 &&
         std::none_of(parts.begin(), parts.end(),
                      [](const fs::path &part) { return part == ".."; });
}

// The cgroupsPath of an OCI configuration (linux.cgroupsPath) or of a
// runsc state (spec.linux.cgroupsPath), where it names one.
std::optional<std::string> cgroups_path_in(const nlohmann::json &document) {
  const nlohmann::json *linux_part = nullptr;
  if (document.is_object() && document.contains("linux")) {
    linux_part = &document["linux"];
  } else if (document.is_object() && document.contains("spec") &&
             document["spec"].is_object() &&
             document["spec"].contains("linux")) {
    linux_part = &document["spec"]["linux"];
  }
  if (linux_part == nullptr || !linux_part->is_object() ||
      !linux_part->contains("cgroupsPath") ||
      !(*linux_part)["cgroupsPath"].is_string()) {
    return std::nullopt;
  }
  std::string named = (*linux_part)["cgroupsPath"].get<std::string>();
  return is_safe_cgroup_path(named) ? std::optional(std::move(named))
                                    : std::nullopt;
}

// The cgroup a file of a runsc state directory names. runsc keeps
// ID_sandbox:ID.lock and .state beside the container's config.json; a
// container with no cgroupsPath has its cgroups at /ID in each hierarchy
// (runsc 20221219), and a runsc killed early leaves the lock alone.
std::optional<std::string> named_cgroup(const fs::path &file) {
  const std::string name = file.filename().string();
  const std::string extension = file.extension().string();
  if (name == "config.json" || extension == ".state") {
    const base::result<std::string> text = base::read_file(file.string());
    if (!text) {
      return std::nullopt;
    }
    return cgroups_path_in(
        nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false));
  }
  constexpr std::string_view sandbox_mark = "_sandbox:";
  const std::size_t mark = name.find(sandbox_mark);
  if (extension != ".lock" || mark == std::string::npos || mark == 0) {
    return std::nullopt;
  }
  const std::string id = "/" + name.substr(0, mark);
  return id.find('/', 1) == std::string::npos && is_safe_cgroup_path(id)
             ? std::optional(id)
             : std::nullopt;
}

// The cgroups that the runsc states in a scratch space name, added to
// named where they are not among them yet.
void note_state_cgroups(const std::string &scratch,
                        std::vector<std::string> &named) {
  std::error_code error;
  for (fs::recursive_directory_iterator entry(scratch, error);
       !error && entry != fs::recursive_directory_iterator();
       entry.increment(error)) {
    if (entry.depth() >= deepest_state) {
      entry.disable_recursion_pending();
    }
    std::error_code kind;
    if (entry->is_regular_file(kind)) {
      if (std::optional<std::string> cgroup = named_cgroup(entry->path());
          cgroup &&
          std::find(named.begin(), named.end(), *cgroup) == named.end()) {
        named.push_back(std::move(*cgroup));
      }
    }
  }
}

// Whether a process's command line names the scratch space: runsc's
// sandbox and gofer, which leave the wrapper's process group and may
// outlive it, name their root there.
bool names_scratch(const std::string &pid, const std::string &scratch) {
  const base::result<std::string> command =
      base::read_file("/proc/" + pid + "/cmdline");
  return command && command->find(scratch + "/") != std::string::npos;
}

// Ends every process that names the scratch space, and waits, within the
// bound, for each to end. A pidfd makes sure the signal reaches the
// process that was looked at.
void end_processes_naming(const std::string &scratch) {
  std::vector<base::file_descriptor> ending;
  std::error_code error;
  for (fs::directory_iterator entry("/proc", error);
       !error && entry != fs::directory_iterator(); entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (!base::is_positive_digits(name) || !names_scratch(name, scratch)) {
      continue;
    }
    const std::optional<pid_t> pid = base::parse_positive<pid_t>(name);
    base::result<base::file_descriptor> pidfd =
        pid ? open_pidfd(*pid) : base::error{ESRCH, "pidfd_open"};
    if (pidfd && names_scratch(name, scratch) &&
        ::syscall(SYS_pidfd_send_signal, pidfd->get(), SIGKILL, nullptr, 0) ==
            0) {
      ending.push_back(std::move(*pidfd));
    }
  }
  const base::deadline until = base::deadline::after(ending_bound);
  for (const base::file_descriptor &pidfd : ending) {
    // A pidfd is readable once its process has ended.
    pollfd ended{pidfd.get(), POLLIN, 0};
    (void)::poll(&ended, 1, static_cast<int>(until.left().count()));
  }
}

// Rootless podman's pause process, which holds its user namespace and
// outlives every podman call: its PID is in the file pause.pid of podman's
// temporary directory, which the podman context keeps in its scratch space.
// Where that PID is podman's pause still, of the user whose scratch space
// it is, every process in its user namespace is ended (the containers of
// a runner killed with SIGKILL, their conmon), then the pause itself
// (SIGKILL: it ignores SIGTERM).
void end_pause_process(const std::string &scratch) {
  const base::result<std::string> text =
      base::read_file(scratch + "/tmp/pause.pid");
  if (!text) {
    return;
  }
  const std::optional<pid_t> pause =
      base::parse_positive<pid_t>(std::string_view(*text).substr(
          0, std::min(text->find_first_not_of("0123456789"), text->size())));
  if (!pause) {
    return;
  }
  const std::string place = "/proc/" + std::to_string(*pause);
  base::result<base::file_descriptor> pause_fd = open_pidfd(*pause);
  const base::result<std::string> name = base::read_file(place + "/comm");
  const base::result<std::string> space = base::read_link(place + "/ns/user");
  struct stat owner {};
  struct stat scratch_facts {};
  if (!pause_fd || !name || *name != "podman pause\n" || !space ||
      ::stat(place.c_str(), &owner) != 0 ||
      ::stat(scratch.c_str(), &scratch_facts) != 0 ||
      owner.st_uid != scratch_facts.st_uid) {
    return;
  }
  std::vector<base::file_descriptor> ending;
  std::error_code error;
  for (fs::directory_iterator entry("/proc", error);
       !error && entry != fs::directory_iterator(); entry.increment(error)) {
    const std::string pid = entry->path().filename().string();
    const std::optional<pid_t> number = base::parse_positive<pid_t>(pid);
    if (!number || *number == *pause) {
      continue;
    }
    // The namespace looked at again once the pidfd holds the process.
    base::result<base::file_descriptor> pidfd = open_pidfd(*number);
    const base::result<std::string> its =
        base::read_link(entry->path().string() + "/ns/user");
    if (pidfd && its && *its == *space &&
        ::syscall(SYS_pidfd_send_signal, pidfd->get(), SIGKILL, nullptr, 0) ==
            0) {
      ending.push_back(std::move(*pidfd));
    }
  }
  if (::syscall(SYS_pidfd_send_signal, pause_fd->get(), SIGKILL, nullptr, 0) ==
      0) {
    ending.push_back(std::move(*pause_fd));
  }
  const base::deadline until = base::deadline::after(ending_bound);
  for (const base::file_descriptor &pidfd : ending) {
    // A pidfd is readable once its process has ended.
    pollfd ended{pidfd.get(), POLLIN, 0};
    (void)::poll(&ended, 1, static_cast<int>(until.left().count()));
  }
}

// A scratch space and what is in it, after the processes that name it (and
// a pause process it holds the PID of) and the cgroups its runsc states
// name, and those noted before, in every hierarchy.
void remove_scratch(const std::string &path, std::vector<std::string> named) {
  end_pause_process(path);
  end_processes_naming(path);
  note_state_cgroups(path, named);
  for (const std::string &cgroup : named) {
    remove_named_cgroups(cgroup);
  }
  std::error_code error;
  fs::remove_all(path, error);
}

constexpr std::string_view shared_temporary = "/tmp";

std::string temporary_directory() {
  const char *named = std::getenv("TMPDIR");
  return named != nullptr && *named != '\0' ? named
                                            : std::string(shared_temporary);
}

// Where a scratch space is made: in TMPDIR where others may enter it, else
// in /tmp. runsc do (20221219) cannot start its sandbox below a directory
// that others may not enter, and leaves its cgroups each time; the scratch
// space itself is the runner's alone.
std::string scratch_parent() {
  std::string tmpdir = temporary_directory();
  struct stat facts {};
  return ::stat(tmpdir.c_str(), &facts) == 0 && (facts.st_mode & S_IXOTH) != 0
             ? tmpdir
             : std::string(shared_temporary);
}

// Every scratch space in a directory that no runner holds.
void sweep_scratch_spaces_in(const std::string &directory) {
  std::error_code error;
  for (fs::directory_iterator entry(directory, error);
       !error && entry != fs::directory_iterator(); entry.increment(error)) {
    std::error_code kind;
    if (!entry->path().filename().string().starts_with(scratch_prefix) ||
        !entry->is_directory(kind) || entry->is_symlink(kind)) {
      continue;
    }
    const std::string path = entry->path().string();
    if (const std::optional<base::file_descriptor> lock = locked(path)) {
      // The cgroup named after it, where a podman context put its
      // containers' cgroups, goes too, their processes ended first.
      remove_scratch(path, {"/" + entry->path().filename().string()});
    }
  }
}

} // namespace

base::result<std::optional<base::file_descriptor>>
hold_as_made(const std::string &path) {
  base::result<base::file_descriptor> directory =
      base::open_file(path, O_RDONLY | O_DIRECTORY);
  if (!directory) {
    (void)::rmdir(path.c_str());
    return directory.failure();
  }
  struct stat opened {};
  struct stat named {};
  if (::flock(directory->get(), LOCK_EX | LOCK_NB) == 0 &&
      ::fstat(directory->get(), &opened) == 0 &&
      ::stat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
      opened.st_ino == named.st_ino) {
    return std::optional<base::file_descriptor>(std::move(*directory));
  }
  return std::optional<base::file_descriptor>();
}

void remove_named_cgroups(const std::string &cgroup) {
  if (!is_safe_cgroup_path(cgroup)) {
    return;
  }
  for (const std::string &hierarchy : cgroup_hierarchies()) {
    // Within the hierarchy's own file system: never another hierarchy
    // mounted there, nor the directory above them.
    const std::string path = hierarchy + cgroup;
    struct stat facts {};
    struct stat root {};
    if (::lstat(path.c_str(), &facts) == 0 && S_ISDIR(facts.st_mode) &&
        ::stat(hierarchy.c_str(), &root) == 0 && facts.st_dev == root.st_dev &&
        facts.st_ino != root.st_ino) {
      remove_cgroup_tree(path, 0);
    }
  }
}

void remove_left_cgroup(const std::string &path) {
  if (const std::optional<base::file_descriptor> lock = locked(path)) {
    remove_cgroup_tree(path, 0);
  }
}

void sweep_left_behind() {
  // The events context makes its cgroups in cgroup v2 alone.
  for (const std::string &hierarchy : cgroup_hierarchies()) {
    if (::access((hierarchy + "/cgroup.controllers").c_str(), F_OK) == 0) {
      sweep_cgroups_below(hierarchy, 0);
    }
  }
  sweep_scratch_spaces_in(temporary_directory());
  if (temporary_directory() != shared_temporary) {
    sweep_scratch_spaces_in(std::string(shared_temporary));
  }
}

// Made again where another runner's sweep takes it first, in the moment
// between its making and its lock.
base::result<scratch_space> scratch_space::make(std::size_t longest) {
  constexpr std::string_view unique = "XXXXXX";
  std::string parent = scratch_parent();
  if (parent.size() + 1 + scratch_prefix.size() + unique.size() > longest) {
    parent = shared_temporary;
  }
  for (int attempt = 0;; ++attempt) {
    std::string path =
        parent + "/" + std::string(scratch_prefix) + std::string(unique);
    if (::mkdtemp(path.data()) == nullptr) {
      return base::last_error("mkdtemp");
    }
    base::result<std::optional<base::file_descriptor>> held =
        hold_as_made(path);
    if (!held) {
      return held.failure();
    }
    if (*held) {
      return scratch_space(std::move(path), std::move(**held));
    }
    if (attempt == making_attempts) {
      return base::error{EAGAIN, "flock of " + path};
    }
  }
}

void scratch_space::note_cgroups() { note_state_cgroups(path_, noted_); }

scratch_space::~scratch_space() {
  if (path_.empty()) {
    return;
  }
  // Out of memory while it lists the directory, what it could not list
  // stays: a destructor does not throw.
  try {
    remove_scratch(path_, std::move(noted_));
  } catch (...) {
    (void)::rmdir(path_.c_str());
  }
}

scratch_space::scratch_space(scratch_space &&other) noexcept
    : path_(std::exchange(other.path_, {})), lock_(std::move(other.lock_)),
      noted_(std::move(other.noted_)) {}

} // namespace runner
