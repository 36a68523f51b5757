// A proof that the exec really came from a thread other than the main one:
// the verdict alone would also be OK for a launcher that exec'd from its
// main thread.
#include "elf_file.h"
#include "program.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include <algorithm>
#include <vector>

namespace exec_tid_check_test {
namespace {

struct Trace {
  std::vector<pid_t> clones;          // thread IDs of new threads, in order
  std::vector<pid_t> exec_former_ids; // one per exec after the first
  std::string error;                  // a ptrace call that failed
};

bool is_event(int status, int event) {
  return WIFSTOPPED(status) && (status >> 8) == (SIGTRAP | (event << 8));
}

// Follows every thread of the tracee from its first exec to its end and
// returns the process's final wait status.
int follow(pid_t pid, Trace &trace) {
  int status = 0;
  if (waitpid(pid, &status, __WALL) != pid || !WIFSTOPPED(status)) {
    trace.error = "no stop at the first exec";
    return status;
  }
  const long options =
      PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
  if (ptrace(PTRACE_SETOPTIONS, pid, nullptr, options) != 0) {
    trace.error = std::string("PTRACE_SETOPTIONS: ") + strerror(errno);
    kill(pid, SIGKILL);
  }
  ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  for (;;) {
    const pid_t stopped = waitpid(-1, &status, __WALL);
    if (stopped < 0) {
      if (errno == EINTR) {
        continue;
      }
      trace.error = std::string("waitpid: ") + strerror(errno);
      return status;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      if (stopped == pid) {
        return status;
      }
      continue;
    }
    int signal_to_pass = 0;
    unsigned long message = 0;
    if (is_event(status, PTRACE_EVENT_CLONE)) {
      ptrace(PTRACE_GETEVENTMSG, stopped, nullptr, &message);
      trace.clones.push_back(static_cast<pid_t>(message));
    } else if (is_event(status, PTRACE_EVENT_EXEC)) {
      ptrace(PTRACE_GETEVENTMSG, stopped, nullptr, &message);
      trace.exec_former_ids.push_back(static_cast<pid_t>(message));
    } else if (WSTOPSIG(status) != SIGSTOP && WSTOPSIG(status) != SIGTRAP) {
      // A real signal for the tracee: hand it on.
      signal_to_pass = WSTOPSIG(status);
    }
    ptrace(PTRACE_CONT, stopped, nullptr, signal_to_pass);
  }
}

TEST(Trace, ExecComesFromTheFirstClonedThreadNotTheMainOne) {
  Trace trace;
  Invocation request;
  request.argv = std::vector<std::string>{program_path()};
  // LeakSanitizer, where the program has it, cannot run under a tracer.
  request.env = environment_with({"ASAN_OPTIONS=detect_leaks=0"});
  request.tracer = [&trace](pid_t pid) { return follow(pid, trace); };
  Result result;
  try {
    result = run(request);
  } catch (const StartFailure &failure) {
    if (failure.error == EPERM) {
      GTEST_SKIP() << "ptrace is denied here: " << failure.what();
    }
    throw;
  }
  ASSERT_EQ(trace.error, "") << result.describe();
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(result.err, ok_line(result.pid)) << result.describe();
  ASSERT_EQ(trace.exec_former_ids.size(), 1u) << result.describe();
  ASSERT_FALSE(trace.clones.empty()) << result.describe();
  const pid_t former_id = trace.exec_former_ids[0];
  EXPECT_NE(former_id, result.pid) << "the exec came from the main thread";
  // An emulator between the kernel and the program may start threads of
  // its own first; natively, worker 0 is the first thread created.
  if (elf_facts(program_path()).machine == host_machine()) {
    EXPECT_EQ(former_id, trace.clones[0]) << result.describe();
  } else {
    EXPECT_NE(std::find(trace.clones.begin(), trace.clones.end(), former_id),
              trace.clones.end())
        << result.describe();
  }
}

} // namespace
} // namespace exec_tid_check_test
