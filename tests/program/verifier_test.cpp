// The verifier role: a number in argv[1] against the thread ID of the
// process's only thread.
#include "case_name.h"
#include "program.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace exec_tid_check_test {
namespace {

// One row of the table at the end: how to start the program and the exact outcome to expect. A row
// uses either arguments or shell, never both, because run_case ignores arguments once shell is
// set.
struct VerdictCase {
  const char *name;
  // Arguments after argv[0]; when shell is set, a sh -c script that execs
  // the program as "$0" on the shell's own process, so $$ is its PID.
  std::vector<std::string> arguments;
  // Null selects a direct start. A script is needed where the argument depends on the program's
  // own PID, which isn't known until a process exists.
  const char *shell;
  // Compared whole, newline included, so a changed word or an extra line fails the row.
  const char *expected_err; // "{pid}" stands for the program's PID
  // 0 goes with an OK line and 1 with a FAIL line.
  int expected_status;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// VerdictCase. Failure messages then show the row's name.
std::ostream &operator<<(std::ostream &stream, const VerdictCase &item) {
  return stream << item.name;
}

// Both ways of starting give a Result whose pid is the program's own: exec replaces the shell
// without changing its PID. A script that left out exec could run the program in a child, and
// {pid} would no longer match.
Result run_case(const VerdictCase &item) {
  if (item.shell == nullptr) {
    return run_program(item.arguments);
  }
  Invocation request;
  request.path = "/bin/sh";
  // With sh -c, the first operand after the script becomes $0, so the program's path reaches the
  // script without being quoted into its text.
  request.argv =
      std::vector<std::string>{"sh", "-c", item.shell, program_path()};
  return run(request);
}

class Verdict : public testing::TestWithParam<VerdictCase> {};

TEST_P(Verdict, WritesExactLineAndStatus) {
  const VerdictCase &item = GetParam();
  const Result result = run_case(item);
  // Checked before the status, since an exit status means something only for a process that no
  // signal ended. These are EXPECTs, so one run reports every mismatch.
  EXPECT_EQ(result.signal, 0) << result.describe();
  EXPECT_EQ(result.exit_status, item.expected_status) << result.describe();
  // The PID differs on each run, so it is filled in from the finished process. For PID 1234,
  // "-{pid}" in a row becomes "-1234".
  EXPECT_EQ(result.err, with_pid(item.expected_err, result.pid))
      << result.describe();
  // The verdict belongs on standard error alone.
  EXPECT_EQ(result.out, "") << result.describe();
}

// A 1 and 100000 zeros, far beyond 64 bits too, yet still below Linux's 128 KiB limit for a single
// argument.
const std::string huge_number = "1" + std::string(100000, '0');

// The shell expands $$ before exec: for PID 1234, $$abc arrives as "1234abc" and the quoted blanks
// stay in one argument. 1234 + 4294967296 is 4294968530, whose low 32 bits are 1234 again, so only
// holding at 2147483647 gives FAIL. Rows without a script need at least one argument; {""} passes
// an empty one, unlike {}.
INSTANTIATE_TEST_SUITE_P(
    Arguments, Verdict,
    testing::Values(
        VerdictCase{"ShellOwnPidIsOk",
                    {},
                    "exec \"$0\" $$",
                    "OK: Child Parent PID {pid} == Exec PID {pid}\n",
                    0},
        VerdictCase{"LeadingBlanksAndPlusAccepted",
                    {},
                    "exec \"$0\" \"  +$$\"",
                    "OK: Child Parent PID {pid} == Exec PID {pid}\n",
                    0},
        VerdictCase{"TrailingTextAfterOwnPidIgnored",
                    {},
                    "exec \"$0\" $$abc",
                    "OK: Child Parent PID {pid} == Exec PID {pid}\n",
                    0},
        VerdictCase{"ArgumentsAfterFirstIgnored",
                    {},
                    "exec \"$0\" $$ 1 extra",
                    "OK: Child Parent PID {pid} == Exec PID {pid}\n",
                    0},
        VerdictCase{"OneIsFail",
                    {"1"},
                    nullptr,
                    "FAIL: Child Parent PID 1 == Exec PID {pid}\n",
                    1},
        VerdictCase{"ZeroIsFail",
                    {"0"},
                    nullptr,
                    "FAIL: Child Parent PID 0 == Exec PID {pid}\n",
                    1},
        VerdictCase{"NonNumericParsesAsZero",
                    {"abc"},
                    nullptr,
                    "FAIL: Child Parent PID 0 == Exec PID {pid}\n",
                    1},
        // The program's roles go by its arguments alone: an option is a
        // non-number like any other.
        VerdictCase{"HelpIsANonNumber",
                    {"--help"},
                    nullptr,
                    "FAIL: Child Parent PID 0 == Exec PID {pid}\n",
                    1},
        VerdictCase{"VersionIsANonNumber",
                    {"--version"},
                    nullptr,
                    "FAIL: Child Parent PID 0 == Exec PID {pid}\n",
                    1},
        VerdictCase{"EmptyParsesAsZero",
                    {""},
                    nullptr,
                    "FAIL: Child Parent PID 0 == Exec PID {pid}\n",
                    1},
        VerdictCase{"DigitsBeforeTextParsed",
                    {"12abc"},
                    nullptr,
                    "FAIL: Child Parent PID 12 == Exec PID {pid}\n",
                    1},
        VerdictCase{"NegativeIsFail",
                    {"-5"},
                    nullptr,
                    "FAIL: Child Parent PID -5 == Exec PID {pid}\n",
                    1},
        VerdictCase{"NegatedOwnPidIsFail",
                    {},
                    "exec \"$0\" -$$",
                    "FAIL: Child Parent PID -{pid} == Exec PID {pid}\n",
                    1},
        VerdictCase{"AboveInt32HeldAtMax",
                    {"2147483648"},
                    nullptr,
                    "FAIL: Child Parent PID 2147483647 == Exec PID {pid}\n",
                    1},
        VerdictCase{"BelowInt32HeldAtMin",
                    {"-2147483649"},
                    nullptr,
                    "FAIL: Child Parent PID -2147483648 == Exec PID {pid}\n",
                    1},
        // Would wrap to the PID itself if narrowed instead of held.
        VerdictCase{"OwnPidPlusTwoToThe32IsFail",
                    {},
                    "exec \"$0\" $(( $$ + 4294967296 ))",
                    "FAIL: Child Parent PID 2147483647 == Exec PID {pid}\n",
                    1},
        VerdictCase{"OwnPidMinusTwoToThe32IsFail",
                    {},
                    "exec \"$0\" $(( $$ - 4294967296 ))",
                    "FAIL: Child Parent PID -2147483648 == Exec PID {pid}\n",
                    1},
        VerdictCase{"HundredThousandDigitsHeldAtMax",
                    {huge_number},
                    nullptr,
                    "FAIL: Child Parent PID 2147483647 == Exec PID {pid}\n",
                    1},
        VerdictCase{"ExtraArgumentsAfterFailIgnored",
                    {"1", "2", "3"},
                    nullptr,
                    "FAIL: Child Parent PID 1 == Exec PID {pid}\n",
                    1}),
    CaseName());

} // namespace
} // namespace exec_tid_check_test
