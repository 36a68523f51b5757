// Where the programs are: the builds installed beside the runner, the
// scenario launcher beside a build, a command on PATH.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace runner {

// The builds installed beside this runner, sorted by name.
std::vector<std::string> find_installed_builds();
// The scenario launcher beside a build: exec-tid-check-scenario-SUFFIX for
// DIRECTORY/exec-tid-check-SUFFIX, exec-tid-check-scenario beside a
// program of another name.
std::string scenario_launcher_of(const std::string &program);
// The absolute path without links, "." or "..", as realpath(3) gives it.
std::optional<std::string> resolved_path(const std::string &path);
// Whether execvp would find the command: on PATH, or a path.
bool command_found(const std::string &command);

} // namespace runner
