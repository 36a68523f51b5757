// The kernel's small files, and mount points.
#include "events/kernel_files.h"

#include "file_descriptor.h"
#include "io.h"
#include "result.h"

#include <fcntl.h>
#include <string>
#include <sys/stat.h>

namespace runner {

base::result<std::string> read_small_file(const std::string &path) {
  base::result<base::file_descriptor> file = base::open_file(path, O_RDONLY);
  if (!file) {
    return file.failure();
  }
  return base::read_to_end(file->get());
}

void make_directories(const std::string &path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    (void)::mkdir(path.substr(0, slash).c_str(), 0755);
  }
  (void)::mkdir(path.c_str(), 0755);
}

} // namespace runner
