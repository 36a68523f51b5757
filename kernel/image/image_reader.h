// The one way this tool reads a kernel image's bytes (and any ELF file's
// headers): through the file's descriptor, held to the file's size.
#pragma once

#include "result.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

namespace kernel {

// The file's size is taken once, when the reader is made. Every read is
// held to it before any arithmetic on the offset, takes exactly the bytes
// it names, and is an error, never a short buffer, where the file has not
// got them. The file's start (head_size bytes, or the whole of a shorter
// file) is read once, as the reader is made: the recognizers and the
// headers' fields are answered from it, and only what lies beyond it (a
// section table, notes, a payload's end) is read again.
class image_reader {
public:
  // How much of the file's start is kept: the s390x header's "S390EP" at
  // 0x10008 is the farthest mark a recognizer looks at.
  static constexpr std::size_t head_size = 0x10010;
  // The most one read takes: an ELF program or section header table holds
  // at most 65535 entries of 64 bytes; no header field this tool reads
  // needs more.
  static constexpr std::uint64_t max_read = std::uint64_t{4} << 20;

  // Of a file whose size the caller has from fstat already.
  static base::result<image_reader> of(int fd, std::uint64_t size);
  // Of a file, its size from fstat.
  static base::result<image_reader> of(int fd);

  [[nodiscard]] int descriptor() const { return fd_; }
  [[nodiscard]] std::uint64_t size() const { return size_; }
  // The file's start: head_size bytes, or all of a shorter file.
  [[nodiscard]] std::span<const std::byte> head() const { return head_; }
  // Whether the file holds length bytes at an offset.
  [[nodiscard]] bool holds(std::uint64_t at, std::uint64_t length) const {
    return at <= size_ && length <= size_ - at;
  }

  // Exactly length bytes at an offset (at most max_read).
  [[nodiscard]] base::result<std::vector<std::byte>>
  bytes(std::uint64_t at, std::uint64_t length) const;
  // The little-endian number of size bytes (1 to 4) at an offset.
  [[nodiscard]] base::result<std::uint32_t> number(std::uint64_t at,
                                                   std::size_t size) const;
  // The bytes of one T at an offset, as the file holds them.
  template <class T>
  [[nodiscard]] base::result<T> value(std::uint64_t at) const {
    static_assert(std::is_trivially_copyable_v<T>);
    T found{};
    base::result<void> read =
        read_into(at, std::as_writable_bytes(std::span(&found, 1)));
    if (!read) {
      return read.failure();
    }
    return found;
  }

  // count entries of T, one after another from an offset, read at once.
  template <class T>
  [[nodiscard]] base::result<std::vector<T>> table(std::uint64_t at,
                                                   std::size_t count) const {
    static_assert(std::is_trivially_copyable_v<T>);
    if (count > max_read / sizeof(T)) {
      return too_long();
    }
    std::vector<T> entries(count);
    base::result<void> read =
        read_into(at, std::as_writable_bytes(std::span(entries)));
    if (!read) {
      return read.failure();
    }
    return entries;
  }

private:
  static base::error too_long();
  image_reader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  base::result<void> read_into(std::uint64_t at,
                               std::span<std::byte> buffer) const;

  int fd_;
  std::uint64_t size_;
  std::vector<std::byte> head_;
};

// A header field: the little-endian number of size bytes at an offset, or
// none where the file ends first.
std::optional<std::uint32_t> header_field(const image_reader &image,
                                          std::uint64_t at, std::size_t size);

} // namespace kernel
