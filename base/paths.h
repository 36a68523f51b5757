// What the file system says of paths: the target of a link, and the files
// installed beside the running program.
#pragma once

#include "result.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// The target of a symbolic link, whatever its length; readlink(2)'s error
// where there is none (EINVAL: the path is no link).
result<std::string> read_link(const std::string &path);

// Relative to the running program's directory, where the builds and tools
// that are no user commands are installed.
inline constexpr std::string_view private_directory =
    "../libexec/exec-tid-check";

// Where this program's installation keeps its files: its own directory,
// then the private one where it exists, with its links resolved. The error
// is the reading of /proc/self/exe's.
result<std::vector<std::string>> installation_directories();

// A file of this name installed beside the running program, the first of
// installation_directories() that holds it, with its links resolved; none
// where neither does.
std::optional<std::string> installed_file(std::string_view name);

} // namespace base
