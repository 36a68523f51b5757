#include "runner.h"

#include <dirent.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char program_name[] = "exec-tid-check";
// Beside the builds, the tools are installed under the same name.
constexpr const char *tool_prefixes[] = {"exec-tid-check-run",
                                         "exec-tid-check-kernel"};
// Relative to the runner's own directory: where builds that are not user
// commands are installed.
constexpr char private_directory[] = "../libexec/exec-tid-check";

bool starts_with(const char *text, const char *prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

bool is_build_name(const char *name) {
  const size_t length = strlen(program_name);
  if (strncmp(name, program_name, length) != 0 ||
      (name[length] != '\0' && name[length] != '-')) {
    return false;
  }
  for (const char *prefix : tool_prefixes) {
    if (starts_with(name, prefix)) {
      return false;
    }
  }
  return true;
}

bool is_program_file(const char *path) {
  struct stat facts {};
  return stat(path, &facts) == 0 && S_ISREG(facts.st_mode) &&
         access(path, X_OK) == 0;
}

int compare_paths(const void *left, const void *right) {
  return strcmp(*static_cast<char *const *>(left),
                *static_cast<char *const *>(right));
}

size_t add_directory(const char *directory, char **paths, size_t count,
                     size_t capacity) {
  DIR *listing = opendir(directory);
  if (listing == nullptr) {
    return count;
  }
  const size_t first = count;
  for (dirent *entry = readdir(listing); entry != nullptr && count < capacity;
       entry = readdir(listing)) {
    if (!is_build_name(entry->d_name)) {
      continue;
    }
    // A build in "/" is "/NAME", not "//NAME".
    const char *separator =
        directory[0] != '\0' && directory[strlen(directory) - 1] == '/' ? ""
                                                                        : "/";
    char *path = nullptr;
    if (asprintf(&path, "%s%s%s", directory, separator, entry->d_name) < 0) {
      break;
    }
    if (is_program_file(path)) {
      paths[count++] = path;
    } else {
      free(path);
    }
  }
  closedir(listing);
  qsort(paths + first, count - first, sizeof *paths, compare_paths);
  return count;
}

} // namespace

size_t find_installed_builds(char **paths, size_t capacity) {
  char own[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", own, sizeof own - 1);
  if (length <= 0) {
    perror("exec-tid-check-run: /proc/self/exe");
    return 0;
  }
  own[length] = '\0';
  char *slash = strrchr(own, '/');
  if (slash == nullptr) {
    return 0;
  }
  *slash = '\0';
  const char *own_directory = own[0] != '\0' ? own : "/";
  size_t count = add_directory(own_directory, paths, 0, capacity);
  char *private_path = nullptr;
  if (asprintf(&private_path, "%s/%s", own, private_directory) >= 0) {
    char resolved[PATH_MAX];
    if (realpath(private_path, resolved) != nullptr) {
      count = add_directory(resolved, paths, count, capacity);
    }
    free(private_path);
  }
  return count;
}
