// What an image's header says of the file: read before any boot, so that
// a truncated image is refused as bad input instead of booting into a
// guest that never reports.
#include "image/image.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace kernel {
namespace {

// The x86 boot protocol: setup sectors after the boot sector (0 meaning 4),
// then the protected-mode code, syssize 16-byte paragraphs of it (a 32-bit
// field from protocol 2.04 on, 16 bits before).
constexpr std::uint64_t setup_sects_at = 0x1f1;
constexpr std::uint64_t syssize_at = 0x1f4;
constexpr std::uint64_t version_at = 0x206;
constexpr std::uint32_t first_version_with_long_syssize = 0x204;
constexpr std::uint64_t default_setup_sects = 4;
constexpr std::uint64_t sector_size = 512;
constexpr std::uint64_t paragraph_size = 16;

// PE/COFF, as an arm64 or a RISC-V Image's EFI stub carries it: "MZ", the PE
// header's offset at 0x3c, then "PE\0\0", the file header and the section
// table.
constexpr std::uint32_t mz_magic = 0x5a4d;
constexpr std::uint64_t pe_offset_at = 0x3c;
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
constexpr std::uint64_t boot_magic_at = 0x202;
constexpr std::uint32_t boot_magic = 0x53726448;

std::optional<std::uint64_t> bzimage_size(const image_reader &image) {
  if (header_field(image, boot_magic_at, 4) != boot_magic) {
    return std::nullopt;
  }
  const std::optional<bzimage_setup> setup = setup_of(image);
  if (!setup) {
    return std::nullopt;
  }
  const auto syssize =
      header_field(image, syssize_at,
                   setup->version >= first_version_with_long_syssize ? 4 : 2);
  if (!syssize) {
    return std::nullopt;
  }
  return setup->code_at + std::uint64_t{*syssize} * paragraph_size;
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

size_claim declaring(std::optional<std::uint64_t> bytes) { return {bytes, {}}; }

// The end of the section whose raw data ends last, and at least the end of
// the section table. Where the file ends before a part the header promises
// (the PE header, the table), the end of that part: more than the file
// has. An "MZ" whose PE offset names no "PE\0\0" is a broken stub. Every
// term has at most 32 bits, so no sum overflows 64.
size_claim pe_size(const image_reader &image) {
  if (header_field(image, 0, 2) != mz_magic) {
    return {};
  }
  const auto pe_at = header_field(image, pe_offset_at, 4);
  if (!pe_at) {
    return declaring(pe_offset_at + 4);
  }
  const std::uint64_t pe = *pe_at;
  const auto signature = header_field(image, pe, 4);
  const auto sections = header_field(image, pe + section_count_at, 2);
  const auto optional_size = header_field(image, pe + optional_size_at, 2);
  if (!signature || !sections || !optional_size) {
    return declaring(pe + section_table_offset);
  }
  if (*signature != pe_magic) {
    return {std::nullopt, "starts as an EFI stub (\"MZ\"), but holds no PE "
                          "header where it says, at byte " +
                              std::to_string(pe)};
  }
  const std::uint64_t table = pe + section_table_offset + *optional_size;
  const std::uint64_t table_size = std::size_t{*sections} * section_entry_size;
  const base::result<std::vector<std::byte>> entries =
      image.bytes(table, table_size);
  if (!entries) {
    return declaring(table + table_size);
  }
  std::uint64_t end = table + table_size;
  for (std::size_t entry = 0; entry < entries->size();
       entry += section_entry_size) {
    const std::uint64_t raw_size = number_in(*entries, entry + raw_size_at, 4);
    const std::uint64_t raw_offset =
        number_in(*entries, entry + raw_offset_at, 4);
    end = std::max(end, raw_offset + raw_size);
  }
  return declaring(end);
}

} // namespace

std::optional<bzimage_setup> setup_of(const image_reader &image) {
  const auto setup_sects = header_field(image, setup_sects_at, 1);
  const auto version = header_field(image, version_at, 2);
  if (!setup_sects || !version) {
    return std::nullopt;
  }
  // An old field: 0 setup sectors means 4. No sum here overflows: the
  // field has 8 bits.
  const std::uint64_t sectors =
      *setup_sects == 0 ? default_setup_sects : *setup_sects;
  return bzimage_setup{(sectors + 1) * sector_size, *version};
}

size_claim declared_size(const image_reader &image, image_kind kind) {
  if (header_field(image, 0, 2) == gzip_magic) {
    return {};
  }
  switch (kind) {
  case image_kind::bzimage:
  case image_kind::bzimage_32:
    return declaring(bzimage_size(image));
  case image_kind::arm64:
  case image_kind::riscv64:
    return pe_size(image);
  default:
    // The other kinds' headers give no file length that this tool reads.
    return {};
  }
}

} // namespace kernel
