/*
 * Builds byte strings that look like kernel images of several architectures. Most start from
 * image_with_magic, which makes a zero-filled buffer with a magic in place, and then patch header
 * fields at fixed offsets. The headers may declare sizes and offsets that the bytes do not back
 * up, so a test can choose both independently.
 */
#include "stand_in_images.h"

#include <elf.h>
#include <string.h>

#include <algorithm>

namespace exec_tid_check_test {

std::string image_with_magic(size_t at, const std::string &magic) {
  // At least 1024 bytes, and more when the magic lies further out: 0x10008 with six bytes of magic
  // gives 0x1000e.
  std::string image(std::max<size_t>(0x400, at + magic.size()), '\0');
  image.replace(at, magic.size(), magic);
  return image;
}

std::string bzimage() {
  std::string image = image_with_magic(0x202, "HdrS");
  image[0x1f1] = 1;
  image[0x236] = 1;
  return image;
}
std::string arm64_image() {
  return image_with_magic(0x38, std::string("ARM\x64", 4));
}

std::string riscv_image() {
  return image_with_magic(0x38, std::string("RSC\x05", 4));
}

std::string bzimage_32() {
  std::string image = image_with_magic(0x202, "HdrS");
  image[0x1f1] = 1;
  return image;
}

std::string zimage() { return image_with_magic(0x24, "\x18\x28\x6f\x01"); }

std::string s390x_image() { return image_with_magic(0x10008, "S390EP"); }

std::string elf_image(char elf_class, char data, const std::string &machine) {
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x7f
  // escape.
  std::string image = image_with_magic(0, std::string("\x7f"
                                                      "ELF") +
                                              elf_class + data + '\x01');
  // e_machine is the two bytes at 18, so the caller passes them in the byte order that data
  // declares.
  image.replace(18, machine.size(), machine);
  return image;
}

std::string ppc64le_vmlinux() {
  return elf_image('\x02', '\x01', std::string("\x15\0", 2));
}
std::string mips64el_vmlinux() {
  return elf_image('\x02', '\x01', std::string("\x08\0", 2));
}

// The bytes must already reach at + size, and size may be at most 4, the width of value. For
// example 0x020f with size 2 is stored as 0f 02.
void put_little_endian(std::string &bytes, size_t at, uint32_t value,
                       size_t size) {
  for (size_t index = 0; index < size; ++index) {
    bytes[at + index] = static_cast<char>(value >> (8 * index) & 0xff);
  }
}

namespace {

// An EFI stub's "MZ" and PE header at 0x40 (its offset at 0x3c) in the
// start of an image, whose one section's raw data ends at raw_end, and an
// image_size at 16.
std::string with_pe_header(std::string image, uint32_t raw_end,
                           uint32_t image_size) {
  image.replace(0, 2, "MZ");
  put_little_endian(image, 16, image_size, 4);
  put_little_endian(image, 0x3c, 0x40, 4);
  image.replace(0x40, 4, std::string("PE\0\0", 4));
  put_little_endian(image, 0x40 + 6, 1, 2);     // one section
  put_little_endian(image, 0x40 + 20, 0xa0, 2); // the optional header's size
  // The section table follows the 4-byte signature, the 20-byte COFF header and the optional
  // header: 0x40 + 24 + 0xa0 is 0xf8.
  const size_t section = 0x40 + 24 + 0xa0;
  // Raw data starts at 0x200 and its size is the rest: raw_end 0x1000 gives 0xe00. A raw_end below
  // 0x200 would wrap around. The image itself does not grow to raw_end.
  put_little_endian(image, section + 16, raw_end - 0x200, 4);
  put_little_endian(image, section + 20, 0x200, 4);
  return image;
}

} // namespace

std::string arm64_image_declaring(uint32_t raw_end, uint32_t image_size) {
  return with_pe_header(arm64_image(), raw_end, image_size);
}

std::string riscv_image_declaring(uint32_t raw_end, uint32_t image_size) {
  return with_pe_header(riscv_image(), raw_end, image_size);
}

std::string bzimage_with_payload(const std::string &payload) {
  std::string image = bzimage();
  image[0x1f1] = 1;
  put_little_endian(image, 0x206, 0x020f, 2);
  // The payload offset counts from the end of the setup sectors, so 0 means byte 1024, where the
  // payload is appended.
  put_little_endian(image, 0x248, 0, 4);
  put_little_endian(image, 0x24c, static_cast<uint32_t>(payload.size()), 4);
  image.resize(2 * 512);
  return image + payload;
}

std::string
vmlinux_with_notes(const std::vector<std::pair<uint64_t, uint64_t>> &notes,
                   const std::string &body) {
  Elf64_Ehdr header{};
  memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_EXEC;
  header.e_machine = EM_X86_64;
  header.e_version = EV_CURRENT;
  // The program headers come directly after the ELF header, which the appends below rely on.
  header.e_phoff = sizeof header;
  header.e_ehsize = sizeof header;
  header.e_phentsize = sizeof(Elf64_Phdr);
  header.e_phnum = static_cast<Elf64_Half>(notes.size());
  std::string file(reinterpret_cast<const char *>(&header), sizeof header);
  // Offsets count from the start of the file and are not checked. The body begins after a 64-byte
  // header and 56 bytes for each note, so at 176 with two notes.
  for (const auto &[offset, size] : notes) {
    Elf64_Phdr segment{};
    segment.p_type = PT_NOTE;
    segment.p_offset = offset;
    segment.p_filesz = size;
    file.append(reinterpret_cast<const char *>(&segment), sizeof segment);
  }
  return file + body;
}

} // namespace exec_tid_check_test
