// The ELF program headers and notes of an unpacked x86 kernel, searched
// for the PVH entry point through the reader over its descriptor.
#include "fuzz_input.h"
#include "image/unpack.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  const base::file_descriptor vmlinux =
      fuzz::file_of(fuzz::bytes_of(data, size));
  const base::result<kernel::image_reader> reader =
      kernel::image_reader::of(vmlinux.get());
  if (!reader) {
    __builtin_trap();
  }
  static_cast<void>(kernel::has_pvh_entry(*reader));
  return 0;
}
