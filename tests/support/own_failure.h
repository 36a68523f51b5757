// The program's own failures, injected into its fault twin, as the runner
// must report them in any context: each one is error, and what the context
// saw beside it is a note.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace exec_tid_check_test {

struct OwnFailureRow {
  const char *name;
  const char *fault; // EXEC_TID_CHECK_FAULT
  const char *hold;  // EXEC_TID_CHECK_HOLD, or nullptr
  // The program's outputs as the report quotes them.
  const char *out;
  const char *err;
  int threads_made; // before the failure
};

inline std::ostream &operator<<(std::ostream &stream,
                                const OwnFailureRow &row) {
  return stream << row.name;
}

// The twin's settings for the row.
std::vector<std::string> fault_settings(const OwnFailureRow &row);

// The fault twin of the static build; empty where none was built.
std::string fault_twin();

// "not ok N {path} (CONTEXT) 2 runs: 2 error" and its YAML block: the
// context's note, if any, and what it saw (YAML lines), after the outputs.
std::string error_pair(int number, const std::string &context,
                       const OwnFailureRow &row, const std::string &note = "",
                       const std::string &seen = "");

extern const std::vector<OwnFailureRow> own_failure_rows;

} // namespace exec_tid_check_test
