// What an image's header says of the file: read before any boot, so that
// a truncated image is refused as bad input instead of booting into a
// guest that never reports.
#include "kernel_tool.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

namespace kernel {
namespace {

// The x86 boot protocol: setup sectors after the boot sector (0 meaning 4),
// then the protected-mode code, syssize 16-byte paragraphs of it (a 32-bit
// field from protocol 2.04 on, 16 bits before).
constexpr off_t setup_sects_at = 0x1f1;
constexpr off_t syssize_at = 0x1f4;
constexpr off_t version_at = 0x206;
constexpr std::uint32_t first_version_with_long_syssize = 0x204;
constexpr std::uint64_t default_setup_sects = 4;
constexpr std::uint64_t sector_size = 512;
constexpr std::uint64_t paragraph_size = 16;

// PE/COFF, as an arm64 or a RISC-V Image's EFI stub carries it: "MZ", the PE
// header's offset at 0x3c, then "PE\0\0", the file header and the section
// table.
constexpr std::uint32_t mz_magic = 0x5a4d;
constexpr off_t pe_offset_at = 0x3c;
constexpr std::uint32_t pe_magic = 0x00004550;
constexpr std::uint64_t section_count_at = 6;  // in the PE header
constexpr std::uint64_t optional_size_at = 20; // in the PE header
// The signature and the file header.
constexpr std::uint64_t section_table_offset = 24;
constexpr std::size_t section_entry_size = 40;
constexpr std::size_t raw_size_at = 16;   // in a section entry
constexpr std::size_t raw_offset_at = 20; // in a section entry
constexpr std::uint32_t gzip_magic = 0x8b1f;
// "HdrS" at 0x202: an ELF vmlinux named as x86_64 has no setup header.
constexpr off_t boot_magic_at = 0x202;
constexpr std::uint32_t boot_magic = 0x53726448;

std::optional<std::uint64_t> bzimage_size(int image) {
  if (number_at(image, boot_magic_at, 4) != boot_magic) {
    return std::nullopt;
  }
  const auto setup_sects = number_at(image, setup_sects_at, 1);
  const auto version = number_at(image, version_at, 2);
  if (!setup_sects || !version) {
    return std::nullopt;
  }
  const auto syssize = number_at(
      image, syssize_at, *version >= first_version_with_long_syssize ? 4 : 2);
  if (!syssize) {
    return std::nullopt;
  }
  const std::uint64_t sectors =
      *setup_sects == 0 ? default_setup_sects : *setup_sects;
  return (sectors + 1) * sector_size + std::uint64_t{*syssize} * paragraph_size;
}

// The little-endian number of size bytes at an offset of bytes read.
std::uint32_t number_in(std::span<const std::byte> bytes, std::size_t at,
                        std::size_t size) {
  std::uint32_t value = 0;
  for (std::size_t index = size; index > 0; --index) {
    value = value << 8U | std::to_integer<std::uint32_t>(bytes[at + index - 1]);
  }
  return value;
}

// The end of the section whose raw data ends last, and at least the end of
// the section table. Where the file ends before a part the header promises
// (the PE header, the table), the end of that part: more than the file
// has. Every term has at most 32 bits, so no sum overflows 64.
std::optional<std::uint64_t> pe_size(int image) {
  if (number_at(image, 0, 2) != mz_magic) {
    return std::nullopt;
  }
  const auto pe_at = number_at(image, pe_offset_at, 4);
  if (!pe_at) {
    return static_cast<std::uint64_t>(pe_offset_at) + 4;
  }
  const std::uint64_t pe = *pe_at;
  const auto signature = number_at(image, static_cast<off_t>(pe), 4);
  const auto sections =
      number_at(image, static_cast<off_t>(pe + section_count_at), 2);
  const auto optional_size =
      number_at(image, static_cast<off_t>(pe + optional_size_at), 2);
  if (!signature || !sections || !optional_size) {
    return pe + section_table_offset;
  }
  if (*signature != pe_magic) {
    return std::nullopt;
  }
  const std::uint64_t table = pe + section_table_offset + *optional_size;
  std::vector<std::byte> entries(std::size_t{*sections} * section_entry_size);
  if (!base::read_at(image, static_cast<off_t>(table), entries)) {
    return table + entries.size();
  }
  std::uint64_t end = table + entries.size();
  for (std::size_t entry = 0; entry < entries.size();
       entry += section_entry_size) {
    const std::uint64_t raw_size = number_in(entries, entry + raw_size_at, 4);
    const std::uint64_t raw_offset =
        number_in(entries, entry + raw_offset_at, 4);
    end = std::max(end, raw_offset + raw_size);
  }
  return end;
}

} // namespace

std::optional<std::uint32_t> number_at(int fd, off_t at, std::size_t size) {
  std::array<std::uint8_t, 4> bytes{};
  if (!base::read_at(fd, at,
                     std::as_writable_bytes(std::span(bytes).first(size)))) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (std::size_t index = size; index > 0; --index) {
    value = value << 8U | bytes.at(index - 1);
  }
  return value;
}

std::optional<std::uint64_t> declared_size(int image, image_kind kind) {
  if (number_at(image, 0, 2) == gzip_magic) {
    return std::nullopt;
  }
  switch (kind) {
  case image_kind::bzimage:
  case image_kind::bzimage_32:
    return bzimage_size(image);
  case image_kind::arm64:
  case image_kind::riscv64:
    return pe_size(image);
  default:
    // The other kinds' headers give no file length that this tool reads.
    return std::nullopt;
  }
}

} // namespace kernel
