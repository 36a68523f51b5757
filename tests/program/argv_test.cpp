// How argv[0] is used as the path of the re-execution, and vectors that
// cannot be used.
#include "program.h"
#include "scratch_directory.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>

namespace exec_tid_check_test {
namespace {

namespace fs = std::filesystem;

void expect_ok(const Result &result) {
  EXPECT_EQ(result.signal, 0) << result.describe();
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(result.err, ok_line(result.pid)) << result.describe();
}

// A failed exec ends the process at once, with the progress lines that were
// still buffered; how many depends on how far the main thread had got.
void expect_exec_failure(const Result &result) {
  EXPECT_EQ(result.signal, 0) << result.describe();
  EXPECT_EQ(result.exit_status, 1) << result.describe();
  EXPECT_EQ(result.err, "execv\n: No such file or directory\n")
      << result.describe();
  EXPECT_TRUE(is_whole_progress(result.out)) << result.describe();
  // Far below the sleeper's 5 s: the failure does not wait for it.
  EXPECT_LT(result.seconds, 2.5) << result.describe();
}

Result run_with_argv0(const std::string &argv0, const fs::path &cwd) {
  Invocation request;
  request.argv = std::vector<std::string>{argv0};
  request.cwd = cwd.string();
  return run(request);
}

TEST_F(ScratchDirectory, RelativePathFromAnotherDirectoryIsOk) {
  const fs::path program = fs::absolute(program_path());
  expect_ok(run_with_argv0(fs::relative(program, scratch).string(), scratch));
}

TEST_F(ScratchDirectory, DotSlashNameInProgramDirectoryIsOk) {
  const fs::path program = fs::absolute(program_path());
  expect_ok(run_with_argv0("./" + program.filename().string(),
                           program.parent_path()));
}

TEST_F(ScratchDirectory, SymlinkToProgramIsOk) {
  fs::create_symlink(fs::absolute(program_path()), scratch / "link");
  expect_ok(run_with_argv0((scratch / "link").string(), "/"));
  expect_ok(run_with_argv0("./link", scratch));
}

// A shell finds a bare name through PATH; execv does not, so the
// re-execution from an unrelated directory finds no such file.
TEST_F(ScratchDirectory, BareNameFoundThroughPathFailsAtExec) {
  const fs::path program = fs::absolute(program_path());
  Invocation request;
  request.argv = std::vector<std::string>{program.filename().string()};
  request.search_path = true;
  request.cwd = scratch.string();
  request.env =
      std::vector<std::string>{"PATH=" + program.parent_path().string()};
  expect_exec_failure(run(request));
}

TEST(Argv, EmptyArgv0FailsAtExec) {
  Invocation request;
  request.argv = std::vector<std::string>{""};
  expect_exec_failure(run(request));
}

bool kernel_supplies_empty_argv0() {
  utsname names{};
  if (uname(&names) != 0) {
    return true;
  }
  int major = 0;
  int minor = 0;
  if (sscanf(names.release, "%d.%d", &major, &minor) != 2) {
    return true;
  }
  return major > 5 || (major == 5 && minor >= 18);
}

// Linux 5.18 and later hand a program started with an empty vector a
// single empty argv[0], which fails at exec; older kernels pass argc 0,
// which the program refuses itself. Either way: status 1 and no verdict.
TEST(Argv, EmptyVectorEndsWithStatusOneAndNoVerdict) {
  Invocation request;
  request.argv = std::nullopt;
  const Result result = run(request);
  EXPECT_EQ(result.signal, 0) << result.describe();
  EXPECT_EQ(result.exit_status, 1) << result.describe();
  const char *expected =
      kernel_supplies_empty_argv0()
          ? "execv\n: No such file or directory\n"
          : "exec-tid-check: needs its own path in argv[0]\n";
  EXPECT_EQ(result.err, expected) << result.describe();
}

TEST(Argv, EmptyArgv0WithArgumentStillVerifies) {
  Invocation request;
  request.argv = std::vector<std::string>{"", "1"};
  const Result result = run(request);
  EXPECT_EQ(result.exit_status, 1) << result.describe();
  EXPECT_EQ(result.err, with_pid("FAIL: Child Parent PID 1 == Exec PID {pid}\n",
                                 result.pid))
      << result.describe();
}

} // namespace
} // namespace exec_tid_check_test
