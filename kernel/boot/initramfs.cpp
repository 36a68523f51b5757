// The guest's initramfs: a cpio "newc" archive (newc_archive.h) that
// holds the runner as /init, the builds of one architecture in /bin, and
// what the dynamic builds load.
#include "boot/initramfs.h"

#include "boot/newc_archive.h"
#include "helper_programs.h"
#include "loaded_libraries.h"
#include "memory_file.h"
#include "tool_message.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace kernel {
namespace {

constexpr std::string_view guest_runner = "bin/exec-tid-check-run";
// The loader lists a build's libraries in milliseconds; this is a wide
// margin for a loaded machine.
constexpr std::chrono::seconds loader_listing_bound(60);
// For the test suite only: programs put into /bin in place of the
// machine's builds (paths separated by ':'), each named as a build,
// exec-tid-check-FILE-NAME, for the runner to find it.
constexpr const char *stand_ins_variable = "EXEC_TID_CHECK_KERNEL_STAND_INS";

// The loader, the libraries it lists, and the unwinder beside libc.
bool write_libraries(newc_writer &out, const std::string &build,
                     const std::string &interpreter) {
  const base::loaded_files loaded =
      base::loaded_by(build, interpreter, loader_listing_bound);
  if (!loaded.problem.empty()) {
    say(interpreter + " --list " + build + " failed: " + loaded.problem);
    return false;
  }
  return std::ranges::all_of(loaded.paths, [&out](const std::string &path) {
    return out.write_host_file(path);
  });
}

bool write_build(newc_writer &out, std::string_view name,
                 const std::string &path) {
  const base::result<std::string> interpreter = base::program_interpreter(path);
  if (!interpreter) {
    say(path + " is not an ELF program");
    return false;
  }
  return out.write_file(path, "bin/" + std::string(name)) &&
         (interpreter->empty() || write_libraries(out, path, *interpreter));
}

std::vector<std::string> stand_in_builds() {
  const char *value = std::getenv(stand_ins_variable);
  std::vector<std::string> paths;
  for (std::string_view list = value == nullptr ? "" : value; !list.empty();) {
    const std::size_t colon = std::min(list.find(':'), list.size());
    if (colon > 0) {
      paths.emplace_back(list.substr(0, colon));
    }
    list.remove_prefix(std::min(colon + 1, list.size()));
  }
  return paths;
}

// The scenario launcher of a build: exec-tid-check-scenario-SUFFIX beside
// exec-tid-check-SUFFIX, where the guest's runner looks for it.
std::string scenario_launcher_name(std::string_view build) {
  constexpr std::string_view program = "exec-tid-check";
  return "exec-tid-check-scenario" +
         std::string(build.substr(std::min(program.size(), build.size())));
}

// A launcher that is not installed is left out: the guest's runner then
// skips its scenarios, naming the file.
bool write_scenario_launcher(newc_writer &out, std::string_view build) {
  const std::string name = scenario_launcher_name(build);
  const std::optional<std::string> path = installed_file(name);
  if (!path) {
    say(name + " is not installed, left out");
    return true;
  }
  return write_build(out, name, *path);
}

bool write_builds(newc_writer &out, const machine &target, bool scenarios) {
  const std::vector<std::string> stand_ins = stand_in_builds();
  if (!stand_ins.empty()) {
    return std::ranges::all_of(stand_ins, [&out](const std::string &path) {
      return write_build(out,
                         "exec-tid-check-" +
                             std::filesystem::path(path).filename().string(),
                         path);
    });
  }
  std::size_t found = 0;
  for (const std::string_view name : target.builds) {
    const std::optional<std::string> path = installed_file(name);
    if (!path) {
      say(std::string(name) + " is not installed, left out");
      continue;
    }
    if (!write_build(out, name, *path) ||
        (scenarios && !write_scenario_launcher(out, name))) {
      return false;
    }
    ++found;
  }
  if (found == 0) {
    say("no build for " + std::string(target.arch) + " is installed");
    return false;
  }
  return true;
}

bool write_contents(newc_writer &out, const machine &target, bool scenarios) {
  const std::optional<std::string> runner = installed_file(target.runner);
  if (!runner) {
    say("the " + std::string(target.arch) + " guest's runner " +
        std::string(target.runner) + " is not installed beside this tool");
    return false;
  }
  if (!out.write_directory("dev") || !out.write_directory("proc") ||
      !out.write_file(*runner, std::string(guest_runner)) ||
      !out.write_symlink("init", guest_runner)) {
    return false;
  }
  return write_builds(out, target, scenarios) && out.write_trailer();
}

} // namespace

std::optional<base::file_descriptor> make_initramfs(const machine &target,
                                                    bool scenarios) {
  // Inherited by qemu, which reads it by its /proc/self/fd path.
  base::result<base::file_descriptor> file =
      base::make_memory_file("exec-tid-check-initramfs", 0);
  if (!file) {
    say(file.failure().call + ": " + std::strerror(file.failure().number));
    return std::nullopt;
  }
  newc_writer out(std::move(*file));
  if (!write_contents(out, target, scenarios)) {
    return std::nullopt;
  }
  return out.take();
}

} // namespace kernel
