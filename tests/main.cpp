// The suite's entry: arguments of the form EXEC_TID_CHECK_NAME=VALUE set
// that variable, so CTest can name a variant's program and helpers on the
// command line; the same variables can be set in the environment instead.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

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
  return RUN_ALL_TESTS();
}
