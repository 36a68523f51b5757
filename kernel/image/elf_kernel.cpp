// An x86-64 ELF file as a kernel: a User-mode Linux kernel, known by a
// section only it has, or a vmlinux that qemu boots through its PVH entry.
#include "image/image.h"
#include "image/unpack.h"

#include <cstdint>
#include <cstring>
#include <elf.h>
#include <string_view>
#include <vector>

namespace kernel {
namespace {

// A section-name table larger than this is no kernel's.
constexpr std::uint64_t max_section_names = std::uint64_t{1} << 20;

// Whether the section table names the UML section; the reader holds each
// size and offset to the file before it reads.
bool has_uml_section(const image_reader &file, const Elf64_Ehdr &header) {
  if (header.e_shoff == 0 || header.e_shentsize != sizeof(Elf64_Shdr) ||
      header.e_shstrndx >= header.e_shnum) {
    return false;
  }
  const base::result<std::vector<Elf64_Shdr>> sections =
      file.table<Elf64_Shdr>(header.e_shoff, header.e_shnum);
  if (!sections) {
    return false;
  }
  const Elf64_Shdr &names = (*sections)[header.e_shstrndx];
  if (names.sh_size > max_section_names) {
    return false;
  }
  const base::result<std::vector<std::byte>> table =
      file.bytes(names.sh_offset, names.sh_size);
  if (!table) {
    return false;
  }
  const std::string_view all(reinterpret_cast<const char *>(table->data()),
                             table->size());
  for (const Elf64_Shdr &section : *sections) {
    if (section.sh_name >= all.size()) {
      continue;
    }
    const std::string_view name = all.substr(section.sh_name);
    if (name.substr(0, name.find('\0')) == uml_section) {
      return true;
    }
  }
  return false;
}

} // namespace

std::optional<image_match> x86_64_elf_match(const image_reader &file) {
  const base::result<Elf64_Ehdr> header = file.value<Elf64_Ehdr>(0);
  if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
      header->e_ident[EI_CLASS] != ELFCLASS64 ||
      header->e_ident[EI_DATA] != ELFDATA2LSB ||
      header->e_machine != EM_X86_64) {
    return std::nullopt;
  }
  if (has_uml_section(file, *header)) {
    return image_match{machine_named("um"), {}, false};
  }
  if (has_pvh_entry(file)) {
    return image_match{machine_named("x86_64"), {}, false};
  }
  image_match neither{nullptr,
                      "is an x86-64 ELF file, but neither a User-mode Linux "
                      "kernel (it has no " +
                          std::string(uml_section) +
                          " section) nor a vmlinux with a PVH entry note: "
                          "neither qemu nor the file itself boots it"};
  neither.never_boots = true;
  return neither;
}

} // namespace kernel
