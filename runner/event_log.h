// The event log (--events FILE): JSON lines, each written whole by one
// write; a line that a full disk cuts is taken back.
#pragma once

#include "file_descriptor.h"
#include "result.h"

#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace runner {

class event_log {
public:
  static base::result<std::shared_ptr<event_log>> open(const std::string &path);
  // After a failure, nothing more is written.
  void write_line(std::string line);
  [[nodiscard]] const std::optional<base::error> &failure() const {
    return failure_;
  }
  [[nodiscard]] const std::string &path() const { return path_; }

private:
  base::file_descriptor file_;
  bool regular_ = false;
  off_t size_ = 0;
  std::string path_;
  std::optional<base::error> failure_;
};

} // namespace runner
