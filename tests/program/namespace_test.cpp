// The self-check inside a new PID namespace: there the IDs are the
// namespace's own, and at the exec the kernel must move the PID in every
// level of namespace, the new one included.
#include "program.h"

#include <gtest/gtest.h>

namespace exec_tid_check_test {
namespace {

const std::vector<std::string> new_pid_namespace = {
    "unshare", "--user", "--map-root-user", "--pid", "--fork"};

Result run_in_namespace(const std::vector<std::string> &command) {
  Invocation request;
  std::vector<std::string> argv = new_pid_namespace;
  argv.insert(argv.end(), command.begin(), command.end());
  request.argv = argv;
  request.search_path = true;
  return run(request);
}

class PidNamespace : public testing::Test {
protected:
  void SetUp() override {
    const Result probe = run_in_namespace({"true"});
    if (probe.exit_status != 0) {
      GTEST_SKIP() << "no new user and PID namespace here: " << probe.err;
    }
  }
};

TEST_F(PidNamespace, SelfCheckAsTheNamespacesInitIsOkWithPid1) {
  const Result result = run_in_namespace({program_path()});
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(result.err, "OK: Child Parent PID 1 == Exec PID 1\n");
  EXPECT_EQ(result.out, piped_progress());
}

// The shell is the init, PID 1; the first child it starts is PID 2. A
// second command after it keeps the shell from exec'ing the program.
TEST_F(PidNamespace, SelfCheckAsAnOrdinaryProcessIsOkWithItsOwnPid) {
  const Result result = run_in_namespace(
      {"/bin/sh", "-c", "\"$0\"; status=$?; exit $status", program_path()});
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(result.err, "OK: Child Parent PID 2 == Exec PID 2\n");
  EXPECT_EQ(result.out, piped_progress());
}

} // namespace
} // namespace exec_tid_check_test
