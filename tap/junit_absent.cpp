// A guest's runner writes no JUnit XML: its report goes to the host, whose
// tool writes the XML. Built where the XML library is not (another
// architecture's runner, the 32-bit x86 twin).
#include "junit.h"

#include <cerrno>

namespace tap {

base::result<std::string> junit_xml(std::string_view /*report*/,
                                    std::string_view /*suite*/,
                                    double /*seconds*/) {
  return base::error{ENOTSUP, "JUnit XML, which a guest's runner never writes"};
}

} // namespace tap
