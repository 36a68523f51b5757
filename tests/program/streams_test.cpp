// Closed standard streams: the writes fail, the exit status still tells
// the truth.
#include "case_name.h"
#include "program.h"

#include <gtest/gtest.h>

namespace exec_tid_check_test {
namespace {

struct ClosedCase {
  const char *name;
  // Words after argv[0]: with none the program re-executes itself, while "1" has it compare PID 1
  // with its own PID at once.
  std::vector<std::string> arguments;
  Stream out;
  Stream err;
  int expected_status;
};

// Lets GoogleTest print a failing case by its name.
std::ostream &operator<<(std::ostream &stream, const ClosedCase &item) {
  return stream << item.name;
}

class ClosedStream : public testing::TestWithParam<ClosedCase> {};

TEST_P(ClosedStream, StatusStillTellsTheVerdict) {
  const ClosedCase &item = GetParam();
  Invocation request;
  std::vector<std::string> argv{program_path()};
  argv.insert(argv.end(), item.arguments.begin(), item.arguments.end());
  request.argv = argv;
  request.out = item.out;
  request.err = item.err;
  const Result result = run(request);
  EXPECT_EQ(result.signal, 0) << result.describe();
  EXPECT_EQ(result.exit_status, item.expected_status) << result.describe();
  // Only a captured stream has text to compare; with both closed, the signal and the exit status
  // are the whole check.
  if (item.err == Stream::capture) {
    // The expected status picks the line, and with_pid fills in the PID: for status 0 and PID
    // 4321, "OK: Child Parent PID 4321 == Exec PID 4321".
    const char *expected =
        item.expected_status == 0
            ? "OK: Child Parent PID {pid} == Exec PID {pid}\n"
            : "FAIL: Child Parent PID 1 == Exec PID {pid}\n";
    EXPECT_EQ(result.err, with_pid(expected, result.pid)) << result.describe();
  }
  if (item.out == Stream::capture) {
    // Progress lines belong to a start without arguments, so FailWithoutStderr, which passes "1",
    // must leave standard output empty.
    const bool launcher = item.arguments.empty();
    EXPECT_EQ(result.out, launcher ? piped_progress() : "")
        << result.describe();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ClosedStream,
    testing::Values(
        ClosedCase{
            "LauncherWithoutStdout", {}, Stream::closed, Stream::capture, 0},
        ClosedCase{
            "LauncherWithoutStderr", {}, Stream::capture, Stream::closed, 0},
        ClosedCase{
            "LauncherWithoutEither", {}, Stream::closed, Stream::closed, 0},
        ClosedCase{
            "FailWithoutStderr", {"1"}, Stream::capture, Stream::closed, 1},
        ClosedCase{
            "FailWithoutStdout", {"1"}, Stream::closed, Stream::capture, 1}),
    CaseName());

} // namespace
} // namespace exec_tid_check_test
