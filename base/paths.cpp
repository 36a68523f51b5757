/*
 * The search starts from the kernel's own record of the running executable, not from argv[0] or
 * the working directory. installed_file goes through the places that installation_directories
 * names, which in turn reads /proc/self/exe through read_link. Nothing is cached between calls.
 */
#include "paths.h"

#include <climits>
#include <filesystem>
#include <unistd.h>

namespace base {

result<std::string> read_link(const std::string &path) {
  // A link's target is at most a page on Linux; a longer answer (one of
  // /proc's) is asked again with room for it.
  std::string target(PATH_MAX, '\0');
  for (;;) {
    const ssize_t length =
        ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0) {
      return last_error("readlink");
    }
    // readlink cuts a long target without an error, so an answer that fills the buffer may be
    // incomplete: 4096 bytes in a buffer of 4096 is asked again with 8192.
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

result<std::vector<std::string>> installation_directories() {
  const result<std::string> own = read_link("/proc/self/exe");
  if (!own) {
    return own.failure();
  }
  const std::size_t slash = own->rfind('/');
  if (slash == std::string::npos) {
    return std::vector<std::string>{};
  }
  const std::string own_directory = own->substr(0, slash);
  // For /tool the slash is at 0 and the directory comes out empty, so / stands in.
  std::vector<std::string> directories{own_directory.empty() ? "/"
                                                             : own_directory};
  std::error_code failure;
  const std::filesystem::path private_path = std::filesystem::canonical(
      own_directory + "/" + std::string(private_directory), failure);
  if (!failure) {
    directories.push_back(private_path.string());
  }
  return directories;
}

std::optional<std::string> installed_file(std::string_view name) {
  const result<std::vector<std::string>> directories =
      installation_directories();
  if (!directories) {
    return std::nullopt;
  }
  for (const std::string &directory : *directories) {
    std::error_code failure;
    // canonical fails on a path that does not exist, so it is the existence test too.
    const std::filesystem::path found = std::filesystem::canonical(
        std::filesystem::path(directory) / name, failure);
    if (!failure) {
      return found.string();
    }
  }
  return std::nullopt;
}

} // namespace base
