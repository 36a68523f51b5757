// The launcher role: a start with no argument re-executes the program from
// a worker thread and the new image gives the verdict.
#include "program.h"

#include <gtest/gtest.h>

namespace exec_tid_check_test {
namespace {

// Standard output is a pipe here: the progress lines still in the stream's
// buffer when the image is replaced never appear (with glibc, none do).
TEST(Launcher, SelfCheckIsOkOnTheLaunchersOwnPid) {
  const Result result = run_program();
  EXPECT_EQ(result.signal, 0) << result.describe();
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(result.err, ok_line(result.pid)) << result.describe();
  EXPECT_EQ(result.out, piped_progress()) << result.describe();
}

// On a terminal the lines are flushed one by one: the first always shows,
// the second only when the exec worker was slower than the main thread.
// No join ever completes.
TEST(Launcher, TerminalShowsCreatingThreadZeroFirst) {
  Invocation request;
  request.argv = std::vector<std::string>{program_path()};
  request.out = Stream::terminal;
  const Result result = run(request);
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(result.err, ok_line(result.pid)) << result.describe();
  EXPECT_TRUE(is_whole_progress(result.out)) << result.describe();
}

} // namespace
} // namespace exec_tid_check_test
