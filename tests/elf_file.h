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
};

// Throws std::runtime_error for a file that is not ELF or is cut short.
ElfFacts elf_facts(const std::string &path);

// The e_machine of the test binary itself.
int host_machine();

} // namespace exec_tid_check_test
