// The self-check under valgrind's memcheck, following the re-execution.
#include "program.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace exec_tid_check_test {
namespace {

TEST(Memcheck, SelfCheckIsOkWithNoMemoryError) {
  const char *valgrind = getenv("EXEC_TID_CHECK_VALGRIND");
  // Stops the test here when the variable is unset, because a std::string is built from this
  // pointer below.
  ASSERT_NE(valgrind, nullptr) << "EXEC_TID_CHECK_VALGRIND is not set";
  Invocation request;
  request.path = valgrind;
  // Without --trace-children=yes memcheck would not follow the exec, and the verdict would come
  // from an unchecked image. Status 99 sets a memory error apart from the program's own 0 and 1.
  request.argv =
      std::vector<std::string>{valgrind, "--quiet", "--trace-children=yes",
                               "--error-exitcode=99", program_path()};
  const Result result = run(request);
  EXPECT_EQ(result.signal, 0) << result.describe();
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(result.err, ok_line(result.pid)) << result.describe();
  EXPECT_EQ(result.out, "") << result.describe();
}

} // namespace
} // namespace exec_tid_check_test
