// An errno value in words, for the report.
#include "error_words.h"

#include <cstring>
#include <string>

namespace runner {

std::string error_words(int number) {
  return std::string(strerrorname_np(number) != nullptr
                         ? strerrorname_np(number)
                         : "an error") +
         " (" + std::strerror(number) + ")";
}

} // namespace runner
