// exec-tid-check-kernel with the real kernel images: each booted alone in
// every context (kernel.NAME), all in one call (kernels.AllInOneCall), and
// one that panics once the report has begun (kernel.PanicInTheReportIsNotOk).
#include "kernel_tool_run.h"
#include "program.h"
#include "tool_paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace exec_tid_check_test {
namespace {

// kernel.NAME: one real kernel image, every build of its architecture, in
// every context: a user's own kernel is checked under a tracer, a seccomp
// supervisor and a PID namespace too.
TEST(RealKernel, EveryBuildIsOkInTheGuest) {
  const std::string image = setting("EXEC_TID_CHECK_KERNEL_IMAGE");
  if (access(image.c_str(), R_OK) != 0) {
    GTEST_SKIP() << "no kernel image at " << image;
  }
  const std::vector<std::string> contexts{"plain", "ptrace", "seccomp-notify",
                                          "pid-namespace"};
  const Result result =
      run_kernel_tool({"--runs", "20", "--context",
                       "plain,ptrace,seccomp-notify,pid-namespace", image});
  if (lacks_qemu(result)) {
    GTEST_SKIP() << result.err;
  }
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(result.out.rfind("TAP version 13\n# kernel ", 0), 0u) << result.out;
  EXPECT_EQ(result.out.find("not ok"), std::string::npos) << result.out;
  for (const std::string &context : contexts) {
    EXPECT_NE(result.out.find(" (" + context + ") 20 runs: 20 ok\n"),
              std::string::npos)
        << result.out;
  }
}

// Every scenario, with each build's launcher packed beside it, is ok in
// the guest: a few runs each, the arrangements being what differs.
TEST(RealKernel, EveryScenarioIsOkInTheGuest) {
  const std::string image = setting("EXEC_TID_CHECK_KERNEL_IMAGE");
  if (access(image.c_str(), R_OK) != 0) {
    GTEST_SKIP() << "no kernel image at " << image;
  }
  const Result result =
      run_kernel_tool({"--runs", "5", "--scenario", "all", image});
  if (lacks_qemu(result)) {
    GTEST_SKIP() << result.err;
  }
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(result.out.find("not ok"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("# SKIP no scenario launcher"), std::string::npos)
      << result.out;
  for (const std::string scenario :
       {"main-waits", "leader-exited", "many-threads", "racing-execs",
        "creating-threads"}) {
    EXPECT_NE(result.out.find(" (scenario " + scenario + ") 5 runs: 5 ok\n"),
              std::string::npos)
        << result.out;
  }
}

// The keys of each kind of line of the event log, as the runner writes
// them: the fields every line has, then those of its source and event;
// group_dead where the kernel's sched_process_exit has it, and
// sched_prepare_exec where the kernel has it (6.12, not 6.1).
std::set<std::string> keys_of(const std::string &source,
                              const std::string &event, bool group_dead) {
  std::set<std::string> keys{"build",   "context", "scenario", "run",
                             "run_pid", "source",  "event"};
  const auto add = [&keys](std::initializer_list<const char *> more) {
    keys.insert(more.begin(), more.end());
  };
  if (source == "runner") {
    add({"start_ns", "end_ns", "exec_tid", "threads", "class"});
    return keys;
  }
  add({"time_ns", "cpu"});
  if (event == "sched_process_exec") {
    add({"tid", "pid", "old_pid", "filename"});
  } else if (event == "sched_prepare_exec") {
    add({"tid", "pid", "filename", "comm"});
  } else if (event == "sched_process_fork") {
    add({"tid", "parent_pid", "child_pid", "comm"});
  } else if (event == "sched_process_exit") {
    add({"tid", "pid", "comm"});
    if (group_dead) {
      add({"group_dead"});
    }
  } else if (event == "PROC_EVENT_FORK") {
    add({"parent_tgid", "child_pid", "child_tgid"});
  } else if (event == "PROC_EVENT_EXEC") {
    add({"pid", "tgid"});
  } else if (event == "PROC_EVENT_EXIT") {
    add({"pid", "tgid", "exit_code"});
  } else {
    add({"unknown event"});
  }
  return keys;
}

std::set<std::string> keys_in(const nlohmann::json &line) {
  std::set<std::string> keys;
  for (const auto &item : line.items()) {
    keys.insert(item.key());
  }
  return keys;
}

// The guest's event log, FILE of --events, against the report: each run
// of each build that ran (build, scenario, run) has its lines together,
// in time order, each of its kind's keys and its run's PID, then its one
// run record, as exact as PIDs and times allow; the exec it names is its
// last sched_process_exec's thread.
void expect_every_run_logged(const std::string &log,
                             const std::vector<std::string> &builds,
                             const std::vector<std::string> &scenarios,
                             int runs) {
  std::istringstream file(log);
  std::map<std::string, int> records; // by "build scenario run"
  std::vector<nlohmann::json> group;  // the lines of the run so far
  std::size_t count = 0;
  for (std::string text; std::getline(file, text); ++count) {
    const nlohmann::json line = nlohmann::json::parse(text, nullptr, false);
    ASSERT_TRUE(line.is_object()) << text;
    ASSERT_EQ(line.dump(), text) << "not as the runner writes it";
    EXPECT_EQ(keys_in(line),
              keys_of(line.value("source", ""), line.value("event", ""),
                      line.contains("group_dead")))
        << text;
    if (!group.empty()) {
      const nlohmann::json &first = group.front();
      for (const char *field : {"build", "scenario", "run", "run_pid"}) {
        EXPECT_EQ(line[field], first[field]) << text;
      }
      EXPECT_GE(line.value("time_ns", group.back().value("time_ns", 0ULL)),
                group.back().value("time_ns", 0ULL))
          << text;
    }
    if (line.value("event", "") != "run") {
      group.push_back(line);
      continue;
    }
    const std::string run_name = line["build"].get<std::string>() + " " +
                                 line["scenario"].get<std::string>() + " " +
                                 std::to_string(line["run"].get<int>());
    ++records[run_name];
    std::optional<int> exec_tid;
    for (const nlohmann::json &event : group) {
      if (event["event"] == "sched_process_exec" &&
          event["pid"] == line["run_pid"]) {
        exec_tid = event["old_pid"].get<int>();
      }
    }
    EXPECT_EQ(exec_tid, line["exec_tid"].get<int>()) << run_name;
    EXPECT_LE(line["start_ns"].get<std::uint64_t>(),
              line["end_ns"].get<std::uint64_t>())
        << text;
    EXPECT_GE(line["threads"].get<int>(), 1) << text;
    nlohmann::json normalised = line;
    for (const char *varies :
         {"start_ns", "end_ns", "run_pid", "exec_tid", "threads"}) {
      normalised[varies] = 0;
    }
    EXPECT_EQ(normalised.dump(),
              R"({"build":)" + nlohmann::json(line["build"]).dump() +
                  R"(,"class":"ok","context":"events","end_ns":0,)"
                  R"("event":"run","exec_tid":0,"run":)" +
                  std::to_string(line["run"].get<int>()) +
                  R"(,"run_pid":0,"scenario":)" +
                  nlohmann::json(line["scenario"]).dump() +
                  R"(,"source":"runner","start_ns":0,"threads":0})");
    group.clear();
  }
  EXPECT_TRUE(group.empty()) << "lines after the last run record";
  std::map<std::string, int> expected;
  for (const std::string &build : builds) {
    for (const std::string &scenario : scenarios) {
      for (int run = 1; run <= runs; ++run) {
        expected[build + " " + scenario + " " + std::to_string(run)] = 1;
      }
    }
  }
  EXPECT_EQ(records, expected);
  EXPECT_GT(count, expected.size());
}

// The kernel's own events in the guest, which its runner reads as root
// with tracefs mounted: every build ok in every scenario, or skipped with
// the guest kernel's reason (one without perf events, as User-mode Linux
// can be). The guest's event log comes whole: every run of every build
// that ran.
TEST(RealKernel, EveryBuildIsOkOrSkippedInTheEventsContext) {
  const std::string image = setting("EXEC_TID_CHECK_KERNEL_IMAGE");
  if (access(image.c_str(), R_OK) != 0) {
    GTEST_SKIP() << "no kernel image at " << image;
  }
  char directory[] = "/tmp/exec-tid-check-events-XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  const std::string log = std::string(directory) + "/events.jsonl";
  const Result result =
      run_kernel_tool({"--runs", "5", "--scenario", "all", "--context",
                       "events", "--events", log, image});
  std::ifstream read(log);
  std::ostringstream logged;
  logged << read.rdbuf();
  std::filesystem::remove_all(directory);
  if (lacks_qemu(result)) {
    GTEST_SKIP() << result.err;
  }
  EXPECT_EQ(result.out.rfind("TAP version 13\n# kernel ", 0), 0u) << result.out;
  EXPECT_EQ(result.out.find("not ok"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("the event log"), std::string::npos) << result.out;
  const std::vector<std::string> scenarios{"main-waits", "leader-exited",
                                           "many-threads", "racing-execs",
                                           "creating-threads"};
  std::istringstream lines(result.out);
  std::vector<std::string> ran;
  std::string skip_reason;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("ok ", 0) != 0) {
      continue;
    }
    const std::string skip = ") # SKIP ";
    const std::size_t skipped = line.find(skip);
    if (skipped != std::string::npos) {
      skip_reason = line.substr(skipped + skip.size());
      continue;
    }
    const std::size_t build_at = line.find(" /");
    const std::size_t build_end = line.find(" (events, scenario ");
    ASSERT_NE(build_end, std::string::npos) << line;
    const std::string build =
        line.substr(build_at + 1, build_end - build_at - 1);
    EXPECT_TRUE(line.ends_with(") 5 runs: 5 ok")) << line;
    if (std::find(ran.begin(), ran.end(), build) == ran.end()) {
      ran.push_back(build);
    }
  }
  // Where every build skipped, the guest's runner ends with status 4,
  // which the tool passes on as no verdict. Not a skip of this test: the
  // kernel's other checks share its report. Only a kernel without tracefs
  // (User-mode Linux) may skip: Debian's of every architecture, 6.1 too,
  // give the events of a cgroup the runner makes. Its log is whole, and
  // empty.
  if (ran.empty()) {
    EXPECT_EQ(skip_reason.rfind("no tracefs: ", 0), 0u) << result.out;
    EXPECT_EQ(result.exit_status, 3) << result.describe();
    EXPECT_NE(result.err.find("the guest's runner gave no verdict (status 4)"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(logged.str(), "");
    return;
  }
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  // Each build that ran, in every scenario.
  for (const std::string &build : ran) {
    for (const std::string &scenario : scenarios) {
      EXPECT_NE(result.out.find(" " + build + " (events, scenario " + scenario +
                                ") 5 runs: 5 ok\n"),
                std::string::npos)
          << build << " " << scenario << "\n"
          << result.out;
    }
  }
  expect_every_run_logged(logged.str(), ran, scenarios, 5);
}

// A setting the guest's runner refuses ends the guest before its report:
// the runner's reason is among the console lines, and no line of it
// passes on as the report.
TEST(RealKernel, RefusedSettingEndsWithoutAVerdict) {
  const std::string image = setting("EXEC_TID_CHECK_KERNEL_IMAGE");
  if (access(image.c_str(), R_OK) != 0) {
    GTEST_SKIP() << "no kernel image at " << image;
  }
  const Result result = run_kernel_tool(
      {"--runs", "2", "--append", "exec_tid_check.jobs=many", image});
  if (lacks_qemu(result)) {
    GTEST_SKIP() << result.err;
  }
  EXPECT_EQ(result.exit_status, 3) << result.describe();
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("\n  exec-tid-check-run: not a positive integer: "
                            "exec_tid_check.jobs=many\n"),
            std::string::npos)
      << result.err;
}

// kernels.AllInOneCall: every real kernel image in one call, one report,
// each in every context.
TEST(RealKernels, EveryKernelIsOkInOneCall) {
  std::vector<std::string> images;
  std::istringstream list(setting("EXEC_TID_CHECK_KERNEL_IMAGES"));
  for (std::string image; std::getline(list, image, ':');) {
    if (access(image.c_str(), R_OK) != 0) {
      GTEST_SKIP() << "no kernel image at " << image;
    }
    images.push_back(image);
  }
  const std::vector<std::string> contexts{"plain", "ptrace", "seccomp-notify",
                                          "pid-namespace"};
  std::vector<std::string> arguments{
      "--runs", "20", "--context", "plain,ptrace,seccomp-notify,pid-namespace"};
  arguments.insert(arguments.end(), images.begin(), images.end());
  const Result result = run_kernel_tool(arguments);
  if (lacks_qemu(result)) {
    GTEST_SKIP() << result.err;
  }
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(result.out.rfind("TAP version 13\n# image 1 of ", 0), 0u)
      << result.out;
  EXPECT_EQ(result.out.find("\nnot ok "), std::string::npos) << result.out;
  const std::string count = std::to_string(images.size());
  size_t at = 0;
  for (size_t index = 0; index < images.size(); ++index) {
    // Each kernel's part, in the order named, with a guest's report in it.
    at = result.out.find("# image " + std::to_string(index + 1) + " of " +
                             count + ": " + images[index] + " (",
                         at);
    ASSERT_NE(at, std::string::npos) << images[index] << "\n" << result.out;
    EXPECT_EQ(result.out.find("\n# kernel ", at), result.out.find('\n', at))
        << images[index] << "\n"
        << result.out;
    const std::string part =
        result.out.substr(at, result.out.find("\n# image ", at + 1) - at);
    for (const std::string &context : contexts) {
      EXPECT_NE(part.find(" (" + context + ") 20 runs: 20 ok\n"),
                std::string::npos)
          << images[index] << "\n"
          << part;
    }
  }
  EXPECT_NE(result.out.find("\n# " + count + " kernels: " + count +
                            " ok, 0 not ok, 0 without a verdict; "),
            std::string::npos)
      << result.out;
}

// An x86-64 bzImage: "HdrS" at 0x202, bit 0 of xloadflags (0x236) set.
bool is_x86_64_bzimage(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  std::string head(0x237, '\0');
  file.read(head.data(), static_cast<std::streamsize>(head.size()));
  return file && head.compare(0x202, 4, "HdrS") == 0 && (head[0x236] & 1) != 0;
}

// A real kernel that panics once the report has begun: a stand-in build
// asks it to crash (sysrq c). Not ok, also for git bisect run, with the
// panic in the point's YAML block.
TEST(KernelPanic, InTheReportIsNotOkAlsoUnderBisect) {
  std::optional<std::string> image;
  std::istringstream images(setting("EXEC_TID_CHECK_KERNEL_IMAGES"));
  for (std::string candidate; !image && std::getline(images, candidate, ':');) {
    if (is_x86_64_bzimage(candidate)) {
      image = candidate;
    }
  }
  if (!image) {
    GTEST_SKIP() << "no x86_64 kernel among "
                 << setting("EXEC_TID_CHECK_KERNEL_IMAGES");
  }
  const std::vector<std::string> crashing{
      "EXEC_TID_CHECK_KERNEL_STAND_INS=" + setting("EXEC_TID_CHECK_STAND_INS") +
      "/stand-in-kernel-crash"};
  for (const bool bisect : {false, true}) {
    std::vector<std::string> arguments{"--runs", "2", *image};
    if (bisect) {
      arguments.emplace_back("--bisect");
    }
    const Result result = run_kernel_tool(arguments, crashing);
    EXPECT_EQ(result.exit_status, 1) << result.describe();
    const std::string point = "not ok 1 " + *image +
                              ": the kernel panicked while this point ran\n"
                              "  ---\n  kernel:\n    - \"[";
    EXPECT_NE(result.out.find("1..1\n" + point), std::string::npos)
        << result.describe();
    const size_t panic = result.out.find(point);
    EXPECT_NE(result.out.find("] Kernel panic - not syncing: sysrq triggered "
                              "crash\"\n",
                              panic),
              std::string::npos)
        << result.describe();
    EXPECT_TRUE(result.err.ends_with(
        "\nexec-tid-check-kernel: the kernel panicked while point 1 ran\n"))
        << result.describe();
  }
}

} // namespace
} // namespace exec_tid_check_test
