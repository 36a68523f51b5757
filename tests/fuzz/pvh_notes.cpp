// The ELF program headers and notes of an unpacked x86 kernel, searched
// for the PVH entry point.
#include "fuzz_input.h"
#include "kernel_tool.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  static_cast<void>(kernel::has_pvh_entry(fuzz::bytes_of(data, size)));
  return 0;
}
