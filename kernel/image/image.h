// What a kernel image is: the machine it is for, as its own bytes name it,
// and what its header says of its size and layout.
#pragma once

#include "image/image_reader.h"
#include "machines.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kernel {

// The machine whose image a file is, or why there is none.
struct image_match {
  const machine *found = nullptr;
  std::string reason;      // when none is found
  bool compressed = false; // the image is gzip-compressed
  // The reason holds whatever --arch names: no machine boots it.
  bool never_boots = false;
};
// From the image's start, through gzip where it is compressed.
image_match machine_of_image(const image_reader &image);
// From the start of an image, as far as it goes (header_size bytes at the
// most are looked at); compressed: those are the bytes gzip gave.
image_match machine_of_header(std::span<const std::byte> head, bool compressed);
// How much of an image's start machine_of_header looks at.
constexpr std::size_t header_size = image_reader::head_size;
// The section of a User-mode Linux kernel's command-line options, which
// only such a kernel has, and which Debian's stripped kernel keeps too.
inline constexpr std::string_view uml_section = ".uml.setup.init";
// What an x86-64 ELF file is: a User-mode Linux kernel, a vmlinux that
// qemu boots through its PVH entry, or neither; none for any other file.
std::optional<image_match> x86_64_elf_match(const image_reader &file);

// How many bytes the header of an uncompressed image says the file holds:
// a bzImage's setup sectors and protected-mode code, or the end of the last
// section of an arm64 or a RISC-V Image's PE header (its EFI stub). Where the
// file ends before a field its header promises, at least the end of that field.
// None where the header does not say (a compressed image, an arm64 or a RISC-V
// Image without a stub: its image_size counts the memory it takes, BSS
// included). Or why the header contradicts itself.
struct size_claim {
  std::optional<std::uint64_t> declared;
  std::string contradiction; // after the image's name, as a refusal says it
};
size_claim declared_size(const image_reader &image, image_kind kind);

// What an x86 bzImage's setup header says of its layout: where the
// protected-mode code starts, after the boot sector and the setup sectors,
// and the boot protocol's version. None where the file ends first.
struct bzimage_setup {
  std::uint64_t code_at = 0;
  std::uint32_t version = 0;
};
std::optional<bzimage_setup> setup_of(const image_reader &image);

} // namespace kernel
