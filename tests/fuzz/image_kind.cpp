// The kernel tool's reading of an image's start: its machine, from the
// marks of each kind, and the size its header declares (bzImage, arm64 PE)
// through the image's descriptor.
#include "fuzz_input.h"
#include "kernel_tool.h"

#include <array>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  const std::span<const std::byte> bytes = fuzz::bytes_of(data, size);
  const kernel::image_match match = kernel::machine_of_header(bytes, false);
  if ((match.found == nullptr) == match.reason.empty()) {
    __builtin_trap();
  }
  const base::file_descriptor image = fuzz::file_of(bytes);
  for (const kernel::image_kind kind :
       {kernel::image_kind::bzimage, kernel::image_kind::arm64,
        kernel::image_kind::zimage}) {
    static_cast<void>(kernel::declared_size(image.get(), kind));
  }
  return 0;
}
