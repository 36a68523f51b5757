// A directory of the test's own that is removed afterwards, and files
// written into it: its owner, and a fixture that holds one.
#pragma once

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

namespace exec_tid_check_test {

// A directory made by mkdtemp in where, its name the stem and six
// characters of mkdtemp's choosing; removed with all it holds when its
// owner goes.
class TemporaryDirectory {
public:
  explicit TemporaryDirectory(const std::string &stem,
                              const std::filesystem::path &where =
                                  std::filesystem::temp_directory_path()) {
    std::string pattern = (where / (stem + "XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
      refusal_ = pattern + ": " + strerror(errno);
      return;
    }
    path_ = pattern;
  }
  TemporaryDirectory(const TemporaryDirectory &) = delete;
  TemporaryDirectory &operator=(const TemporaryDirectory &) = delete;
  TemporaryDirectory(TemporaryDirectory &&) = delete;
  TemporaryDirectory &operator=(TemporaryDirectory &&) = delete;
  ~TemporaryDirectory() {
    std::error_code ignored;
    if (!path_.empty()) {
      std::filesystem::remove_all(path_, ignored);
    }
  }

  // Empty where the directory could not be made.
  [[nodiscard]] const std::filesystem::path &path() const { return path_; }
  // Why it could not be, for a test's failure; empty where it was made.
  [[nodiscard]] const std::string &refusal() const { return refusal_; }

private:
  std::filesystem::path path_;
  std::string refusal_;
};

class ScratchDirectory : public testing::Test {
protected:
  void SetUp() override {
    scratch_owner_.emplace("exec-tid-check-");
    ASSERT_FALSE(scratch_owner_->path().empty()) << scratch_owner_->refusal();
    scratch = scratch_owner_->path();
  }
  void TearDown() override { scratch_owner_.reset(); }
  // Returns the file's path.
  std::string write_file(const std::string &name, const std::string &bytes,
                         mode_t mode = 0644) {
    const std::string path = (scratch / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }

public:
  // The file's bytes; empty for a file that is not there.
  static std::string read_file(const std::filesystem::path &path) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) {
      return {};
    }
    std::string bytes(static_cast<size_t>(file.tellg()), '\0');
    file.seekg(0);
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
  }

protected:
  std::filesystem::path scratch;

private:
  std::optional<TemporaryDirectory> scratch_owner_;
};

} // namespace exec_tid_check_test
