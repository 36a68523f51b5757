// What a runner leaves after SIGKILL or SIGINT: the events context's
// cgroup and its runs, which the next runner sweeps where no runner holds
// them any longer, and a wrapper's TMPDIR with the cgroups of what runsc
// left there.
#include "runner_run.h"
#include "scratch_directory.h"
#include "tool_paths.h"

#include "argument_vector.h"
#include "spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace exec_tid_check_test {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

// Wide bounds: for what a loaded machine may take, not for a measure.
constexpr std::chrono::seconds start_bound(30);
constexpr std::chrono::seconds ending_bound(10);
constexpr std::chrono::milliseconds look_step(10);

std::string file_text(const std::string &path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::vector<pid_t> processes_in(const std::string &cgroup) {
  std::istringstream lines(file_text(cgroup + "/cgroup.procs"));
  std::vector<pid_t> found;
  for (pid_t pid = 0; lines >> pid;) {
    found.push_back(pid);
  }
  return found;
}

// The state letter of /proc/PID/stat, or 0 where there is no such process.
char state_of(pid_t pid) {
  const std::string line = file_text("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t name_end = line.rfind(')');
  return name_end == std::string::npos || name_end + 2 >= line.size()
             ? 0
             : line[name_end + 2];
}

// Whether the process has ended (gone, or a zombie) within the bound.
bool has_ended(pid_t pid) {
  const steady_clock::time_point until = steady_clock::now() + ending_bound;
  for (;;) {
    const char state = state_of(pid);
    if (state == 0 || state == 'Z' || state == 'X') {
      return true;
    }
    if (steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(look_step);
  }
}

// Waits, within the start bound, until the runner of that PID has its
// events cgroup holding count processes, and gives its path and
// processes; none where the runner ended first (the context skipped).
std::optional<std::pair<std::string, std::vector<pid_t>>>
events_cgroup_holding(pid_t runner_pid, std::size_t count) {
  const steady_clock::time_point until = steady_clock::now() + start_bound;
  while (steady_clock::now() < until && state_of(runner_pid) != 'Z') {
    const std::string cgroup = events_cgroup_of(runner_pid);
    if (!cgroup.empty()) {
      std::vector<pid_t> held = processes_in(cgroup);
      if (held.size() >= count) {
        return std::pair(cgroup, std::move(held));
      }
    }
    std::this_thread::sleep_for(look_step);
  }
  return std::nullopt;
}

Invocation runner_invocation(const std::vector<std::string> &arguments) {
  Invocation request;
  request.path = runner();
  request.argv = std::vector<std::string>{runner()};
  request.argv->insert(request.argv->end(), arguments.begin(), arguments.end());
  return request;
}

const std::vector<std::string> hanging_events_runs{
    "--runs", "4", "--jobs", "4", "--timeout", "60", "--context", "events"};

// A runner killed with SIGKILL in the middle of an events run whose
// program sleeps leaves its cgroup, its runs alive in it; the next runner
// ends them, removes the cgroup, runs its own and leaves nothing either.
TEST(LeftBehind, SigkilledEventsRunnersCgroupAndRunsGoWithTheNextRunner) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "the events context's cgroup needs root";
  }
  std::vector<std::string> arguments = hanging_events_runs;
  arguments.push_back(stand_in("hang"));
  Invocation killed = runner_invocation(arguments);
  std::optional<std::pair<std::string, std::vector<pid_t>>> left;
  killed.while_running = [&left](pid_t pid) {
    left = events_cgroup_holding(pid, 4);
    ::kill(pid, SIGKILL);
  };
  const Result first = run(killed);
  if (!left) {
    GTEST_SKIP() << "no events cgroup with the runs: " << first.describe();
  }
  ASSERT_EQ(first.signal, SIGKILL) << first.describe();
  // What the next runner has to sweep: the cgroup, its runs alive.
  ASSERT_EQ(access(left->first.c_str(), F_OK), 0) << left->first;
  for (const pid_t run_pid : left->second) {
    ASSERT_NE(state_of(run_pid), 0) << run_pid << " ended with its runner";
  }
  const Result next =
      run_runner({"--runs", "2", "--context", "events", program_path()});
  EXPECT_EQ(next.exit_status, 0) << next.describe();
  EXPECT_NE(access(left->first.c_str(), F_OK), 0) << left->first;
  for (const pid_t run_pid : left->second) {
    EXPECT_TRUE(has_ended(run_pid)) << run_pid;
  }
  EXPECT_EQ(events_cgroup_left(next.pid), "");
}

// A cgroup of the events context's name whose maker is gone is swept even
// where its PID is a live process's (here a sleeper's, moved into it, as
// after the PID was used again by another program), and one that a live
// runner holds is left alone, with its runs.
TEST(LeftBehind, AnEventsCgroupIsSweptByItsLockNotByItsPid) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "the events context's cgroup needs root";
  }
  std::vector<std::string> arguments = hanging_events_runs;
  arguments.push_back(stand_in("hang"));
  Invocation live = runner_invocation(arguments);
  std::optional<std::pair<std::string, std::vector<pid_t>>> held;
  std::string reused;
  std::optional<int> sleeper_status;
  Result next;
  // Beside the live runner: a cgroup of a live PID that no runner holds,
  // with a process in it, then another runner.
  const auto sweep_beside = [&](pid_t pid) {
    held = events_cgroup_holding(pid, 4);
    if (!held) {
      return;
    }
    base::argument_vector words{"sleep", "60"};
    base::spawn_request request;
    request.path = "/bin/sleep";
    request.argv = words.data();
    base::result<base::child_process> sleeper = base::spawn(request);
    ASSERT_TRUE(sleeper);
    // Named after the sleeper, which is moved into it.
    reused = fs::path(held->first).parent_path().string() +
             "/exec-tid-check-events-" + std::to_string(sleeper->pid());
    ASSERT_EQ(mkdir(reused.c_str(), 0755), 0) << reused;
    std::ofstream(reused + "/cgroup.procs") << sleeper->pid() << "\n";
    ASSERT_EQ(processes_in(reused), std::vector<pid_t>{sleeper->pid()});
    next = run_runner({"--runs", "2", program_path()});
    const steady_clock::time_point until = steady_clock::now() + ending_bound;
    while (!sleeper_status && steady_clock::now() < until) {
      sleeper_status = sleeper->try_wait();
      std::this_thread::sleep_for(look_step);
    }
    // The live runner's cgroup and runs are still there.
    EXPECT_EQ(processes_in(held->first), held->second) << held->first;
  };
  live.while_running = [&](pid_t pid) {
    sweep_beside(pid);
    ::kill(pid, SIGTERM);
  };
  const Result first = run(live);
  if (!held) {
    GTEST_SKIP() << "no events cgroup with the runs: " << first.describe();
  }
  EXPECT_EQ(next.exit_status, 0) << next.describe();
  EXPECT_NE(access(reused.c_str(), F_OK), 0) << reused;
  (void)rmdir(reused.c_str());
  ASSERT_TRUE(sleeper_status.has_value()) << "the sleeper still runs";
  EXPECT_TRUE(WIFSIGNALED(*sleeper_status) &&
              WTERMSIG(*sleeper_status) == SIGKILL)
      << *sleeper_status;
  // The live runner ends as interrupted, and removes its cgroup itself.
  EXPECT_EQ(first.exit_status, 128 + SIGTERM) << first.describe();
  EXPECT_NE(first.out.find("\nBail out! interrupted by SIGTERM\n"),
            std::string::npos)
      << first.describe();
  EXPECT_EQ(events_cgroup_left(first.pid), "");
}

class LeftInTmpdir : public ScratchDirectory {};

// The container IDs that runsc's files in the runner's scratch space name
// (ID_sandbox:ID.lock, .state).
void note_runsc_ids(const fs::path &tmpdir, std::set<std::string> &ids) {
  std::error_code error;
  for (fs::recursive_directory_iterator entry(tmpdir, error);
       !error && entry != fs::recursive_directory_iterator();
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    const std::size_t mark = name.find("_sandbox:");
    if (mark != std::string::npos && mark > 0) {
      ids.insert(name.substr(0, mark));
    }
  }
}

// runsc do at --jobs 8 and SIGINT to the runner while its runs start and
// end (once 16 containers have been seen, so that some have ended): nothing
// is left in TMPDIR, nor a cgroup of any container whose state was seen
// there.
TEST_F(LeftInTmpdir, RunscDoUnderSigintLeavesNothingInTmpdirOrTheCgroups) {
  const std::string wrapper = "runsc --network=none do {}";
  if (geteuid() != 0) {
    GTEST_SKIP() << "runsc do needs root";
  }
  if (const std::optional<std::string> refusal = wrapper_refusal(wrapper)) {
    GTEST_SKIP() << *refusal;
  }
  // The sanitizer's tree builds the native program alone.
  if (access(static_build().c_str(), X_OK) != 0) {
    GTEST_SKIP() << "this tree has no static build: " << static_build();
  }
  // One that others may enter, so that the runner makes its scratch space
  // in it (else in /tmp, below which runsc do can start its sandbox).
  ASSERT_EQ(chmod(scratch.c_str(), 0711), 0);
  Invocation interrupted = runner_invocation(
      {"--runs", "200", "--jobs", "8", "--under", wrapper, static_build()});
  interrupted.env = environment_with({"TMPDIR=" + scratch.string()});
  std::set<std::string> ids;
  interrupted.while_running = [&](pid_t pid) {
    const steady_clock::time_point until = steady_clock::now() + start_bound;
    while (ids.size() < 16 && steady_clock::now() < until) {
      note_runsc_ids(scratch, ids);
      std::this_thread::sleep_for(look_step);
    }
    ::kill(pid, SIGINT);
  };
  const Result result = run(interrupted);
  ASSERT_GE(ids.size(), 16U) << result.describe();
  // The sandboxes started: runs were ok before the interrupt.
  EXPECT_EQ(result.out.find(" 0 ok,"), std::string::npos) << result.describe();
  EXPECT_EQ(result.exit_status, 128 + SIGINT) << result.describe();
  std::vector<std::string> left;
  for (const fs::directory_entry &entry : fs::directory_iterator(scratch)) {
    left.push_back(entry.path().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{});
  for (const fs::directory_entry &hierarchy :
       fs::directory_iterator("/sys/fs/cgroup")) {
    for (const std::string &id : ids) {
      const fs::path cgroup = hierarchy.path() / id;
      EXPECT_FALSE(fs::exists(cgroup)) << cgroup;
    }
  }
}

} // namespace
} // namespace exec_tid_check_test
