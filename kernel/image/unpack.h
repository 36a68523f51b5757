// An x86 bzImage's compressed payload, and the vmlinux inside it, unpacked
// for qemu to boot through its PVH entry point.
#pragma once

#include "file_descriptor.h"
#include "helper_programs.h"
#include "image/image_reader.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <sys/types.h>

namespace kernel {

// Where a bzImage's compressed payload lies, the program that unpacks it
// and the size it says it unpacks to; none where the header names no
// payload this tool unpacks, or one that passes the end of the file.
struct payload_facts {
  off_t at = 0;
  std::size_t length = 0; // the compressed stream alone
  std::string_view program;
  std::string_view format; // the program's option naming it, or empty
  std::uint32_t unpacked_size = 0;
};
std::optional<payload_facts> payload_of(const image_reader &image);

// The vmlinux inside an x86 bzImage, its payload as payload_of found it,
// decompressed into a memory file that qemu can boot through the PVH entry
// point; none where it cannot be had (the bzImage then boots as it is), or
// when watch saw a signal or the deadline first.
std::optional<base::file_descriptor>
unpacked_kernel(int image, const payload_facts &payload, wait_limits &watch);

// An x86-64 or a 32-bit x86 ELF kernel with a PVH entry point: qemu boots
// either through it.
bool has_pvh_entry(const image_reader &vmlinux);

} // namespace kernel
