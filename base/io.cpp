#include "io.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace base {
namespace {

constexpr std::size_t chunk_size = 65536;

} // namespace

result<void> write_all(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t count = ::write(fd, bytes.data(), bytes.size());
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      return last_error("write");
    }
    if (count == 0) {
      return error{EIO, "write"};
    }
    bytes = bytes.subspan(static_cast<std::size_t>(count));
  }
  return {};
}

result<void> write_all(int fd, std::string_view text) {
  return write_all(fd, std::as_bytes(std::span(text.data(), text.size())));
}

result<std::size_t> read_some(int fd, std::span<std::byte> buffer) {
  for (;;) {
    const ssize_t count = ::read(fd, buffer.data(), buffer.size());
    if (count >= 0) {
      return static_cast<std::size_t>(count);
    }
    if (errno != EINTR) {
      return last_error("read");
    }
  }
}

result<std::string> read_to_end(int fd) {
  // Read straight into the text, in chunks that grow to chunk_size: most
  // callers read a few bytes (a child's exec report), and a buffer of
  // chunk_size on the stack would touch all its pages at each call. In a
  // caller that forks often (the runner), those pages are shared with
  // children that have not yet execed, and each touch copies one.
  std::string text;
  std::size_t chunk = 256;
  for (;;) {
    const std::size_t used = text.size();
    text.resize(used + chunk);
    result<std::size_t> count = read_some(
        fd, std::as_writable_bytes(std::span(text).subspan(used, chunk)));
    if (!count) {
      return count.failure();
    }
    text.resize(used + *count);
    if (*count == 0) {
      return text;
    }
    chunk = std::min(chunk * 2, chunk_size);
  }
}

result<std::string> read_file(const std::string &path) {
  result<file_descriptor> file = open_file(path, O_RDONLY);
  if (!file) {
    return file.failure();
  }
  return read_to_end(file->get());
}

bool read_available(int fd, const std::function<void(std::string_view)> &take) {
  std::array<char, 4096> buffer; // not cleared: only the bytes read are used
  for (;;) {
    const ssize_t count = ::read(fd, buffer.data(), buffer.size());
    if (count > 0) {
      take(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
    } else if (count < 0 && errno == EINTR) {
      continue;
    } else {
      return count < 0 && errno == EAGAIN;
    }
  }
}

result<void> read_at(int fd, off_t offset, std::span<std::byte> buffer) {
  while (!buffer.empty()) {
    const ssize_t count = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      return last_error("pread");
    }
    if (count == 0) {
      return error{EIO, "pread"};
    }
    buffer = buffer.subspan(static_cast<std::size_t>(count));
    offset += static_cast<off_t>(count);
  }
  return {};
}

result<void> copy_range(int from, off_t offset, std::size_t length, int to) {
  std::array<std::byte, chunk_size> buffer{};
  while (length > 0) {
    const std::size_t chunk = length < buffer.size() ? length : buffer.size();
    const std::span<std::byte> part(buffer.data(), chunk);
    if (result<void> got = read_at(from, offset, part); !got) {
      return got;
    }
    if (result<void> put = write_all(to, part); !put) {
      return put;
    }
    offset += static_cast<off_t>(chunk);
    length -= chunk;
  }
  return {};
}

} // namespace base
