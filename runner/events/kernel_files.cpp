// The mount points that the events context's file systems need.
#include "events/kernel_files.h"

#include <string>
#include <sys/stat.h>

namespace runner {

void make_directories(const std::string &path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    (void)::mkdir(path.substr(0, slash).c_str(), 0755);
  }
  (void)::mkdir(path.c_str(), 0755);
}

} // namespace runner
