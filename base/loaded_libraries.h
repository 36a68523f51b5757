// What a dynamically linked program loads, as its own loader finds it: the
// program interpreter that its ELF headers name, and the libraries that
// interpreter lists for it. A root that holds the program, these files at
// their own paths and nothing else runs it.
#pragma once

#include "result.h"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// The program interpreter that an ELF program's headers name (PT_INTERP):
// empty for a statically linked program. The error ENOEXEC where the file
// is no ELF program or its headers lie past its end; the call's error
// where it cannot be opened or read.
result<std::string> program_interpreter(int fd);
result<std::string> program_interpreter(const std::string &path);

// The libraries that a loader's listing (ld.so --list) names, "NAME =>
// PATH (ADDRESS)", each once and in its order; a line without a path (the
// vDSO, the loader itself) names none.
std::vector<std::string> listed_libraries(std::string_view listing);

// What the program loads through its interpreter, or why that is not
// known.
struct loaded_files {
  // The interpreter first, then each library it lists for the program;
  // beside libc.so.6, the unwinder libgcc_s.so.1 where it is there: glibc's
  // pthread_exit loads it at run time, and it is in no DT_NEEDED list.
  std::vector<std::string> paths;
  // Why the listing failed, in words ("status 127", "no end within 60 s",
  // a failed exec); empty: paths is the whole of it.
  std::string problem;
};

// The interpreter run as "INTERPRETER --list PROGRAM", within the bound
// (killed past it); its standard error is the caller's own, where the
// loader says which library it lacks.
loaded_files loaded_by(const std::string &program,
                       const std::string &interpreter,
                       std::chrono::seconds bound);

} // namespace base
