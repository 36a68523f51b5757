// A program file's ELF header and program headers, searched for the
// interpreter that the docker and podman contexts' image and the kernel
// tool's initramfs take with a dynamic build: either word size and byte
// order, any offsets and counts.
#include "fuzz_input.h"
#include "loaded_libraries.h"

#include <cerrno>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  const base::file_descriptor program =
      fuzz::file_of(fuzz::bytes_of(data, size));
  const base::result<std::string> interpreter =
      base::program_interpreter(program.get());
  // No ELF identity is refused; a path read is a path's length at most,
  // without a NUL in it.
  const bool elf = size >= 16 && std::memcmp(data,
                                             "\x7f"
                                             "ELF",
                                             4) == 0;
  if (!elf && (interpreter || interpreter.failure().number != ENOEXEC)) {
    __builtin_trap();
  }
  if (interpreter && (interpreter->size() > 4096 ||
                      interpreter->find('\0') != std::string::npos)) {
    __builtin_trap();
  }
  return 0;
}
