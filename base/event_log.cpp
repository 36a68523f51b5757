// The event log's lines, each written whole.
#include "event_log.h"

#include "file_descriptor.h"
#include "io.h"
#include "result.h"

#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace base {

result<std::shared_ptr<event_log>> event_log::open(const std::string &path) {
  // O_TRUNC starts the file at length zero, the value size_ starts from, so size_ stays the file's
  // length after its last whole line. O_APPEND puts the next write at that end.
  result<file_descriptor> file =
      open_file(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  if (!file) {
    return file.failure();
  }
  struct stat facts {};
  if (::fstat(file->get(), &facts) != 0) {
    return last_error("fstat");
  }
  auto log = std::make_shared<event_log>();
  log->file_ = std::move(*file);
  log->regular_ = S_ISREG(facts.st_mode);
  log->path_ = path;
  return log;
}

std::shared_ptr<event_log>
event_log::framed(file_descriptor file, std::string path, line_frame frame) {
  // regular_ stays false here, so a line cut on this descriptor is not taken back: size_ counts
  // only the bytes written through this log, not what the file held before.
  auto log = std::make_shared<event_log>();
  log->file_ = std::move(file);
  log->path_ = std::move(path);
  log->frame_ = frame;
  return log;
}

void event_log::write_line(std::string line) {
  if (failure_) {
    return;
  }
  if (frame_ != nullptr) {
    // lines_ counts whole lines only, so the first line gets number 1. The frame supplies the line
    // feed itself.
    line = frame_(lines_ + 1, line);
  } else {
    line += '\n';
  }
  const result<void> written = write_all(file_.get(), line);
  if (written) {
    size_ += static_cast<off_t>(line.size());
    ++lines_;
    return;
  }
  failure_ = written.failure();
  // A line cut by a full disk is taken back: every line stays whole.
  if (regular_) {
    (void)::ftruncate(file_.get(), size_);
  }
}

} // namespace base
