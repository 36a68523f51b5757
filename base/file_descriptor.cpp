/*
 * Makes descriptors and closes them. Each new one is put in an owner as soon as its system call
 * succeeds, so a later error return closes it.
 */
#include "file_descriptor.h"

#include <fcntl.h>
#include <unistd.h>

namespace base {

void file_descriptor::reset(int fd) {
  // Resetting to the descriptor already held keeps it open.
  if (fd_ >= 0 && fd_ != fd) {
    // Linux releases the descriptor even when close reports EINTR: it is
    // never closed twice.
    ::close(fd_);
  }
  fd_ = fd;
}

std::string file_descriptor::proc_path() const {
  return "/proc/self/fd/" + std::to_string(fd_);
}

result<pipe_ends> make_pipe(int flags) {
  int fds[2];
  if (::pipe2(fds, flags) != 0) {
    return last_error("pipe2");
  }
  return pipe_ends{file_descriptor(fds[0]), file_descriptor(fds[1])};
}

result<pipe_ends> make_capture_pipe() {
  result<pipe_ends> ends = make_pipe(O_CLOEXEC);
  // Set on the read end alone: given to pipe2, O_NONBLOCK would also make the child's writes fail
  // with EAGAIN on a full pipe.
  if (ends && ::fcntl(ends->read.get(), F_SETFL, O_NONBLOCK) != 0) {
    return last_error("fcntl");
  }
  return ends;
}

result<file_descriptor> open_file(const std::string &path, int flags,
                                  unsigned mode) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) {
    return last_error("open " + path);
  }
  return file_descriptor(fd);
}

} // namespace base
