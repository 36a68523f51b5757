// Many self-checks, several at a time: a launcher that mistakes the
// kernel's brief refusal of new threads during an exec for a failure shows
// up here as a spurious "pthread_create".
#include "program.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace exec_tid_check_test {
namespace {

// EXEC_TID_CHECK_STRESS_RUNS lowers the count where emulation is slow.
int stress_runs() {
  const char *value = getenv("EXEC_TID_CHECK_STRESS_RUNS");
  return value != nullptr ? atoi(value) : 1000;
}

// Runs the request stress_runs() times, several at once, and expects every
// result to pass the check; the first few that do not are shown.
void expect_every_run(const Invocation &request,
                      const std::function<bool(const Result &)> &passes) {
  const int runs = stress_runs();
  const unsigned concurrency =
      std::max(4u, std::min(16u, std::thread::hardware_concurrency() * 2));
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  std::mutex report_lock;
  std::vector<std::string> reports;

  auto worker = [&] {
    while (next.fetch_add(1) < runs) {
      const Result result = run(request);
      if (passes(result)) {
        continue;
      }
      ++failures;
      std::lock_guard<std::mutex> guard(report_lock);
      if (reports.size() < 5) {
        reports.push_back(result.describe());
      }
    }
  };
  std::vector<std::thread> threads;
  for (unsigned index = 0; index < concurrency; ++index) {
    threads.emplace_back(worker);
  }
  for (auto &thread : threads) {
    thread.join();
  }
  std::string first_failures;
  for (const auto &report : reports) {
    first_failures += report + "\n";
  }
  EXPECT_EQ(failures.load(), 0)
      << "of " << runs << " runs; the first failures:\n"
      << first_failures;
}

TEST(Stress, EverySelfCheckIsOkWhenManyRunAtOnce) {
  Invocation request;
  request.argv = std::vector<std::string>{program_path()};
  const std::string expected_out = piped_progress();
  expect_every_run(request, [&](const Result &result) {
    return result.exit_status == 0 && result.signal == 0 &&
           result.err == ok_line(result.pid) && result.out == expected_out;
  });
}

// The worker's exit(1) flushes standard output while the main thread may be
// printing its second line: every run shows whole lines, each once.
TEST(Stress, EveryFailedExecShowsWholeProgressLinesOnce) {
  Invocation request;
  request.argv = std::vector<std::string>{""};
  expect_every_run(request, [](const Result &result) {
    return result.exit_status == 1 && result.signal == 0 &&
           result.err == "execv\n: No such file or directory\n" &&
           is_whole_progress(result.out);
  });
}

} // namespace
} // namespace exec_tid_check_test
