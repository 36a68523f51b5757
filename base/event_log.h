// An event log: lines, each written whole by one write; a line that a full
// disk cuts is taken back, and nothing more is written. The runner writes
// its --events FILE so, and the kernel tool the lines of its guests'.
#pragma once

#include "file_descriptor.h"
#include "result.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace base {

class event_log {
public:
  // What a line becomes on its way out, given its number from 1: the
  // line and its line feed as they are written.
  using line_frame = std::string (*)(std::size_t number, std::string_view line);

  static result<std::shared_ptr<event_log>> open(const std::string &path);
  // A log on a descriptor already open, named path, each line framed.
  static std::shared_ptr<event_log> framed(file_descriptor file,
                                           std::string path, line_frame frame);
  // After a failure, nothing more is written.
  void write_line(std::string line);
  [[nodiscard]] const std::optional<error> &failure() const { return failure_; }
  [[nodiscard]] const std::string &path() const { return path_; }
  // The lines written whole.
  [[nodiscard]] std::size_t lines() const { return lines_; }

private:
  file_descriptor file_;
  bool regular_ = false;
  off_t size_ = 0;
  std::size_t lines_ = 0;
  line_frame frame_ = nullptr;
  std::string path_;
  std::optional<error> failure_;
};

} // namespace base
