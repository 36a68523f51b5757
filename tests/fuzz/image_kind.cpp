// The kernel tool's reading of an image: its machine, from the marks of
// each kind, and the size its header declares (bzImage, the arm64 and the
// RISC-V Image's PE header), all through the reader over the image's
// descriptor; and what an x86-64 ELF file is (its UML section names, its
// PVH notes).
#include "fuzz_input.h"
#include "image/image.h"

#include <array>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  const std::span<const std::byte> bytes = fuzz::bytes_of(data, size);
  const kernel::image_match match = kernel::machine_of_header(bytes, false);
  if ((match.found == nullptr) == match.reason.empty()) {
    __builtin_trap();
  }
  const base::file_descriptor image = fuzz::file_of(bytes);
  const base::result<kernel::image_reader> reader =
      kernel::image_reader::of(image.get());
  if (!reader || reader->size() != size ||
      reader->head().size() != std::min(size, kernel::header_size)) {
    __builtin_trap();
  }
  for (const kernel::image_kind kind :
       {kernel::image_kind::bzimage, kernel::image_kind::arm64,
        kernel::image_kind::riscv64, kernel::image_kind::zimage}) {
    const kernel::size_claim claim = kernel::declared_size(*reader, kind);
    if (claim.declared && !claim.contradiction.empty()) {
      __builtin_trap();
    }
  }
  static_cast<void>(kernel::x86_64_elf_match(*reader));
  return 0;
}
