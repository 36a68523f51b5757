// The builds installed beside the runner: in its own directory, and in the
// private directory where builds that are no user commands go; and a
// command as execvp finds it.
#include "discovery.h"

#include "paths.h"
#include "spawn.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace runner {
namespace {

constexpr std::string_view program_name = "exec-tid-check";
constexpr std::string_view scenario_name = "exec-tid-check-scenario";
// Beside the builds, the tools and the scenario launchers are installed
// under the same name.
constexpr std::array<std::string_view, 3> tool_prefixes{
    "exec-tid-check-run", "exec-tid-check-kernel", scenario_name};

// The bare name passes, and so does one that goes on with '-': exec-tid-check-static is a build,
// exec-tid-checker is not. The tools are refused by prefix, so exec-tid-check-run-probe goes with
// exec-tid-check-run, and no build's suffix may begin with run, kernel or scenario.
bool is_build_name(std::string_view name) {
  if (!name.starts_with(program_name) ||
      (name.size() > program_name.size() && name[program_name.size()] != '-')) {
    return false;
  }
  return std::none_of(
      tool_prefixes.begin(), tool_prefixes.end(),
      [name](std::string_view prefix) { return name.starts_with(prefix); });
}

// stat follows links, so a link to an executable file counts. The regular-file test has to stand
// beside X_OK, which a directory passes too when it can be searched.
bool is_program_file(const std::string &path) {
  struct stat facts {};
  return ::stat(path.c_str(), &facts) == 0 && S_ISREG(facts.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

struct directory_closer {
  void operator()(DIR *listing) const { ::closedir(listing); }
};

void add_directory(const std::string &directory,
                   std::vector<std::string> &paths) {
  const std::unique_ptr<DIR, directory_closer> listing(
      ::opendir(directory.c_str()));
  // A directory that cannot be opened adds nothing and is not reported.
  if (!listing) {
    return;
  }
  // Only what this call appends is sorted, since readdir gives no order; the builds of an earlier
  // directory keep their place in front.
  const std::size_t first = paths.size();
  for (const dirent *entry = ::readdir(listing.get()); entry != nullptr;
       entry = ::readdir(listing.get())) {
    if (!is_build_name(entry->d_name)) {
      continue;
    }
    // A build in "/" is "/NAME", not "//NAME".
    std::string path =
        directory + (directory.ends_with('/') ? "" : "/") + entry->d_name;
    if (is_program_file(path)) {
      paths.push_back(std::move(path));
    }
  }
  std::sort(paths.begin() + static_cast<std::ptrdiff_t>(first), paths.end());
}

} // namespace

std::optional<std::string> resolved_path(const std::string &path) {
  std::string resolved(PATH_MAX, '\0');
  if (::realpath(path.c_str(), resolved.data()) == nullptr) {
    return std::nullopt;
  }
  // The string is still PATH_MAX long here; without the cut at realpath's terminator it would
  // carry the trailing null bytes and compare unequal to the same path.
  resolved.resize(resolved.find('\0'));
  return resolved;
}

// For /opt/exec-tid-check-static, name_from is 5 and the suffix "-static", which gives
// /opt/exec-tid-check-scenario-static; /opt/other gives /opt/exec-tid-check-scenario. Without a
// slash the result has no directory either.
std::string scenario_launcher_of(const std::string &program) {
  const std::size_t slash = program.rfind('/');
  const std::size_t name_from = slash == std::string::npos ? 0 : slash + 1;
  const std::string_view name = std::string_view(program).substr(name_from);
  const std::string suffix = is_build_name(name)
                                 ? std::string(name.substr(program_name.size()))
                                 : std::string();
  return program.substr(0, name_from) + std::string(scenario_name) + suffix;
}

std::vector<std::string> find_installed_builds() {
  std::vector<std::string> paths;
  const base::result<std::vector<std::string>> directories =
      base::installation_directories();
  if (!directories) {
    std::fprintf(stderr, "exec-tid-check-run: /proc/self/exe: %s\n",
                 std::strerror(directories.failure().number));
    return paths;
  }
  // The order is that of the directories, and by name only within each.
  for (const std::string &directory : *directories) {
    add_directory(directory, paths);
  }
  return paths;
}

bool command_found(const std::string &command) {
  return command.find('/') == std::string::npos
             ? base::on_path(command)
             : ::access(command.c_str(), X_OK) == 0;
}

} // namespace runner
