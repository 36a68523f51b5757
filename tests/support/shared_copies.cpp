/*
 * Finds a parent directory that other users can reach, makes a fresh directory in it, copies the
 * given files there and removes everything in the destructor. The constructor does all the work
 * and records a failure in refusal_, so a caller must look at refusal() before relying on path().
 */
#include "shared_copies.h"

#include <stdlib.h>
#include <sys/stat.h>

namespace exec_tid_check_test {
namespace {

// Where the copies may go: the temporary directory the test was given,
// then the ones every Linux machine has.
std::vector<std::filesystem::path> candidate_parents() {
  std::error_code none;
  std::vector<std::filesystem::path> parents;
  const std::filesystem::path temporary =
      std::filesystem::temp_directory_path(none);
  if (!none) {
    parents.push_back(temporary);
  }
  // When the temporary directory is /tmp itself, it is simply tried twice.
  parents.emplace_back("/tmp");
  parents.emplace_back("/dev/shm");
  return parents;
}

} // namespace

std::string unreachable_by_others(const std::filesystem::path &path) {
  // The climb to the root needs an absolute path, as a relative one would end at an empty path.
  // The blocking directory nearest the path is named: for /a/b/c with only /a closed, that is /a.
  std::filesystem::path directory = std::filesystem::absolute(path);
  for (std::filesystem::path at = directory;; at = at.parent_path()) {
    struct stat status {};
    if (stat(at.c_str(), &status) != 0) {
      return at.string() + " cannot be examined";
    }
    if (S_ISDIR(status.st_mode) && (status.st_mode & S_IXOTH) == 0) {
      return at.string() + " may be searched by its owner and group only";
    }
    if (at == at.parent_path()) {
      return {};
    }
  }
}

SharedCopies::SharedCopies(const std::vector<std::filesystem::path> &files) {
  std::string reasons;
  for (const std::filesystem::path &parent : candidate_parents()) {
    const std::string why = unreachable_by_others(parent);
    if (!why.empty()) {
      reasons += (reasons.empty() ? "" : "; ") + why;
      continue;
    }
    std::string pattern = (parent / "exec-tid-check-shared-XXXXXX").string();
    // mkdtemp gives the directory mode 0700, so others can enter only after the chmod.
    if (mkdtemp(pattern.data()) == nullptr ||
        chmod(pattern.c_str(), 0755) != 0) {
      reasons += (reasons.empty() ? "" : "; ") + pattern + " cannot be made";
      continue;
    }
    directory_ = pattern;
    break;
  }
  if (directory_.empty()) {
    refusal_ = "no directory that another user can reach: " + reasons;
    return;
  }
  for (const std::filesystem::path &file : files) {
    std::error_code absent;
    const std::filesystem::path copy = directory_ / file.filename();
    // copy_file returns false for an absent file, which is passed over without a refusal.
    if (std::filesystem::copy_file(file, copy, absent) &&
        chmod(copy.c_str(), 0755) != 0) {
      refusal_ = copy.string() + " cannot be made executable by others";
    }
  }
}

SharedCopies::~SharedCopies() {
  // With an error_code a failed removal does not throw out of the destructor.
  std::error_code ignored;
  if (!directory_.empty()) {
    std::filesystem::remove_all(directory_, ignored);
  }
}

std::string SharedCopies::path(const std::string &name) const {
  return (directory_ / name).string();
}

} // namespace exec_tid_check_test
