// An errno value in words, for the report.
#pragma once

#include <string>

namespace runner {

// "ESRCH (No such process)".
std::string error_words(int number);

} // namespace runner
