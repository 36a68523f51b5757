// What a command line asks for instead of runs, and its refusal.
#pragma once

#include <string>
#include <string_view>

namespace runner {

// What a command line asks for instead of runs: the text of --help or
// --version for standard output (status 0), or the reason it is refused
// (with the usage on standard error, status 2).
struct usage_answer {
  std::string text;
};
struct usage_refusal {
  std::string message;
};

// Throws the usage_refusal "REASON SUBJECT".
[[noreturn]] inline void usage_error(const std::string &reason,
                                     std::string_view subject) {
  throw usage_refusal{reason + std::string(subject)};
}

} // namespace runner
