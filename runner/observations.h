// What a context or the runner saw of a run, for the report.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace runner {

// What a context saw of a run, for the report: thread IDs, or lines of
// text, under a YAML key (word characters).
struct seen_item {
  std::string key;
  std::vector<pid_t> numbers;
  std::vector<std::string> texts{};
};
// What the runner saw in words, for the report: a text under a YAML key.
struct seen_fact {
  std::string key;
  std::string text;
};

} // namespace runner
