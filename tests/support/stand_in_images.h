// The starts of stand-in kernel images that the kernel tool recognises,
// and images whose headers declare what a test needs.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace exec_tid_check_test {

// The start of an image with a boot header's magic at its offset.
std::string image_with_magic(size_t at, const std::string &magic);
// An x86-64 bzImage (bit 0 of its xloadflags, XLF_KERNEL_64, set) with one
// setup sector after the boot sector and no protected-mode code: the 1024
// bytes its header declares are all there.
std::string bzimage();
std::string arm64_image();
// A RISC-V Image: its magic2 "RSC\x05" where arm64 has its magic.
std::string riscv_image();
// A bzImage with one setup sector whose xloadflags lack XLF_KERNEL_64.
std::string bzimage_32();
// An ARM zImage: its magic, 0x016f2818, little-endian at 0x24.
std::string zimage();
// The s390x kernel's "S390EP" at 0x10008.
std::string s390x_image();
// The start of an ELF file: class, byte order, and e_machine in that order.
std::string elf_image(char elf_class, char data, const std::string &machine);
// 64-bit little-endian ELF kernels: EM_PPC64 (21) and EM_MIPS (8).
std::string ppc64le_vmlinux();
std::string mips64el_vmlinux();

// The number's size bytes, little-endian, at an offset of bytes.
void put_little_endian(std::string &bytes, size_t at, uint32_t value,
                       size_t size);
// An arm64 Image with an EFI stub's PE header whose one section's raw data
// ends at raw_end, and an image_size (the memory it takes) of its own.
std::string arm64_image_declaring(uint32_t raw_end, uint32_t image_size);
// The same PE header behind a RISC-V Image's: its offset at 0x3c too.
std::string riscv_image_declaring(uint32_t raw_end, uint32_t image_size);
// A bzImage of boot protocol 2.15 with one setup sector, whose payload
// follows it.
std::string bzimage_with_payload(const std::string &payload);
// An x86-64 ELF file with one program header for each note segment given
// (offset, size), then body.
std::string
vmlinux_with_notes(const std::vector<std::pair<uint64_t, uint64_t>> &notes,
                   const std::string &body);

} // namespace exec_tid_check_test
