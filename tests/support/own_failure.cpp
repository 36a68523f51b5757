/*
 * Turns each row of a table of injected failures into what a test needs: the environment settings
 * that bring the failure about, and the report text to expect. That text is a template, with
 * {path} and {pid} left as markers for the caller to fill in. The rows' outputs hold a backslash
 * and an n instead of a line end, because error_pair puts them unchanged between the quotes of a
 * YAML string.
 */
#include "own_failure.h"

#include <stdlib.h>
#include <unistd.h>

namespace exec_tid_check_test {

std::vector<std::string> fault_settings(const OwnFailureRow &row) {
  std::vector<std::string> settings{std::string("EXEC_TID_CHECK_FAULT=") +
                                    row.fault};
  // A row without a hold leaves the variable out altogether instead of setting it to an empty
  // value.
  if (row.hold != nullptr) {
    settings.push_back(std::string("EXEC_TID_CHECK_HOLD=") + row.hold);
  }
  return settings;
}

std::string fault_twin() {
  const char *twin = getenv("EXEC_TID_CHECK_FAULT_TWIN");
  // A path that is set but not executable gives the same empty answer as no path at all.
  if (twin == nullptr || access(twin, X_OK) != 0) {
    return {};
  }
  return twin;
}

std::string error_pair(int number, const std::string &context,
                       const OwnFailureRow &row, const std::string &note,
                       const std::string &seen) {
  // The text in seen goes in as it stands, so it must bring its own indentation and final line
  // end, or the closing "..." would join its last line.
  return "not ok " + std::to_string(number) + " {path} (" + context +
         ") 2 runs: 2 error\n  ---\n  first_error:\n    pid: {pid}\n"
         "    ended: \"exit status 1\"\n" +
         (note.empty() ? "" : "    note: \"" + note + "\"\n") +
         "    stdout: \"" + row.out + "\"\n    stderr: \"" + row.err + "\"\n" +
         seen + "  ...\n";
}

namespace {

constexpr const char *both_lines = "Creating thread 0\\nCreating thread 1\\n";
// Holds the exec back while the main thread fails.
constexpr const char *hold_long = "10000";

} // namespace

// Every failing row of the fault table (tests/faults/fault_test.cpp).
const std::vector<OwnFailureRow> own_failure_rows{
    {"AttrInitFails", "pthread_attr_init:1:1:12", nullptr, "",
     "pthread_attr_init\\n: Cannot allocate memory\\n", 0},
    {"SetDetachStateFails", "pthread_attr_setdetachstate:1:1:22", nullptr, "",
     "pthread_attr_setdetachstate\\n: Invalid argument\\n", 0},
    {"ExecWorkerCreationFails", "pthread_create:1:1:1", nullptr,
     "Creating thread 0\\npthread_create\\n", "", 0},
    {"ExecWorkerCreationEagain", "pthread_create:1:1:11", nullptr,
     "Creating thread 0\\npthread_create\\n", "", 0},
    {"SleeperCreationFails", "pthread_create:2:1:1", hold_long,
     "Creating thread 0\\nCreating thread 1\\npthread_create\\n", "", 1},
    {"AttrDestroyFails", "pthread_attr_destroy:1:1:22", hold_long, both_lines,
     "pthread_attr_destroy\\n: Invalid argument\\n", 2},
    {"JoinFails", "pthread_join:1:1:3", hold_long, both_lines,
     "pthread_join\\n: No such process\\n", 2},
    {"AsprintfFails", "asprintf:1:1:12", "join", both_lines,
     "asprintf\\n: Cannot allocate memory\\n", 2},
    {"ExecFails", "execv:1:1:13", "join", both_lines,
     "execv\\n: Permission denied\\n", 2},
};

} // namespace exec_tid_check_test
