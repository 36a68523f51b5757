// The start of a program file that the kernel refused with ENOEXEC, as the
// runner reads it for the reason it skips the program: an ELF header of
// any class, byte order and machine, or none.
#include "foreign_program.h"
#include "fuzz_input.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  // Whether a qemu is on PATH is taken from the input too, so that both
  // answers are reached; nothing is looked up.
  const bool installed = size > 0 && (data[size - 1] & 1U) != 0;
  const std::string reason = runner::foreign_program_reason(
      fuzz::bytes_of(data, size),
      [installed](std::string_view /*command*/) { return installed; });
  // An ELF header of either byte order always has a reason; anything
  // shorter than its first 20 bytes, or no ELF, has none.
  const bool elf = size >= 20 && std::memcmp(data,
                                             "\x7f"
                                             "ELF",
                                             4) == 0;
  const bool byte_order = elf && (data[5] == 1 || data[5] == 2);
  if (reason.empty() == byte_order) {
    __builtin_trap();
  }
  return 0;
}
