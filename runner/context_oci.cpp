// The OCI context (--context oci:RUNTIME): each run is a container of an
// OCI runtime (runc, crun, runsc), whose init is the program. For each run
// the runner writes a bundle in a private scratch directory: a read-only
// root holding the program, read-only bind mounts of the host's library
// trees (a dynamic build's loader and libraries), and config.json with the
// program as the process, no terminal, and a network namespace of its own
// with nothing in it. It then runs "RUNTIME [FLAG...] run --bundle DIR ID".
// The verdict names PID 1: ok is status 0 and exactly
// "OK: Child Parent PID 1 == Exec PID 1".
//
// No container, state or bundle outlives its run. A runtime whose run
// ended with status 0 has deleted its container itself; after any other
// end (a failure, the timeout's kill, the runner's interrupt) the runner
// deletes it with "RUNTIME [FLAG...] delete --force ID". A probe container
// first shows whether the runtime can start one here at all.
#include "context_oci.h"

#include "child_process.h"
#include "context.h"
#include "context_plain.h"
#include "discovery.h"
#include "file_descriptor.h"
#include "foreign_program.h"
#include "result.h"
#include "run_record.h"
#include "runtime_call.h"
#include "settings.h"
#include "usage.h"

#include "argument_vector.h"
#include "clock.h"
#include "io.h"
#include "memory_file.h"
#include "paths.h"
#include "spawn.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace runner {
namespace {

using nlohmann::json;

// The directory of the container's root that holds the program; the
// program keeps its own name, by which it starts itself again.
constexpr std::string_view program_directory = "/program/";

// The runtime, its global flags, then words.
base::argument_vector runtime_words(const std::vector<std::string> &runtime,
                                    std::initializer_list<std::string> words) {
  base::argument_vector command(runtime);
  for (const std::string &word : words) {
    command.push_back(word);
  }
  return command;
}

// A bundle in a private scratch directory. It removes every file, link
// and directory it made, in the reverse order, when dropped; nothing is
// removed recursively, so that a mount left inside by accident stops the
// removal instead of letting it reach the host's files.
class bundle {
public:
  // A bundle whose process is words: the program, with its arguments.
  // Each word that is a path (the program, and a scenario launcher's
  // program) names a host file, bound read-only into the container.
  static base::result<bundle> make(const std::vector<std::string> &words);

  bundle(bundle &&other) noexcept : made_(std::exchange(other.made_, {})) {}
  bundle &operator=(bundle &&) = delete;
  bundle(const bundle &) = delete;
  bundle &operator=(const bundle &) = delete;
  ~bundle() {
    while (!made_.empty()) {
      (void)std::remove(made_.back().c_str());
      made_.pop_back();
    }
  }

  [[nodiscard]] const std::string &directory() const { return made_.front(); }
  // The scratch directory's own name, unique on this host while the
  // bundle exists, and as a container's ID made of the letters all
  // runtimes take.
  [[nodiscard]] std::string id() const {
    return directory().substr(directory().rfind('/') + 1);
  }

private:
  bundle() = default;
  base::result<void> add_directory(const std::string &path);
  base::result<void> add_file(const std::string &path, std::string_view text);
  base::result<void> add_link(const std::string &path,
                              const std::string &target);
  // The host's library trees: links made, directories bound read-only.
  base::result<void> add_library_trees(const std::string &root, json &mounts);

  std::vector<std::string> made_; // the scratch directory first
};

base::result<void> bundle::add_directory(const std::string &path) {
  if (::mkdir(path.c_str(), 0700) != 0) {
    return base::last_error("mkdir");
  }
  made_.push_back(path);
  return {};
}

base::result<void> bundle::add_file(const std::string &path,
                                    std::string_view text) {
  base::result<base::file_descriptor> file =
      base::open_file(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!file) {
    return file.failure();
  }
  made_.push_back(path);
  return base::write_all(file->get(), text);
}

base::result<void> bundle::add_link(const std::string &path,
                                    const std::string &target) {
  if (::symlink(target.c_str(), path.c_str()) != 0) {
    return base::last_error("symlink");
  }
  made_.push_back(path);
  return {};
}

json read_only_bind(const std::string &destination, const std::string &source) {
  return {{"destination", destination},
          {"type", "bind"},
          {"source", source},
          {"options", json::array({"rbind", "ro", "nosuid", "nodev"})}};
}

base::result<void> bundle::add_library_trees(const std::string &root,
                                             json &mounts) {
  for (const std::string_view tree : library_trees) {
    const std::string host = "/" + std::string(tree);
    struct stat facts {};
    if (::lstat(host.c_str(), &facts) != 0) {
      continue;
    }
    const std::string inside = root + host;
    base::result<void> added;
    if (S_ISLNK(facts.st_mode)) {
      const base::result<std::string> target = base::read_link(host);
      if (!target) {
        return target.failure();
      }
      added = add_link(inside, *target);
    } else if (S_ISDIR(facts.st_mode)) {
      added = add_directory(inside);
      mounts.push_back(read_only_bind(host, host));
    }
    if (!added) {
      return added;
    }
  }
  return {};
}

base::result<bundle> bundle::make(const std::vector<std::string> &words) {
  const char *scratch = std::getenv("TMPDIR");
  std::string directory =
      std::string(scratch != nullptr && *scratch != '\0' ? scratch : "/tmp") +
      "/exec-tid-check-oci-XXXXXX";
  if (::mkdtemp(directory.data()) == nullptr) {
    return base::last_error("mkdtemp");
  }
  bundle made;
  made.made_.push_back(directory);
  const std::string root = directory + "/rootfs";
  json mounts = json::array();
  for (const std::string &path :
       {root, root + "/proc", root + "/dev",
        root + std::string(program_directory.substr(
                   0, program_directory.size() - 1))}) {
    if (base::result<void> added = made.add_directory(path); !added) {
      return added.failure();
    }
  }
  json args = json::array();
  for (const std::string &word : words) {
    if (!word.starts_with('/')) {
      args.push_back(word);
      continue;
    }
    const std::string inside =
        std::string(program_directory) + word.substr(word.rfind('/') + 1);
    if (base::result<void> added = made.add_file(root + inside, ""); !added) {
      return added.failure();
    }
    mounts.push_back(read_only_bind(inside, word));
    args.push_back(inside);
  }
  mounts.push_back(
      {{"destination", "/proc"}, {"type", "proc"}, {"source", "proc"}});
  mounts.push_back(
      {{"destination", "/dev"},
       {"type", "tmpfs"},
       {"source", "tmpfs"},
       {"options", json::array({"nosuid", "noexec", "mode=755"})}});
  if (base::result<void> added = made.add_library_trees(root, mounts); !added) {
    return added.failure();
  }
  const json config = {
      {"ociVersion", "1.0.2"},
      {"process",
       {{"terminal", false},
        {"user", {{"uid", ::getuid()}, {"gid", ::getgid()}}},
        {"args", args},
        {"env", json::array({"PATH=/usr/bin:/bin"})},
        {"cwd", "/"},
        {"noNewPrivileges", true}}},
      {"root", {{"path", "rootfs"}, {"readonly", true}}},
      {"mounts", mounts},
      {"linux",
       {{"namespaces",
         json::array({json{{"type", "pid"}}, json{{"type", "network"}},
                      json{{"type", "ipc"}}, json{{"type", "uts"}},
                      json{{"type", "mount"}}})}}}};
  if (base::result<void> added =
          made.add_file(directory + "/config.json", config.dump(2) + "\n");
      !added) {
    return added.failure();
  }
  return made;
}

// runsc keeps a lock file beside each container's state in its root
// directory, and leaves it there when it is killed (runsc 20221219): its
// list does not show it, nor does its delete remove it. The root is the
// one --root names among the runtime's flags, else runsc's own default.
constexpr std::string_view runsc_default_root = "/var/run/runsc";

std::string runsc_root(const std::vector<std::string> &runtime) {
  std::string root(runsc_default_root);
  constexpr std::string_view option = "--root";
  for (std::size_t at = 1; at < runtime.size(); ++at) {
    const std::string_view flag = runtime[at];
    if (flag == option && at + 1 < runtime.size()) {
      root = runtime[at + 1];
    } else if (flag.starts_with(option) && flag.size() > option.size() &&
               flag[option.size()] == '=') {
      root = flag.substr(option.size() + 1);
    }
  }
  return root;
}

// The lock file runsc leaves for a container it was killed with: only the
// one named for this container, which the runner made.
void remove_left_locks(const std::vector<std::string> &runtime,
                       const std::string &id) {
  if (std::filesystem::path(runtime.front()).filename() != "runsc") {
    return;
  }
  const std::filesystem::path lock =
      std::filesystem::path(runsc_root(runtime)) /
      (id + "_sandbox:" + id + ".lock");
  std::error_code error;
  if (std::filesystem::is_regular_file(
          std::filesystem::symlink_status(lock, error))) {
    (void)::unlink(lock.c_str());
  }
}

// The container of one run. When dropped, it is deleted by the runtime
// unless the runtime's run has ended it itself; then its bundle is
// removed.
class container {
public:
  container(const std::vector<std::string> &runtime, bundle files)
      : files_(std::move(files)), runtime_(runtime) {}
  container(const container &) = delete;
  container &operator=(const container &) = delete;
  container(container &&) = delete;
  container &operator=(container &&) = delete;
  ~container() {
    if (to_delete_) {
      (void)call_runtime(
          runtime_words(runtime_, {"delete", "--force", files_.id()}), -1,
          base::deadline::after(runtime_step_limit));
      // A container with no cgroupsPath has its cgroups at /ID in each
      // hierarchy. A runtime that failed to start its sandbox can leave
      // them behind, where its delete does not look (runsc 20221219, when
      // its sandbox cannot make its chroot).
      remove_empty_cgroups(files_.id());
    }
    remove_left_locks(runtime_, files_.id());
  }

  // The runtime's run ended with status 0: it has deleted the container.
  void ended_by_runtime() { to_delete_ = false; }

private:
  bundle files_; // removed once the container is deleted
  const std::vector<std::string> &runtime_;
  bool to_delete_ = true;
};

class oci_context final : public context {
public:
  oci_context(std::string_view runtime, const settings &chosen)
      : name_(std::string(oci_prefix) + std::string(runtime)) {
    runtime_.emplace_back(runtime);
    const std::vector<std::string> flags = flags_for(chosen, runtime);
    runtime_.insert(runtime_.end(), flags.begin(), flags.end());
    if (const auto found = chosen.oci_refusals.find(name_);
        found != chosen.oci_refusals.end()) {
      refusal_ = found->second;
    }
  }

  // The probe, before the first run, found it; or this machine cannot
  // execute the program, which a container would not change.
  std::string refusal(const std::string &program) override {
    return refusal_.empty() ? execution_refusal(program) : refusal_;
  }

  base::result<started_run> start(const run_request &request) override {
    base::result<bundle> files = bundle::make(words_of(request));
    if (!files) {
      return files.failure();
    }
    base::argument_vector command = runtime_words(
        runtime_, {"run", "--bundle", files->directory(), files->id()});
    base::result<started_run> started = start_in_own_group(request, command);
    if (started) {
      live_.try_emplace(started->process.pid(), runtime_, std::move(*files));
    }
    return started;
  }

  void finish(run_record &run) override {
    run.rule = ok_rule::namespace_init;
    const auto found = live_.find(run.pid);
    if (found == live_.end()) {
      return;
    }
    if (!run.hung && run.exec_error == 0 && run.ending.exited &&
        run.ending.status == 0) {
      found->second.ended_by_runtime();
    }
    live_.erase(found);
  }

private:
  std::string name_;
  std::string refusal_;
  std::vector<std::string> runtime_; // the runtime, then its flags
  // The containers of the runs going on, by the runtime's PID: those left
  // when the runs stop (an interrupt) are deleted with the context.
  std::map<pid_t, container> live_;
};

// Why the runtime, with these flags after its name, cannot start a
// container here, in the runtime's own first line; empty when it can.
std::string probe_refusal(const std::vector<std::string> &runtime,
                          base::deadline until) {
  // The runner's own file is the probe's process.
  const base::result<std::string> helper = base::read_link("/proc/self/exe");
  if (!helper) {
    return "the runner cannot name its own file for the probe";
  }
  base::result<bundle> files =
      bundle::make({*helper, std::string(probe_argument)});
  if (!files) {
    return "cannot write a bundle: " + files.failure().describe();
  }
  base::result<base::file_descriptor> output =
      base::make_memory_file("oci-probe", MFD_CLOEXEC);
  if (!output) {
    return "cannot be probed: " + output.failure().describe();
  }
  base::argument_vector command = runtime_words(
      runtime, {"run", "--bundle", files->directory(), files->id()});
  container probe(runtime, std::move(*files));
  const std::optional<base::exit_state> ended =
      call_runtime(std::move(command), output->get(), until);
  if (ended && ended->exited && ended->status == 0) {
    probe.ended_by_runtime();
  }
  return probe_verdict(ended, head_of(*output));
}

std::string joined(const std::vector<std::string> &words) {
  std::string text;
  for (const std::string &word : words) {
    text += (text.empty() ? "" : " ") + word;
  }
  return text;
}

// "RUNTIME FLAG... --version": the runtime's first line when its command
// line refuses the flags; empty when it takes them.
std::optional<std::string>
refused_flags(const std::vector<std::string> &runtime) {
  base::result<base::file_descriptor> output =
      base::make_memory_file("oci-flags", MFD_CLOEXEC);
  if (!output) {
    return std::nullopt;
  }
  const std::optional<base::exit_state> ended =
      call_runtime(runtime_words(runtime, {"--version"}), output->get(),
                   base::deadline::after(runtime_step_limit));
  if (ended && ended->exited && ended->status == 0) {
    return std::nullopt;
  }
  return first_line(head_of(*output));
}

// Throws the usage error for flags that the runtime refused: the first
// that it refuses alone, or all of them when none is refused alone.
[[noreturn]] void refuse_flags(const std::string &runtime,
                               const std::vector<std::string> &flags,
                               const std::string &reason) {
  for (const std::string &flag : flags) {
    if (const std::optional<std::string> alone =
            refused_flags({runtime, flag})) {
      std::string message = runtime + " refuses the runtime flag ";
      message += flag;
      message += ": ";
      message += *alone;
      throw usage_refusal{std::move(message)};
    }
  }
  throw usage_refusal{runtime + " refuses the runtime flags " + joined(flags) +
                      ": " + reason};
}

} // namespace

std::vector<std::string> flags_for(const settings &chosen,
                                   std::string_view runtime) {
  std::vector<std::string> flags;
  for (const runtime_flag &given : chosen.runtime_flags) {
    if (given.runtime.empty() || given.runtime == runtime) {
      flags.push_back(given.flag);
    }
  }
  return flags;
}

void probe_oci_contexts(settings &chosen) {
  // Long enough for a slow runtime's start: its container ends at once.
  const auto limit = std::max<std::chrono::seconds>(
      runtime_step_limit, std::chrono::seconds(chosen.timeout_seconds));
  for (const std::string &name : chosen.contexts) {
    if (!name.starts_with(oci_prefix)) {
      continue;
    }
    const std::string runtime = name.substr(oci_prefix.size());
    const std::vector<std::string> flags = flags_for(chosen, runtime);
    std::vector<std::string> command{runtime};
    command.insert(command.end(), flags.begin(), flags.end());
    if (!flags.empty()) {
      if (const std::optional<std::string> refused = refused_flags(command)) {
        refuse_flags(runtime, flags, *refused);
      }
    }
    std::string reason = probe_refusal(command, base::deadline::after(limit));
    // A container that starts without the user's flags and not with them:
    // the flags are the cause, not this machine.
    if (!reason.empty() && !flags.empty() &&
        probe_refusal({runtime}, base::deadline::after(limit)).empty()) {
      std::string message = name + " starts a container without the "
                                   "runtime flags ";
      message += joined(flags);
      message += ", but not with them: ";
      message += reason;
      throw usage_refusal{std::move(message)};
    }
    if (!reason.empty()) {
      reason.insert(0, name + " ");
    }
    chosen.oci_refusals[name] = std::move(reason);
  }
}

std::string oci_runtime_problem(const std::string &runtime) {
  if (runtime.empty()) {
    return "an oci: context names no runtime in ";
  }
  if (!command_found(runtime)) {
    return "no such OCI runtime " + runtime + " in ";
  }
  const std::optional<base::exit_state> ended =
      call_runtime(base::argument_vector{runtime, "--version"}, -1,
                   base::deadline::after(runtime_step_limit));
  if (!ended || !ended->exited || ended->status != 0) {
    return "not an OCI runtime (its --version fails): " + runtime + " in ";
  }
  return {};
}

std::unique_ptr<context> make_oci(const settings &chosen,
                                  std::string_view name) {
  return std::make_unique<oci_context>(name.substr(oci_prefix.size()), chosen);
}

} // namespace runner
