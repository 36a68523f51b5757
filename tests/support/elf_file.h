// What a program file's ELF headers say, read in the file's own byte order
// and word size, whatever the machine running the suite.
#pragma once

#include <string>
#include <vector>

namespace exec_tid_check_test {

struct ElfFacts {
  bool dynamic = false; // has a program interpreter (PT_INTERP)
  std::string interpreter;
  bool wide = false;               // ELFCLASS64
  bool big_endian = false;         // ELFDATA2MSB
  int machine = 0;                 // e_machine, EM_X86_64 and so on
  std::vector<std::string> needed; // DT_NEEDED libraries, in order
  // Names in the symbol tables (.symtab and .dynsym), in file order.
  std::vector<std::string> symbols;
  bool symbol_table = false; // has a .symtab: not stripped
};

// Throws std::runtime_error for a file that is not ELF or is cut short.
ElfFacts elf_facts(const std::string &path);

// The symbols named __wrap_CALL for each CALL in calls, a comma-separated
// list: the linker's wrapping of those calls (a fault twin's), which no
// installed program may carry. Some libcs have a __wrap_ symbol of their
// own (glibc's static start code on aarch64 and s390x: __wrap_main).
std::vector<std::string> wrapped_symbols(const ElfFacts &facts,
                                         const std::string &calls);

// The e_machine of the test binary itself.
int host_machine();

} // namespace exec_tid_check_test
