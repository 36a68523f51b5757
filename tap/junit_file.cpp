// The JUnit file: checked before the runs, written once the report ends.
#include "junit.h"

#include "file_descriptor.h"
#include "io.h"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tap {

// Tries a path by opening it for writing without O_TRUNC, so a file already there keeps its bytes,
// and later replaces that file's content with the report's XML. Whether the path exists is asked
// before the trial open, which creates a missing file: one that only the trial made is removed
// again.
std::string junit_path_problem(const std::string &path) {
  struct stat facts {};
  const bool exists = ::stat(path.c_str(), &facts) == 0;
  if (exists && S_ISDIR(facts.st_mode)) {
    return "a directory, not a file";
  }
  const base::result<base::file_descriptor> file =
      base::open_file(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (!file) {
    return std::string("cannot be written (") +
           std::strerror(file.failure().number) + ")";
  }
  if (!exists) {
    (void)::unlink(path.c_str());
  }
  return {};
}

base::result<void> write_junit(const std::string &path, std::string_view report,
                               std::string_view suite, double seconds) {
  // Made before the open below, whose O_TRUNC empties the file at once: a failed conversion
  // returns with the former content still in place.
  base::result<std::string> xml = junit_xml(report, suite, seconds);
  if (!xml) {
    return xml.failure();
  }
  base::result<base::file_descriptor> file =
      base::open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!file) {
    return file.failure();
  }
  return base::write_all(file->get(), *xml);
}

} // namespace tap
