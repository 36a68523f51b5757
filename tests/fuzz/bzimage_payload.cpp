// Where a bzImage's setup header puts its compressed payload, and the size
// it says it unpacks to: never past the end of the file.
#include "fuzz_input.h"
#include "image/unpack.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  const base::file_descriptor image = fuzz::file_of(fuzz::bytes_of(data, size));
  const base::result<kernel::image_reader> reader =
      kernel::image_reader::of(image.get());
  if (!reader) {
    __builtin_trap();
  }
  const std::optional<kernel::payload_facts> found =
      kernel::payload_of(*reader);
  if (found && (found->at < 0 || static_cast<std::size_t>(found->at) > size ||
                found->length > size - static_cast<std::size_t>(found->at))) {
    __builtin_trap();
  }
  return 0;
}
