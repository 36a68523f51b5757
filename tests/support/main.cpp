// The suite's entry: arguments of the form EXEC_TID_CHECK_NAME=VALUE set
// that variable, so CTest can name a variant's program and helpers on the
// command line; the same variables can be set in the environment instead.
// EXEC_TID_CHECK_SKIP, set by a runner that could not prepare what the
// variant needs, skips the tests with its text as the reason.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace {

// Status that CTest counts as a skip (SKIP_RETURN_CODE).
constexpr int skipped_status = 77;

} // namespace

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  const std::string prefix = "EXEC_TID_CHECK_";
  for (int index = 1; index < argc; ++index) {
    const std::string argument = argv[index];
    const size_t equals = argument.find('=');
    if (argument.rfind(prefix, 0) != 0 || equals == std::string::npos) {
      fprintf(stderr, "unknown argument: %s\n", argv[index]);
      return 2;
    }
    setenv(argument.substr(0, equals).c_str(),
           argument.substr(equals + 1).c_str(), 1);
  }
  // Listing the tests needs nothing from the runner, so it goes on.
  const char *reason = getenv("EXEC_TID_CHECK_SKIP");
  if (reason != nullptr && !GTEST_FLAG_GET(list_tests)) {
    printf("[  SKIPPED ] %s\n", reason);
    return skipped_status;
  }
  return RUN_ALL_TESTS();
}
