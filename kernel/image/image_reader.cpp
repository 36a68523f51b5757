/*
 * Reads byte ranges and small little-endian numbers from a file whose size is set when the reader
 * is made. The first head_size bytes are read once into head_; read_into serves ranges within them
 * from memory and others from the descriptor. bytes and number both go through read_into, so its
 * range check covers them, and header_field turns a failure of number into no value.
 */
#include "image/image_reader.h"

#include "io.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

namespace kernel {
namespace {

// A read of bytes the file has not got.
base::error not_there() { return base::error{EIO, "pread"}; }

} // namespace

base::error image_reader::too_long() { return base::error{EFBIG, "pread"}; }

base::result<image_reader> image_reader::of(int fd, std::uint64_t size) {
  // A size that off_t can hold keeps the later cast of an offset within it from overflowing.
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return base::error{EFBIG, "fstat"};
  }
  image_reader reader(fd, size);
  reader.head_.resize(
      static_cast<std::size_t>(std::min<std::uint64_t>(size, head_size)));
  if (base::result<void> read = base::read_at(fd, 0, reader.head_); !read) {
    return read.failure();
  }
  return reader;
}

base::result<image_reader> image_reader::of(int fd) {
  struct stat facts {};
  if (::fstat(fd, &facts) != 0) {
    return base::last_error("fstat");
  }
  return of(fd, static_cast<std::uint64_t>(facts.st_size));
}

base::result<void> image_reader::read_into(std::uint64_t at,
                                           std::span<std::byte> buffer) const {
  if (!holds(at, buffer.size())) {
    return not_there();
  }
  // Within the start, the bytes read once; the offset is within the file,
  // which bounds it by off_t.
  if (at <= head_.size() && buffer.size() <= head_.size() - at) {
    std::copy_n(head_.begin() + static_cast<std::ptrdiff_t>(at), buffer.size(),
                buffer.begin());
    return {};
  }
  return base::read_at(fd_, static_cast<off_t>(at), buffer);
}

base::result<std::vector<std::byte>>
image_reader::bytes(std::uint64_t at, std::uint64_t length) const {
  // Checked before the vector is made, so a huge length taken from a header allocates nothing.
  if (length > max_read) {
    return too_long();
  }
  std::vector<std::byte> found(static_cast<std::size_t>(length));
  if (base::result<void> read = read_into(at, found); !read) {
    return read.failure();
  }
  return found;
}

base::result<std::uint32_t> image_reader::number(std::uint64_t at,
                                                 std::size_t size) const {
  std::array<std::byte, 4> bytes{};
  if (size == 0 || size > bytes.size()) {
    return base::error{EINVAL, "pread"};
  }
  if (base::result<void> read = read_into(at, std::span(bytes).first(size));
      !read) {
    return read.failure();
  }
  std::uint32_t value = 0;
  for (std::size_t index = size; index > 0; --index) {
    // The last byte goes in first: bytes 4d 5a give 0x5a, then 0x5a4d.
    value = value << 8U | std::to_integer<std::uint32_t>(bytes.at(index - 1));
  }
  return value;
}

std::optional<std::uint32_t> header_field(const image_reader &image,
                                          std::uint64_t at, std::size_t size) {
  base::result<std::uint32_t> value = image.number(at, size);
  // The reason is lost here: a field past the file's end and a failed read look alike to the
  // caller.
  if (!value) {
    return std::nullopt;
  }
  return *value;
}

} // namespace kernel
