// installed-file NAME...: for each name, the file base::installed_file
// finds beside this program, a line each, "none" where it finds none. A
// test copies it into an installation of its own making.
#include "paths.h"

#include <cstdio>
#include <optional>
#include <span>
#include <string>

int main(int argc, char **argv) {
  for (const char *name :
       std::span(argv, static_cast<std::size_t>(argc)).subspan(1)) {
    const std::optional<std::string> found = base::installed_file(name);
    std::printf("%s\n", found ? found->c_str() : "none");
  }
  return 0;
}
