// What the tests of the kernel tool with User-mode Linux kernels share,
// whether the kernel is a stand-in or real: the notes a UML guest's report
// carries, the tmpfs its memory file needs, and the waits and counts with
// which a test sees that nothing of a guest is left.
#pragma once

#include "program.h"
#include "scratch_directory.h"

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace exec_tid_check_test {

// The notes of a User-mode Linux guest's report.
inline constexpr char uml_notes[] =
    "# one CPU: the race between the two threads is decided by the scheduler "
    "alone\n"
    "# the x86-32 and x32 builds are not in a User-mode Linux guest: its "
    "kernel has no IA32 or x32 support\n";

// Waits up to ten seconds, with a wide margin, for a condition.
template <class Condition> bool within_ten_seconds(Condition holds) {
  for (int step = 0; step < 200; ++step) {
    if (holds()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return holds();
}

// A tmpfs that can hold a UML guest's memory file (256 MiB) and the tree
// beside it: a container's 64 MiB /dev/shm cannot.
inline bool is_usable_tmpfs(const std::string &place) {
  struct statfs facts {};
  return statfs(place.c_str(), &facts) == 0 && facts.f_type == TMPFS_MAGIC &&
         (facts.f_flags & ST_NOEXEC) == 0 &&
         static_cast<unsigned long long>(facts.f_bavail) *
                 static_cast<unsigned long long>(facts.f_bsize) >=
             (320ULL << 20) &&
         access(place.c_str(), W_OK | X_OK) == 0;
}

// The tmpfs of a fixture's UML guests: a directory of the test's own in
// /dev/shm, removed with all it holds when the fixture goes.
class GuestTmpfs {
protected:
  // The last step of the fixture's SetUp: the test skipped where /dev/shm
  // cannot hold a guest, failed where the directory cannot be made there.
  void make_tmpfs() {
    if (!is_usable_tmpfs("/dev/shm")) {
      GTEST_SKIP() << "/dev/shm is no exec-able tmpfs with 320 MiB free "
                      "that this test may write";
    }
    tmpfs_owner_.emplace("exec-tid-check-test-", "/dev/shm");
    ASSERT_FALSE(tmpfs_owner_->path().empty()) << tmpfs_owner_->refusal();
    tmpfs = tmpfs_owner_->path();
  }

  std::filesystem::path tmpfs;

private:
  std::optional<TemporaryDirectory> tmpfs_owner_;
};

// The entries of a directory, none where it cannot be read.
inline size_t entries_in(const std::filesystem::path &directory) {
  std::error_code ignored;
  return static_cast<size_t>(
      std::distance(std::filesystem::directory_iterator(directory, ignored),
                    std::filesystem::directory_iterator()));
}

// A way a UML guest's tool is ended: the stand-in kernel's boot (none for
// a real kernel), the tool's options, the signal it gets and its status.
struct KillCase {
  const char *name;
  std::string boot; // the stand-in kernel's
  std::vector<std::string> options;
  int signal; // sent to the tool once the kernel runs; 0: none
  int status; // the tool's; -1: killed
};

inline std::ostream &operator<<(std::ostream &stream, const KillCase &item) {
  return stream << item.name;
}

// Runs the tool; once the kernel runs, sends it the case's signal, then
// checks its status.
inline Result run_signalled(Invocation request, const KillCase &item,
                            const std::function<bool()> &kernel_runs) {
  request.while_running = [&item, &kernel_runs](pid_t pid) {
    if (item.signal == 0) {
      return;
    }
    within_ten_seconds(kernel_runs);
    // Into the guest's runs, with a wide margin.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(pid, item.signal);
  };
  const Result result = run(request);
  if (item.status >= 0) {
    EXPECT_EQ(result.exit_status, item.status) << result.describe();
  } else {
    EXPECT_EQ(result.signal, SIGKILL) << result.describe();
  }
  return result;
}

} // namespace exec_tid_check_test
