// Reading and writing whole buffers through short transfers and EINTR.
#pragma once

#include "file_descriptor.h"
#include "result.h"

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace base {

// Writes every byte, through short writes and interruptions.
result<void> write_all(int fd, std::span<const std::byte> bytes);
result<void> write_all(int fd, std::string_view text);

// One read(2) into buffer, EINTR retried: the count, 0 at the end.
result<std::size_t> read_some(int fd, std::span<std::byte> buffer);

// Everything until the end of the file or pipe.
result<std::string> read_to_end(int fd);

// The whole file at path: a small file of the kernel's, /proc's or a
// runtime's, read to its end.
result<std::string> read_file(const std::string &path);

// Reads a non-blocking descriptor until it holds nothing more for now,
// handing each chunk to take. False once it has ended: at its end of file,
// or on an error other than EINTR (EIO from a terminal whose other side has
// closed); true while more may come.
bool read_available(int fd, const std::function<void(std::string_view)> &take);

// Exactly buffer.size() bytes at offset; an error "pread" with EIO when
// the file ends first.
result<void> read_at(int fd, off_t offset, std::span<std::byte> buffer);

// Copies length bytes at offset of one file to the end of another.
result<void> copy_range(int from, off_t offset, std::size_t length, int to);

} // namespace base
