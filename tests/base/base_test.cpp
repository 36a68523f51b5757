// The base both tools stand on: that its owners close, kill and reap
// exactly what they own, that no wait for a child outlasts its deadline,
// that its parser takes whole numbers only, that its spawn core tells a
// failed exec from a started program, that it reads links whole and finds
// the files installed beside a program, and that it splits a command's
// words as a shell does.
#include "case_name.h"
#include "scratch_directory.h"

#include "child_process.h"
#include "clock.h"
#include "file_descriptor.h"
#include "io.h"
#include "numbers.h"
#include "paths.h"
#include "process_group.h"
#include "program.h"
#include "refused_calls.h"
#include "shell_words.h"
#include "spawn.h"
#include "tool_paths.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace exec_tid_check_test {
namespace {

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }
bool is_closed(int fd) { return fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

// Both ends, unowned: each test hands them to owners itself.
std::pair<int, int> raw_pipe() {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  return {fds[0], fds[1]};
}

TEST(FileDescriptor, DroppedOwnerClosesIt) {
  const auto [read_end, write_end] = raw_pipe();
  { const base::file_descriptor owner(read_end); }
  EXPECT_TRUE(is_closed(read_end));
  close(write_end);
}

// The moved-from owner must not close the number again: by then it names
// the file opened next.
TEST(FileDescriptor, MoveLeavesTheSourceEmptyAndClosesOnce) {
  const auto [read_end, write_end] = raw_pipe();
  close(write_end);
  int reused = -1;
  {
    base::file_descriptor source(read_end);
    base::file_descriptor target(std::move(source));
    // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
    EXPECT_FALSE(source.valid());
    EXPECT_EQ(source.get(), -1);
    EXPECT_EQ(target.get(), read_end);
    target.reset();
    EXPECT_TRUE(is_closed(read_end));
    reused = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(reused, read_end) << "the lowest number is taken again";
  }
  EXPECT_TRUE(is_open(reused));
  close(reused);
}

TEST(FileDescriptor, MoveAssignmentClosesWhatTheTargetHeld) {
  const auto [read_end, write_end] = raw_pipe();
  {
    base::file_descriptor kept(read_end);
    base::file_descriptor replaced(write_end);
    replaced = std::move(kept);
    EXPECT_TRUE(is_closed(write_end));
    EXPECT_TRUE(is_open(read_end));
    EXPECT_EQ(replaced.get(), read_end);
  }
  EXPECT_TRUE(is_closed(read_end));
}

TEST(FileDescriptor, ReleaseHandsItOverOpen) {
  const auto [read_end, write_end] = raw_pipe();
  int released = -1;
  {
    base::file_descriptor owner(read_end);
    released = owner.release();
    EXPECT_FALSE(owner.valid());
  }
  EXPECT_EQ(released, read_end);
  EXPECT_TRUE(is_open(read_end));
  close(read_end);
  close(write_end);
}

TEST(FileDescriptor, CapturePipeReadEndNeverBlocksWriteEndDoes) {
  base::result<base::pipe_ends> ends = base::make_capture_pipe();
  ASSERT_TRUE(ends) << ends.failure().describe();
  EXPECT_EQ(fcntl(ends->read.get(), F_GETFL) & O_NONBLOCK, O_NONBLOCK);
  EXPECT_EQ(fcntl(ends->write.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(fcntl(ends->read.get(), F_GETFD), FD_CLOEXEC);
  EXPECT_EQ(fcntl(ends->write.get(), F_GETFD), FD_CLOEXEC);
}

TEST(ReadAvailable, TakesWhatIsThereThenSaysWhenThePipeEnded) {
  base::result<base::pipe_ends> ends = base::make_capture_pipe();
  ASSERT_TRUE(ends) << ends.failure().describe();
  std::string taken;
  const auto take = [&taken](std::string_view bytes) { taken += bytes; };
  const std::string chunk(5000, 'x'); // more than one read's buffer
  ASSERT_TRUE(base::write_all(ends->write.get(), chunk + "end"));
  EXPECT_TRUE(base::read_available(ends->read.get(), take));
  EXPECT_EQ(taken, chunk + "end");
  EXPECT_TRUE(base::read_available(ends->read.get(), take));
  ends->write.reset();
  EXPECT_FALSE(base::read_available(ends->read.get(), take));
  EXPECT_EQ(taken, chunk + "end");
}

// Every byte up to the end, NULs included, through short pipe reads: none
// at all, fewer than the first chunk, one chunk exactly, more than one,
// and more than the largest chunk many times over.
class ReadToEnd : public testing::TestWithParam<size_t> {};

TEST_P(ReadToEnd, GivesEveryByteWrittenBeforeTheEnd) {
  base::result<base::pipe_ends> ends = base::make_pipe(O_CLOEXEC);
  ASSERT_TRUE(ends) << ends.failure().describe();
  std::string written(GetParam(), '\0');
  for (size_t at = 0; at < written.size(); ++at) {
    written[at] = static_cast<char>(at * 7 % 256);
  }
  std::thread writer([&ends, &written] {
    EXPECT_TRUE(base::write_all(ends->write.get(), written));
    ends->write.reset();
  });
  const base::result<std::string> read = base::read_to_end(ends->read.get());
  writer.join();
  ASSERT_TRUE(read) << read.failure().describe();
  EXPECT_EQ(read->size(), written.size());
  EXPECT_TRUE(*read == written);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ReadToEnd,
                         testing::Values(0, 1, 255, 256, 257, 65537,
                                         (1u << 20) + 3));

// A child that waits until it is killed.
pid_t sleeping_child() {
  const pid_t pid = fork();
  if (pid == 0) {
    for (;;) {
      pause();
    }
  }
  EXPECT_GT(pid, 0);
  return pid;
}

// Neither running nor a zombie: the pid is gone and nothing is left to
// reap. One that is left is killed and reaped here, so that no other test
// meets it.
void expect_gone(pid_t pid) {
  const bool signalled = kill(pid, 0) == 0;
  const int kill_error = errno;
  int status = 0;
  const pid_t waited = waitpid(pid, &status, WNOHANG);
  const int wait_error = errno;
  EXPECT_FALSE(signalled) << "pid " << pid << " is still there";
  EXPECT_EQ(kill_error, ESRCH);
  EXPECT_EQ(waited, -1);
  EXPECT_EQ(wait_error, ECHILD);
  if (signalled) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
}

TEST(ChildProcess, DroppedWhileRunningKillsAndReapsIt) {
  const pid_t pid = sleeping_child();
  { const base::child_process owner(pid); }
  expect_gone(pid);
}

TEST(ChildProcess, KillAndReapRecordsTheKill) {
  base::child_process owner(sleeping_child());
  owner.kill_and_reap();
  EXPECT_FALSE(owner.running());
  ASSERT_TRUE(owner.wait_status());
  EXPECT_EQ(base::exit_state::from_wait_status(*owner.wait_status()).signal,
            SIGKILL);
}

TEST(ChildProcess, ReleasedOrMovedFromOwnerLeavesItRunning) {
  const pid_t pid = sleeping_child();
  pid_t released = -1;
  {
    base::child_process source(pid);
    base::child_process target(std::move(source));
    // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
    EXPECT_FALSE(source.running());
    EXPECT_EQ(source.pid(), -1);
    released = target.release();
  }
  EXPECT_EQ(released, pid);
  ASSERT_EQ(kill(pid, 0), 0) << "killed, though given away";
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

// No child of this test process is left, zombie or not.
void expect_no_child_left() {
  int status = 0;
  const pid_t waited = waitpid(-1, &status, WNOHANG);
  EXPECT_EQ(waited, -1) << "a child is left: " << waited;
  EXPECT_EQ(errno, ECHILD);
}

// How a wait with a deadline learns of the child's end: through a process
// descriptor (pidfd_open), or, where the kernel has none (before Linux 5.3)
// or refuses it, by looking in steps.
enum class EndSeen { through_descriptor, in_steps };

std::ostream &operator<<(std::ostream &stream, EndSeen seen) {
  return stream << (seen == EndSeen::through_descriptor ? "ThroughDescriptor"
                                                        : "InSteps");
}

// From here on pidfd_open fails with ENOSYS in this process, as on a kernel
// without it.
bool refuse_process_descriptors() {
  return refuse_calls({SYS_pidfd_open}, ENOSYS) &&
         syscall(SYS_pidfd_open, getpid(), 0) == -1 && errno == ENOSYS;
}

// A child that exits with this status at once.
pid_t exiting_child(int status) {
  const pid_t pid = fork();
  if (pid == 0) {
    _exit(status);
  }
  EXPECT_GT(pid, 0);
  return pid;
}

// Whether the child has ended and waits to be reaped.
bool is_zombie(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info,
                WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Each test runs in a fork of the test process, which for in_steps refuses
// pidfd_open first: the fork's children are its own, and the filter stays
// there. The fork's expectations are reported on the shared standard error,
// and its exit status says whether they held.
class WaitUntil : public testing::TestWithParam<EndSeen> {
protected:
  template <class Body> void in_fork(Body body) {
    // The fork's status where pidfd_open cannot be refused: the filter is
    // written for x86-64's calls.
    constexpr int not_refused = 77;
    const pid_t forked = fork();
    ASSERT_GE(forked, 0);
    if (forked == 0) {
      if (GetParam() == EndSeen::in_steps && !refuse_process_descriptors()) {
        _exit(not_refused);
      }
      body();
      _exit(HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(forked, &status, 0), forked);
    if (WIFEXITED(status) && WEXITSTATUS(status) == not_refused) {
      GTEST_SKIP() << "pidfd_open cannot be refused here";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the fork's expectations failed (above), status " << status;
  }
};

// Far enough off that only a fault makes a wait reach it.
constexpr std::chrono::seconds far_off(60);

TEST_P(WaitUntil, ChildThatEndsInTimeGivesItsStatusAndIsReaped) {
  in_fork([] {
    const pid_t pid = exiting_child(3);
    base::child_process owner(pid);
    const base::result<int> ended =
        owner.wait_until(base::deadline::after(far_off));
    ASSERT_TRUE(ended) << ended.failure().describe();
    const base::exit_state state = base::exit_state::from_wait_status(*ended);
    EXPECT_TRUE(state.exited);
    EXPECT_EQ(state.status, 3);
    EXPECT_FALSE(owner.running());
    EXPECT_EQ(owner.wait_status(), *ended);
    expect_no_child_left();
  });
}

// The wait ends at the deadline, not before, with ETIMEDOUT; the child
// runs on until its owner, dropped, kills and reaps it.
TEST_P(WaitUntil, ChildThatPassesTheDeadlineIsATimeoutUntilItsOwnerEndsIt) {
  in_fork([] {
    const pid_t pid = sleeping_child();
    {
      base::child_process owner(pid);
      constexpr std::chrono::milliseconds given(200);
      const auto start = base::clock::now();
      const base::result<int> ended =
          owner.wait_until(base::deadline::after(given));
      EXPECT_GE(base::clock::now() - start, given);
      ASSERT_FALSE(ended);
      EXPECT_EQ(ended.failure().number, ETIMEDOUT);
      EXPECT_EQ(ended.failure().call, "waitpid");
      EXPECT_TRUE(owner.running());
      EXPECT_EQ(kill(pid, 0), 0);
      EXPECT_FALSE(is_zombie(pid));
    }
    expect_gone(pid);
  });
}

// Once reaped, the status it ended with is the answer at once, whatever
// the deadline; a child reaped by its owner's caller (waitpid(-1, ...))
// too, and an owner of none has nothing to wait for.
TEST_P(WaitUntil, ReapedChildGivesTheStatusItEndedWithAtOnce) {
  in_fork([] {
    base::child_process owner(exiting_child(4));
    const base::result<int> first =
        owner.wait_until(base::deadline::after(far_off));
    ASSERT_TRUE(first) << first.failure().describe();
    const base::deadline passed(base::clock::now() - std::chrono::seconds(1));
    const base::result<int> again = owner.wait_until(passed);
    ASSERT_TRUE(again) << again.failure().describe();
    EXPECT_EQ(*again, *first);

    const pid_t pid = exiting_child(5);
    base::child_process recorded(pid);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    recorded.reaped(status);
    const base::result<int> given = recorded.wait_until(passed);
    ASSERT_TRUE(given) << given.failure().describe();
    EXPECT_EQ(base::exit_state::from_wait_status(*given).status, 5);

    base::child_process none;
    const base::result<int> nothing = none.wait_until(passed);
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.failure().number, ECHILD);
    expect_no_child_left();
  });
}

// A child reaped behind its owner's back is no child to wait for: the wait
// says so at once instead of waiting for the deadline.
TEST_P(WaitUntil, ChildReapedElsewhereIsECHILDAtOnce) {
  in_fork([] {
    const pid_t pid = exiting_child(0);
    base::child_process owner(pid);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const auto start = base::clock::now();
    const base::result<int> ended =
        owner.wait_until(base::deadline::after(far_off));
    EXPECT_LT(base::clock::now() - start, far_off / 2);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.failure().number, ECHILD);
    // Its number may be another process's by now: not killed.
    (void)owner.release();
  });
}

// ends_by sees the end but leaves the child unreaped, so that its PID (a
// process group's number) stays taken; one that runs on is not ended.
TEST_P(WaitUntil, EndsByLeavesTheEndedChildUnreaped) {
  in_fork([] {
    const pid_t pid = exiting_child(6);
    base::child_process owner(pid);
    EXPECT_TRUE(owner.ends_by(base::deadline::after(far_off)));
    EXPECT_TRUE(is_zombie(pid));
    EXPECT_TRUE(owner.running());
    const base::result<int> ended =
        owner.wait_until(base::deadline::after(far_off));
    ASSERT_TRUE(ended) << ended.failure().describe();
    EXPECT_EQ(base::exit_state::from_wait_status(*ended).status, 6);

    const pid_t sleeping = sleeping_child();
    base::child_process running(sleeping);
    EXPECT_FALSE(
        running.ends_by(base::deadline::after(std::chrono::milliseconds(100))));
    EXPECT_EQ(kill(sleeping, 0), 0);
  });
}

INSTANTIATE_TEST_SUITE_P(Base, WaitUntil,
                         testing::Values(EndSeen::through_descriptor,
                                         EndSeen::in_steps),
                         testing::PrintToStringParamName());

struct WaitStatusCase {
  std::string name;
  int wait_status;
  bool exited;
  int status;
  int signal;
};

std::ostream &operator<<(std::ostream &stream, const WaitStatusCase &item) {
  return stream << item.name;
}

class WaitStatus : public testing::TestWithParam<WaitStatusCase> {};

TEST_P(WaitStatus, TellsAnExitFromAKill) {
  const base::exit_state state =
      base::exit_state::from_wait_status(GetParam().wait_status);
  EXPECT_EQ(state.exited, GetParam().exited);
  EXPECT_EQ(state.status, GetParam().status);
  EXPECT_EQ(state.signal, GetParam().signal);
}

const WaitStatusCase wait_status_cases[] = {
    {"ExitZero", W_EXITCODE(0, 0), true, 0, 0},
    {"ExitWithStatus", W_EXITCODE(3, 0), true, 3, 0},
    {"KilledBySignal", W_EXITCODE(0, SIGKILL), false, -1, SIGKILL},
};
INSTANTIATE_TEST_SUITE_P(Base, WaitStatus, testing::ValuesIn(wait_status_cases),
                         CaseName());

struct NumberCase {
  std::string name;
  std::string text;
  std::optional<long> number;   // parse_number<long>
  std::optional<long> positive; // parse_positive<long>
};

std::ostream &operator<<(std::ostream &stream, const NumberCase &item) {
  return stream << item.name;
}

class Numbers : public testing::TestWithParam<NumberCase> {};

TEST_P(Numbers, OnlyTheWholeTextInRangeIsANumber) {
  EXPECT_EQ(base::parse_number<long>(GetParam().text), GetParam().number);
  EXPECT_EQ(base::parse_positive<long>(GetParam().text), GetParam().positive);
}

const NumberCase number_cases[] = {
    {"Digits", "5", 5, 5},
    {"LeadingBlank", " 5", std::nullopt, std::nullopt},
    {"LeadingPlus", "+5", std::nullopt, std::nullopt},
    {"TrailingText", "5s", std::nullopt, std::nullopt},
    {"TrailingBlank", "5 ", std::nullopt, std::nullopt},
    {"Empty", "", std::nullopt, std::nullopt},
    {"Zero", "0", 0, std::nullopt},
    {"Negative", "-1", -1, std::nullopt},
    {"LoneMinus", "-", std::nullopt, std::nullopt},
    {"Largest", "9223372036854775807", LONG_MAX, LONG_MAX},
    {"OneBeyondTheLargest", "9223372036854775808", std::nullopt, std::nullopt},
    {"Smallest", "-9223372036854775808", LONG_MIN, std::nullopt},
    {"OneBelowTheSmallest", "-9223372036854775809", std::nullopt, std::nullopt},
    {"Hexadecimal", "0x10", std::nullopt, std::nullopt},
};
INSTANTIATE_TEST_SUITE_P(Base, Numbers, testing::ValuesIn(number_cases),
                         CaseName());

TEST(Numbers, BoundsAreInclusive) {
  EXPECT_EQ(base::parse_number<int>("1", 1, 6), 1);
  EXPECT_EQ(base::parse_number<int>("6", 1, 6), 6);
  EXPECT_EQ(base::parse_number<int>("7", 1, 6), std::nullopt);
  EXPECT_EQ(base::parse_number<int>("2147483648"), std::nullopt);
  EXPECT_EQ(base::parse_number<unsigned>("-1"), std::nullopt);
}

struct FailedStartCase {
  std::string name;
  std::string path;      // "{scratch}" is the test's own directory
  std::string directory; // empty: the test's own
  int error;
};

std::ostream &operator<<(std::ostream &stream, const FailedStartCase &item) {
  return stream << item.name;
}

class FailedStart : public ScratchDirectory,
                    public testing::WithParamInterface<FailedStartCase> {
protected:
  base::spawn_request request() {
    path_ = GetParam().path;
    if (path_ == "{scratch}/plain") {
      path_ = write_file("plain", "#!/bin/sh\n", 0644);
    }
    argv_ = {path_.data(), nullptr};
    base::spawn_request started;
    started.path = path_.c_str();
    started.argv = argv_.data();
    started.directory =
        GetParam().directory.empty() ? nullptr : GetParam().directory.c_str();
    return started;
  }

private:
  std::string path_;
  std::array<char *, 2> argv_{};
};

TEST_P(FailedStart, SpawnReportsTheErrnoAsAnExecFailureAndReapsTheChild) {
  const base::result<base::child_process> started = base::spawn(request());
  ASSERT_FALSE(started);
  EXPECT_TRUE(base::is_exec_failure(started.failure()))
      << started.failure().describe();
  EXPECT_EQ(started.failure().number, GetParam().error)
      << started.failure().describe();
  expect_no_child_left();
}

TEST_P(FailedStart, SpawnStartedLearnsTheErrnoFromTheReport) {
  base::result<base::started_child> started = base::spawn_started(request());
  ASSERT_TRUE(started) << started.failure().describe();
  EXPECT_EQ(base::exec_error(started->exec_report), GetParam().error);
  EXPECT_FALSE(started->exec_report.valid());
  const base::result<int> ended = started->process.wait();
  ASSERT_TRUE(ended) << ended.failure().describe();
  EXPECT_EQ(base::exit_state::from_wait_status(*ended).status, 127);
  expect_no_child_left();
}

const FailedStartCase failed_start_cases[] = {
    {"MissingFileIsENOENT", "/nonexistent/program", "", ENOENT},
    {"FileWithoutExecutePermissionIsEACCES", "{scratch}/plain", "", EACCES},
    {"DirectoryIsEACCES", "/", "", EACCES},
    {"MissingWorkingDirectoryIsENOENT", "/bin/true", "/nonexistent", ENOENT},
};
INSTANTIATE_TEST_SUITE_P(Base, FailedStart,
                         testing::ValuesIn(failed_start_cases), CaseName());

TEST(Spawn, StartedProgramReportsNoErrorAndRunsToItsEnd) {
  std::string path = "/bin/sh";
  std::string script = "exit 7";
  std::string option = "-c";
  std::array<char *, 4> argv{path.data(), option.data(), script.data(),
                             nullptr};
  base::spawn_request request;
  request.path = path.c_str();
  request.argv = argv.data();
  base::result<base::started_child> started = base::spawn_started(request);
  ASSERT_TRUE(started) << started.failure().describe();
  EXPECT_EQ(base::exec_error(started->exec_report), 0);
  const base::result<int> ended = started->process.wait();
  ASSERT_TRUE(ended) << ended.failure().describe();
  const base::exit_state state = base::exit_state::from_wait_status(*ended);
  EXPECT_TRUE(state.exited);
  EXPECT_EQ(state.status, 7);
  expect_no_child_left();
}

struct TimeoutCase {
  std::string name;
  std::optional<std::chrono::microseconds> ahead; // nullopt: no deadline
  int timeout;
};

std::ostream &operator<<(std::ostream &stream, const TimeoutCase &item) {
  return stream << item.name;
}

class PollTimeout : public testing::TestWithParam<TimeoutCase> {};

// Rounded up, so that poll never wakes before the deadline it waits for.
TEST_P(PollTimeout, IsTheMillisecondsLeftRoundedUpAndHeldAtTheLimit) {
  const base::clock::time_point now = base::clock::now();
  std::optional<base::deadline> nearest;
  if (GetParam().ahead) {
    nearest = base::deadline(now + *GetParam().ahead);
  }
  EXPECT_EQ(base::poll_timeout(nearest, std::chrono::milliseconds(60000), now),
            GetParam().timeout);
}

using std::chrono::microseconds;
const TimeoutCase timeout_cases[] = {
    {"NoDeadlineWaitsForever", std::nullopt, -1},
    {"PassedDeadlineIsNoWait", microseconds(-5000), 0},
    {"DeadlineNowIsNoWait", microseconds(0), 0},
    {"PartOfAMillisecondIsAWholeOne", microseconds(1500), 2},
    {"FarDeadlineIsHeldAtTheLimit", microseconds(90'000'000), 60000},
};
INSTANTIATE_TEST_SUITE_P(Base, PollTimeout, testing::ValuesIn(timeout_cases),
                         CaseName());

// A shell that starts a helper of its own (in its group, as User-mode
// Linux's are), says so on its output, and then runs leader.
base::result<base::process_group>
group_with_helper(const std::string &prefix, const std::string &leader,
                  int output, const std::string &directory = {}) {
  std::vector<std::string> words{
      "sh", "-c",
      prefix + "sleep 600 >/dev/null 2>&1 & echo started; " + leader};
  std::vector<char *> argv{words[0].data(), words[1].data(), words[2].data(),
                           nullptr};
  base::spawn_request request;
  request.path = "/bin/sh";
  request.argv = argv.data();
  request.output = output;
  request.keep_error = true;
  return base::process_group::start(request, std::chrono::milliseconds(500),
                                    directory);
}

bool group_is_gone(pid_t group) {
  return kill(-group, 0) == -1 && errno == ESRCH;
}

// Within ten seconds, a wide margin.
bool gone_soon(pid_t group) {
  for (int step = 0; step < 200 && !group_is_gone(group); ++step) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return group_is_gone(group);
}

struct GroupCase {
  const char *name;
  const char *prefix; // before the helper starts
  const char *leader; // the shell's last command
  bool let_it_exit;
  bool by_itself;
  int exit_status; // -1: killed by signal
  int signal;
};

std::ostream &operator<<(std::ostream &stream, const GroupCase &item) {
  return stream << item.name;
}

class ProcessGroup : public testing::TestWithParam<GroupCase> {};

// Ended, the whole group goes, the helper too, and the leader's end says
// whether it came before any signal.
TEST_P(ProcessGroup, EndingItEndsEveryMemberAndTellsHowTheLeaderEnded) {
  const GroupCase &item = GetParam();
  const auto [read_end, write_end] = raw_pipe();
  base::file_descriptor output(read_end);
  base::result<base::process_group> group =
      group_with_helper(item.prefix, item.leader, write_end);
  close(write_end);
  ASSERT_TRUE(group) << group.failure().describe();
  const pid_t id = group->id();
  EXPECT_EQ(getpgid(id), id);
  std::array<char, 8> started{};
  EXPECT_EQ(read(output.get(), started.data(), started.size()), 8);
  const std::optional<base::group_ending> ending = group->end(item.let_it_exit);
  ASSERT_TRUE(ending);
  EXPECT_EQ(ending->by_itself, item.by_itself);
  const base::exit_state state =
      base::exit_state::from_wait_status(ending->wait_status);
  EXPECT_EQ(state.exited ? state.status : -1, item.exit_status);
  EXPECT_EQ(state.signal, item.signal);
  // The helper was the leader's child: its zombie is its new parent's to
  // reap.
  EXPECT_TRUE(gone_soon(id)) << "group " << id;
  EXPECT_FALSE(group->end(false));
}

INSTANTIATE_TEST_SUITE_P(
    Base, ProcessGroup,
    testing::Values(GroupCase{"LeaderThatExitsLeavesItsHelperToTheGroupsEnd",
                              "", "exit 7", true, true, 7, 0},
                    GroupCase{"RunningLeaderGetsSigterm", "", "exec sleep 600",
                              false, false, -1, SIGTERM},
                    GroupCase{"LeaderThatIgnoresSigtermGetsSigkill",
                              "trap '' TERM; ", "while :; do sleep 1; done",
                              false, false, -1, SIGKILL}),
    CaseName());

// The owner's process killed outright: its guard ends the group and
// removes the group's directory.
TEST(ProcessGroup, GuardEndsTheGroupWhenTheOwnersProcessDies) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "exec-tid-check-XXXXXX")
          .string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const auto [read_end, write_end] = raw_pipe();
  base::file_descriptor output(read_end);
  // The owner is a fork of this test that starts the group, says its
  // number, and waits to be killed.
  const pid_t forked = fork();
  ASSERT_GE(forked, 0);
  if (forked == 0) {
    base::result<base::process_group> group =
        group_with_helper("", "exec sleep 600", -1, pattern);
    const pid_t id = group ? group->id() : 0;
    const ssize_t written = write(write_end, &id, sizeof id);
    (void)written;
    pause();
    _exit(0);
  }
  close(write_end);
  base::child_process owner_process(forked);
  pid_t id = 0;
  ASSERT_EQ(read(output.get(), &id, sizeof id),
            static_cast<ssize_t>(sizeof id));
  ASSERT_GT(id, 0);
  EXPECT_FALSE(group_is_gone(id));
  owner_process.kill_and_reap();
  EXPECT_TRUE(gone_soon(id)) << "group " << id;
  for (int step = 0; step < 200 && std::filesystem::exists(pattern); ++step) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(std::filesystem::exists(pattern)) << pattern;
}

struct WordsCase {
  std::string name;
  std::string text;
  std::vector<std::string> words;
  std::string refusal; // empty: the words are taken
  std::size_t at;      // where the refused part begins
  bool as_sh_splits;   // /bin/sh gives these words too
};

std::ostream &operator<<(std::ostream &stream, const WordsCase &item) {
  return stream << item.name;
}

class ShellWords : public testing::TestWithParam<WordsCase> {};

// The words a shell makes of the text, each between brackets on a line.
std::string words_of_sh(const std::string &text) {
  return run_command({"/bin/sh", "-c", "printf '[%s]\\n' " + text}).out;
}

std::string bracketed(const std::vector<std::string> &words) {
  std::string text;
  for (const std::string &word : words) {
    text += "[" + word + "]\n";
  }
  return text;
}

TEST_P(ShellWords, SplitsAsAShellDoesAndExpandsNothing) {
  const WordsCase &row = GetParam();
  const base::shell_words split = base::split_shell_words(row.text);
  EXPECT_EQ(split.refusal, row.refusal);
  EXPECT_EQ(split.words, row.words);
  if (!row.refusal.empty()) {
    EXPECT_EQ(split.at, row.at);
    return;
  }
  if (row.as_sh_splits) {
    EXPECT_EQ(words_of_sh(row.text), bracketed(row.words));
  }
  // Written back, they read as the same words.
  const std::string quoted = base::quoted_shell_words(split.words);
  EXPECT_EQ(base::split_shell_words(quoted).words, row.words) << quoted;
  if (!row.words.empty()) {
    EXPECT_EQ(words_of_sh(quoted), bracketed(row.words)) << quoted;
  }
}

const WordsCase words_cases[] = {
    {"SingleQuotesHoldBlanks",
     "gdb -batch -ex 'set follow-exec-mode new' -ex run --args {}",
     {"gdb", "-batch", "-ex", "set follow-exec-mode new", "-ex", "run",
      "--args", "{}"},
     "",
     0,
     true},
    {"DoubleQuotesHoldBlanks", "a \"b c\" d", {"a", "b c", "d"}, "", 0, true},
    {"BackslashKeepsABlank", "a\\ b c", {"a b", "c"}, "", 0, true},
    {"QuoteInsideSingleQuotesThroughAnEscape",
     "'it'\\''s'",
     {"it's"},
     "",
     0,
     true},
    {"BackslashInDoubleQuotesEscapesOnlyFive",
     "\"a\\\"b\\\\c\\$d\\e\\`f\"",
     {"a\"b\\c$d\\e`f"},
     "",
     0,
     true},
    {"QuotesJoinAWordAndMakeAnEmptyOne",
     "x''y \"\" z",
     {"xy", "", "z"},
     "",
     0,
     true},
    {"BlanksAndTabsSeparate",
     "  lead \t trail  ",
     {"lead", "trail"},
     "",
     0,
     true},
    {"BackslashLineFeedJoinsLines",
     "ab\\\ncd \\\n e",
     {"abcd", "e"},
     "",
     0,
     true},
    {"HashInsideAWordIsAByte", "a#b", {"a#b"}, "", 0, true},
    {"PlaceholderInsideAWord",
     "my-sandbox --exec={}",
     {"my-sandbox", "--exec={}"},
     "",
     0,
     true},
    // A shell would expand these: here they stay as written.
    {"NothingIsExpanded",
     "$HOME \"$HOME\" ~ * `id` ?",
     {"$HOME", "$HOME", "~", "*", "`id`", "?"},
     "",
     0,
     false},
    // printf, given no word, prints its format once: no oracle here.
    {"NoWordsAtAll", " \t ", {}, "", 0, false},
    {"UnclosedSingleQuote",
     "gdb -ex 'set follow-exec-mode new",
     {},
     "an unclosed single quote",
     8,
     false},
    {"UnclosedDoubleQuote",
     "a \"b 'c'",
     {},
     "an unclosed double quote",
     2,
     false},
    {"EscapedQuoteClosesNothing",
     "a \"b\\\"",
     {},
     "an unclosed double quote",
     2,
     false},
    {"BackslashAtTheEnd",
     "a\\",
     {},
     "a backslash at the end, which escapes nothing",
     1,
     false},
    {"Pipe",
     "env {} | tee",
     {},
     "an unquoted |, which a shell takes for an "
     "operator",
     7,
     false},
    {"Redirection",
     "env {} 2>/dev/null",
     {},
     "an unquoted >, which a shell "
     "takes for an operator",
     8,
     false},
    {"Semicolon",
     "a;b",
     {},
     "an unquoted ;, which a shell takes for an "
     "operator",
     1,
     false},
    {"LineFeed",
     "a\nb",
     {},
     "a line feed outside quotes, which ends a "
     "command in a shell",
     1,
     false},
    {"Comment",
     "strace -f # all",
     {},
     "an unquoted # that starts a word, "
     "which begins a comment in a shell",
     10,
     false},
    {"ControlByte",
     "a\x01",
     {},
     "a control byte 0x01, which no report could "
     "show",
     1,
     false},
    {"LineFeedInQuotes",
     "'a\nb'",
     {},
     "a control byte 0x0a, which no report "
     "could show",
     2,
     false},
};
INSTANTIATE_TEST_SUITE_P(Base, ShellWords, testing::ValuesIn(words_cases),
                         CaseName());
struct LinkCase {
  const char *name;
  std::string target;
};

std::ostream &operator<<(std::ostream &stream, const LinkCase &item) {
  return stream << item.name;
}

class ReadLink : public ScratchDirectory,
                 public testing::WithParamInterface<LinkCase> {};

// The target comes back whole, byte for byte, up to the longest Linux
// holds (PATH_MAX - 1 bytes); the target need not exist.
TEST_P(ReadLink, GivesTheWholeTarget) {
  const std::string link = (scratch / "link").string();
  ASSERT_EQ(symlink(GetParam().target.c_str(), link.c_str()), 0)
      << strerror(errno);
  const base::result<std::string> target = base::read_link(link);
  ASSERT_TRUE(target) << target.failure().describe();
  EXPECT_EQ(*target, GetParam().target);
}

INSTANTIATE_TEST_SUITE_P(
    Base, ReadLink,
    testing::Values(LinkCase{"OneByte", "a"},
                    LinkCase{"Relative", "../libexec/exec-tid-check"},
                    LinkCase{"LongerThanAPathOfOneName",
                             "/" + std::string(300, 'n') + "/x"},
                    LinkCase{"LongestLinuxHolds",
                             std::string(PATH_MAX - 1, 'l')}),
    CaseName());

// What is no link is readlink's error, named so.
class ReadLinkOf : public ScratchDirectory {};

TEST_F(ReadLinkOf, FileOrNothingIsReadlinksError) {
  const std::string file = write_file("plain", "bytes");
  const base::result<std::string> of_file = base::read_link(file);
  ASSERT_FALSE(of_file);
  EXPECT_EQ(of_file.failure().number, EINVAL);
  EXPECT_EQ(of_file.failure().call, "readlink");
  const base::result<std::string> of_nothing =
      base::read_link((scratch / "missing").string());
  ASSERT_FALSE(of_nothing);
  EXPECT_EQ(of_nothing.failure().number, ENOENT);
}

// An installation laid out around a copy of installed-file: its own
// directory bin/ and the private libexec/exec-tid-check/ beside it. A name
// is looked for beside the program first, then in the private directory,
// and the path found has its links resolved.
class InstalledFile : public ScratchDirectory {};

TEST_F(InstalledFile, IsFoundBesideTheProgramThenInThePrivateDirectory) {
  namespace fs = std::filesystem;
  const fs::path root = fs::canonical(scratch);
  const fs::path bin = root / "bin";
  const fs::path private_directory = root / "libexec" / "exec-tid-check";
  fs::create_directories(bin);
  fs::create_directories(private_directory);
  fs::create_directories(root / "elsewhere");
  const fs::path program = bin / "installed-file";
  fs::copy_file(setting("EXEC_TID_CHECK_INSTALLED_FILE"), program);
  fs::permissions(program, fs::perms::owner_all);
  for (const fs::path &file :
       {bin / "beside", bin / "both", private_directory / "both",
        private_directory / "private", root / "elsewhere" / "target"}) {
    std::ofstream(file) << file.string();
  }
  fs::create_symlink("../elsewhere/target", bin / "link");

  Invocation request;
  request.path = program.string();
  request.argv = std::vector<std::string>{
      "installed-file", "beside", "both", "private", "link", "missing"};
  const Result result = run(request);
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out,
            (bin / "beside").string() + "\n" + (bin / "both").string() + "\n" +
                (private_directory / "private").string() + "\n" +
                (root / "elsewhere" / "target").string() + "\nnone\n");
}

struct DecimalCase {
  const char *name;
  double value;
  int places;
  const char *text;
};

std::ostream &operator<<(std::ostream &stream, const DecimalCase &item) {
  return stream << item.name;
}

class FixedDecimals : public testing::TestWithParam<DecimalCase> {};

// printf's "%.*f", whatever the length: halves go to the even digit where
// the double is exactly half, and a value of 309 digits is written whole.
TEST_P(FixedDecimals, WritesWhatPrintfWrites) {
  const DecimalCase &item = GetParam();
  const std::string text = base::fixed_decimals(item.value, item.places);
  EXPECT_EQ(text, item.text);
  std::vector<char> printed(512);
  std::snprintf(printed.data(), printed.size(), "%.*f", item.places,
                item.value);
  EXPECT_EQ(text, printed.data());
}

const std::string largest_double_text = [] {
  std::vector<char> text(512);
  std::snprintf(text.data(), text.size(), "%.2f",
                std::numeric_limits<double>::max());
  return std::string(text.data());
}();

INSTANTIATE_TEST_SUITE_P(
    Base, FixedDecimals,
    testing::Values(DecimalCase{"Zero", 0.0, 2, "0.00"},
                    DecimalCase{"SecondsOfABoot", 12.3456, 2, "12.35"},
                    DecimalCase{"ExactHalfToEven", 0.125, 2, "0.12"},
                    DecimalCase{"TenthsOfASilence", 59.96, 1, "60.0"},
                    DecimalCase{"Negative", -1.5, 1, "-1.5"},
                    DecimalCase{"LargestDouble",
                                std::numeric_limits<double>::max(), 2,
                                largest_double_text.c_str()}),
    CaseName());

} // namespace
} // namespace exec_tid_check_test
