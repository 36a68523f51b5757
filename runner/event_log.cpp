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

namespace runner {

base::result<std::shared_ptr<event_log>>
event_log::open(const std::string &path) {
  base::result<base::file_descriptor> file =
      base::open_file(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  if (!file) {
    return file.failure();
  }
  struct stat facts {};
  if (::fstat(file->get(), &facts) != 0) {
    return base::last_error("fstat");
  }
  auto log = std::make_shared<event_log>();
  log->file_ = std::move(*file);
  log->regular_ = S_ISREG(facts.st_mode);
  log->path_ = path;
  return log;
}

void event_log::write_line(std::string line) {
  if (failure_) {
    return;
  }
  line += '\n';
  const base::result<void> written = base::write_all(file_.get(), line);
  if (written) {
    size_ += static_cast<off_t>(line.size());
    return;
  }
  failure_ = written.failure();
  // A line cut by a full disk is taken back: every line stays whole.
  if (regular_) {
    (void)::ftruncate(file_.get(), size_);
  }
}

} // namespace runner
