// The owner of one file descriptor: it closes it exactly once, when the
// owner is dropped or reset, unless release() gave it away first.
#pragma once

#include "result.h"

#include <string>

namespace base {

class file_descriptor {
public:
  file_descriptor() = default;
  explicit file_descriptor(int fd) : fd_(fd) {}
  ~file_descriptor() { reset(); }

  file_descriptor(file_descriptor &&other) noexcept : fd_(other.release()) {}
  file_descriptor &operator=(file_descriptor &&other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  file_descriptor(const file_descriptor &) = delete;
  file_descriptor &operator=(const file_descriptor &) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives the descriptor away: the caller closes it now.
  [[nodiscard]] int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held, if any, and holds fd instead.
  void reset(int fd = -1);

  // "/proc/self/fd/N": how a child that inherits it names the file.
  std::string proc_path() const;

private:
  int fd_ = -1;
};

struct pipe_ends {
  file_descriptor read;
  file_descriptor write;
};

// pipe2 with these flags (O_CLOEXEC, O_NONBLOCK, ...).
result<pipe_ends> make_pipe(int flags);

// A pipe that a child writes and its parent reads: both ends close on exec,
// and the read end never blocks.
result<pipe_ends> make_capture_pipe();

// open(2), with O_CLOEXEC added.
result<file_descriptor> open_file(const std::string &path, int flags,
                                  unsigned mode = 0);

} // namespace base
