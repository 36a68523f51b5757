// Every failure the launcher checks, injected for real through the
// preloaded fault shim: exact outputs and status for each.
#include "case_name.h"
#include "elf_file.h"
#include "program.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

namespace exec_tid_check_test {
namespace {

struct FaultCase {
  const char *name;
  const char *fault; // EXEC_TID_CHECK_FAULT, or nullptr for none
  const char *hold;  // EXEC_TID_CHECK_HOLD, or nullptr
  Stream out;
  const char *expected_out;
  const char *expected_err; // "{pid}" stands for the program's PID
  int expected_status;
  double at_most_seconds;  // 0: no bound
  double at_least_seconds; // 0: no bound
  // musl words some errors its own way, and perror prints the libc's own
  // words: its standard error where that differs, else nullptr.
  const char *musl_err = nullptr;
};

std::ostream &operator<<(std::ostream &stream, const FaultCase &item) {
  return stream << item.name;
}

// How the shim gets into the program: preloaded into a dynamically linked
// one, or linked into the twin of a statically linked one.
struct WayIn {
  std::string program; // the file started; empty: none, see skip_reason
  std::string preload; // LD_PRELOAD, or empty
  std::string skip_reason;
};

std::string setting(const char *name) {
  const char *value = getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

WayIn way_in() {
  if (elf_facts(program_path()).dynamic) {
    const std::string shim = setting("EXEC_TID_CHECK_FAULT_SHIM");
    if (shim.empty()) {
      return {{}, {}, "no fault shim was built for " + program_path()};
    }
    return {program_path(), shim, {}};
  }
  const std::string twin = setting("EXEC_TID_CHECK_FAULT_TWIN");
  if (twin.empty()) {
    return {{}, {}, "no fault twin was built for " + program_path()};
  }
  return {twin, {}, {}};
}

std::vector<std::string> fault_environment(const WayIn &way,
                                           const FaultCase &item) {
  std::vector<std::string> settings;
  if (!way.preload.empty()) {
    // A sanitized program insists on its runtime coming first otherwise.
    settings = {"LD_PRELOAD=" + way.preload,
                "ASAN_OPTIONS=verify_asan_link_order=0"};
  }
  if (item.fault != nullptr) {
    settings.push_back(std::string("EXEC_TID_CHECK_FAULT=") + item.fault);
  }
  if (item.hold != nullptr) {
    settings.push_back(std::string("EXEC_TID_CHECK_HOLD=") + item.hold);
  }
  return environment_with(settings);
}

// A shim entry that the twin's linker does not wrap would never be called:
// its faults would silently not happen.
TEST(FaultTwin, DefinesAnEntryOnlyForACallItsLinkerWraps) {
  const std::string twin = setting("EXEC_TID_CHECK_FAULT_TWIN");
  if (twin.empty()) {
    GTEST_SKIP() << "no fault twin: " << program_path()
                 << " takes the shim preloaded";
  }
  const std::string calls = setting("EXEC_TID_CHECK_WRAPPED_CALLS");
  const ElfFacts program = elf_facts(program_path());
  const ElfFacts twin_facts = elf_facts(twin);
  const std::vector<std::string> wrapped = wrapped_symbols(twin_facts, calls);
  for (const std::string &name : twin_facts.symbols) {
    const bool libc_own =
        std::find(program.symbols.begin(), program.symbols.end(), name) !=
        program.symbols.end();
    if (name.rfind("__wrap_", 0) == 0 && !libc_own) {
      EXPECT_NE(std::find(wrapped.begin(), wrapped.end(), name), wrapped.end())
          << name << " is not among the wrapped calls: " << calls;
    }
  }
  EXPECT_NE(std::find(wrapped.begin(), wrapped.end(), "__wrap_pthread_create"),
            wrapped.end())
      << testing::PrintToString(twin_facts.symbols.size()) << " symbols in "
      << twin;
}

class InjectedFault : public testing::TestWithParam<FaultCase> {};

TEST_P(InjectedFault, ReportsTheInjectedCauseExactly) {
  const FaultCase &item = GetParam();
  const WayIn way = way_in();
  if (way.program.empty()) {
    GTEST_SKIP() << way.skip_reason;
  }
  Invocation request;
  request.path = way.program;
  request.argv = std::vector<std::string>{way.program};
  request.env = fault_environment(way, item);
  request.out = item.out;
  const Result result = run(request);
  EXPECT_EQ(result.signal, 0) << result.describe();
  EXPECT_EQ(result.exit_status, item.expected_status) << result.describe();
  // A successful run's piped output depends on the libc's buffering.
  const bool piped_success = item.out == Stream::capture &&
                             *item.expected_out == '\0' &&
                             item.expected_status == 0;
  EXPECT_EQ(result.out, piped_success ? piped_progress() : item.expected_out)
      << result.describe();
  const char *expected_err = libc_name() == "musl" && item.musl_err != nullptr
                                 ? item.musl_err
                                 : item.expected_err;
  EXPECT_EQ(result.err, with_pid(expected_err, result.pid))
      << result.describe();
  if (item.at_most_seconds > 0) {
    EXPECT_LT(result.seconds, item.at_most_seconds) << result.describe();
  }
  if (item.at_least_seconds > 0) {
    EXPECT_GT(result.seconds, item.at_least_seconds) << result.describe();
  }
}

constexpr const char *both_lines = "Creating thread 0\nCreating thread 1\n";
constexpr const char *ok = "OK: Child Parent PID {pid} == Exec PID {pid}\n";
// Holds the exec back while the main thread fails; its exit(1) ends the
// held worker long before the hold runs out.
constexpr const char *hold_long = "10000";

// Error numbers, the same on every Linux architecture (numbers from 35 on
// differ on MIPS): 1 EPERM, 3 ESRCH, 11 EAGAIN, 12 ENOMEM, 13 EACCES,
// 22 EINVAL. The shim leaves ENOTTY in errno for the threads calls, so a
// report built from errno would say "Inappropriate ioctl for device".
INSTANTIATE_TEST_SUITE_P(
    Faults, InjectedFault,
    testing::Values(
        FaultCase{"ShimAloneChangesNothing", nullptr, nullptr, Stream::capture,
                  "", ok, 0, 0, 0},
        FaultCase{"AttrInitFails", "pthread_attr_init:1:1:12", nullptr,
                  Stream::capture, "",
                  "pthread_attr_init\n: Cannot allocate memory\n", 1, 0, 0,
                  "pthread_attr_init\n: Out of memory\n"},
        FaultCase{"SetDetachStateFails", "pthread_attr_setdetachstate:1:1:22",
                  nullptr, Stream::capture, "",
                  "pthread_attr_setdetachstate\n: Invalid argument\n", 1, 0, 0},
        FaultCase{"ExecWorkerCreationFails", "pthread_create:1:1:1", nullptr,
                  Stream::capture, "Creating thread 0\npthread_create\n", "", 1,
                  0, 0},
        FaultCase{"ExecWorkerCreationEagainIsFinal", "pthread_create:1:1:11",
                  nullptr, Stream::capture,
                  "Creating thread 0\npthread_create\n", "", 1, 0, 0},
        FaultCase{"SleeperCreationOtherErrorIsFinal", "pthread_create:2:1:1",
                  hold_long, Stream::capture,
                  "Creating thread 0\nCreating thread 1\npthread_create\n", "",
                  1, 0, 0},
        FaultCase{"AttrDestroyFails", "pthread_attr_destroy:1:1:22", hold_long,
                  Stream::capture, both_lines,
                  "pthread_attr_destroy\n: Invalid argument\n", 1, 0, 0},
        FaultCase{"JoinFails", "pthread_join:1:1:3", hold_long, Stream::capture,
                  both_lines, "pthread_join\n: No such process\n", 1, 0, 0},
        // The worker fails once the main thread waits in its join and the
        // sleeper pauses: the process still ends at once.
        FaultCase{"AsprintfFailsAtOnce", "asprintf:1:1:12", "join",
                  Stream::capture, both_lines,
                  "asprintf\n: Cannot allocate memory\n", 1, 2.5, 0,
                  "asprintf\n: Out of memory\n"},
        FaultCase{"ExecFailsAtOnce", "execv:1:1:13", "join", Stream::capture,
                  both_lines, "execv\n: Permission denied\n", 1, 2.5, 0},
        // The kernel's refusal during a concurrent exec is retried.
        FaultCase{"SleeperEagainFiveTimesThenOk", "pthread_create:2:5:11",
                  "join", Stream::terminal, both_lines, ok, 0, 0, 0},
        FaultCase{"SleeperEagainUntilTheExecIsOk", "pthread_create:2:0:11",
                  "100", Stream::terminal, both_lines, ok, 0, 0, 0},
        // An execv that returns without error ends only the worker: both
        // joins complete after the sleeper's 5 s pause.
        FaultCase{"ExecReturningZeroJoinsBothWorkers", "execv:1:1:0", nullptr,
                  Stream::capture,
                  "Creating thread 0\nCreating thread 1\n"
                  "Completed join with thread 0\n"
                  "Completed join with thread 1\n",
                  "", 0, 0, 4.5}),
    CaseName());

} // namespace
} // namespace exec_tid_check_test
