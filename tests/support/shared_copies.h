// Copies of programs in a directory that every user may enter, for a test
// that runs them as another user: the build tree may lie below a directory
// that only its owner enters (a clone under root's home, or in mktemp -d).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace exec_tid_check_test {

class SharedCopies {
public:
  // Copies those of the files that exist; the copies keep their names.
  explicit SharedCopies(const std::vector<std::filesystem::path> &files);
  SharedCopies(const SharedCopies &) = delete;
  SharedCopies &operator=(const SharedCopies &) = delete;
  SharedCopies(SharedCopies &&) = delete;
  SharedCopies &operator=(SharedCopies &&) = delete;
  ~SharedCopies();

  // Empty once the copies are made; else why they could not be, for a
  // test to skip with.
  [[nodiscard]] const std::string &refusal() const { return refusal_; }
  // The copy of a file of that name.
  [[nodiscard]] std::string path(const std::string &name) const;

private:
  std::filesystem::path directory_;
  std::string refusal_;
};

// Why another user could not reach the path: the first directory on its
// way that others may not search; empty where every one may be searched.
std::string unreachable_by_others(const std::filesystem::path &path);

} // namespace exec_tid_check_test
