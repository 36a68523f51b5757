// The podman context, as root where podman is installed: every scenario
// with runc on a storage of the runner's own, a run that hangs killed and
// removed, and nothing of either left: no container's cgroup, no conmon's,
// no conmon; an image kept and found again; and rootless, as a user
// without privileges.
#include "program.h"
#include "runner_run.h"
#include "shared_copies.h"
#include "tool_paths.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace exec_tid_check_test {
namespace {

namespace fs = std::filesystem;

class PodmanContext : public testing::Test {
protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "the podman context's tests run as root only";
    }
    if (run_command({"/bin/sh", "-c", "command -v podman"}).exit_status != 0) {
      GTEST_SKIP() << "podman is not installed (package podman)";
    }
    // The runs are of the static build, which the sanitizers' build lacks.
    if (access(static_build().c_str(), X_OK) != 0) {
      GTEST_SKIP() << "no static build here: " << static_build();
    }
  }

  // What the runner's podman makes outside its storage and leaves where it
  // fails: its containers' cgroups, below one named after the storage's
  // scratch space, and conmon's, in every hierarchy; a process that names
  // a storage of the runner's; and runc's state of its containers.
  static std::vector<std::string> left_behind() {
    std::vector<std::string> found;
    std::error_code error;
    for (fs::directory_iterator hierarchy("/sys/fs/cgroup", error);
         !error && hierarchy != fs::directory_iterator();
         hierarchy.increment(error)) {
      std::error_code kind;
      if (hierarchy->is_symlink(kind) || !hierarchy->is_directory(kind)) {
        continue;
      }
      for (const std::string &name : cgroups_in(hierarchy->path())) {
        found.push_back(name);
      }
    }
    // Root's: a rootless runner's conmon is another test's.
    const Result conmon = run_command(
        {"/bin/sh", "-c",
         "pgrep -a -u 0 conmon | grep -F /exec-tid-check-run- || true"});
    if (!conmon.out.empty()) {
      found.push_back(conmon.out);
    }
    // runc's state of a container whose bundle was in such a storage.
    const Result states =
        run_command({"/bin/sh", "-c",
                     "! command -v runc >/dev/null || runc list | grep -F "
                     "/exec-tid-check-run- || true"});
    if (!states.out.empty()) {
      found.push_back(states.out);
    }
    return found;
  }

  static std::vector<std::string> cgroups_in(const fs::path &hierarchy) {
    std::vector<std::string> found;
    std::error_code error;
    for (fs::directory_iterator entry(hierarchy, error);
         !error && entry != fs::directory_iterator(); entry.increment(error)) {
      const std::string name = entry->path().filename().string();
      std::error_code kind;
      // Named after a storage's scratch space: a wrapper's scratch space
      // makes no cgroup.
      if (entry->is_directory(kind) &&
          (name == "libpod_parent" ||
           name.starts_with("exec-tid-check-run-"))) {
        found.push_back(entry->path().string());
      }
    }
    return found;
  }
};

// The static build, and the dynamic one from the libraries the image holds.
TEST_F(PodmanContext, EveryScenarioIsOkAndAHangingRunIsKilledNothingLeft) {
  const std::string path = static_build();
  const std::string dynamic = program_path();
  const Result result =
      run_runner({"--runs", "2", "--jobs", "4", "--timeout", "20", "--context",
                  "podman", "--scenario", "all", dynamic, path});
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  std::string expected = "TAP version 13\n1..10\n";
  int number = 0;
  for (const std::string &build : {dynamic, path}) {
    for (const char *scenario : {"main-waits", "leader-exited", "many-threads",
                                 "racing-execs", "creating-threads"}) {
      expected += "ok " + std::to_string(++number) + " " + build +
                  " (podman, scenario " + scenario + ") 2 runs: 2 ok\n";
    }
  }
  EXPECT_EQ(without_varying_numbers(result.out),
            expected + "# 2 programs in 1 context and 5 scenarios (10 "
                       "points), 0 skipped, 20 runs: 20 ok, 0 fail, 0 error, "
                       "0 signal, 0 hung, 0 unexpected; {seconds} s\n")
      << result.describe();
  EXPECT_EQ(result.err, "") << result.describe();
  EXPECT_EQ(left_behind(), std::vector<std::string>{});
  // A run that hangs: its container killed and removed by the runner. In
  // one test with the scenarios, so that no other podman of the runner's
  // runs meanwhile.
  const std::string hang = stand_in("hang");
  const Result hung = run_runner({"--runs", "2", "--jobs", "2", "--timeout",
                                  "2", "--context", "podman", hang});
  EXPECT_EQ(hung.exit_status, 1) << hung.describe();
  EXPECT_NE(hung.out.find(" (podman) 2 runs: 2 hung\n"), std::string::npos)
      << hung.describe();
  EXPECT_NE(hung.out.find(" killed and removed by the runner (podman kill, "
                          "then podman rm --force)\"\n"),
            std::string::npos)
      << hung.describe();
  EXPECT_EQ(left_behind(), std::vector<std::string>{});
  // A runner killed with SIGKILL while its runs hang: the next runner's
  // sweep ends them and removes the storage and the cgroup.
  Invocation killed;
  killed.path = runner();
  killed.argv = std::vector<std::string>{
      runner(),    "--runs", "3",         "--jobs", "3",
      "--timeout", "120",    "--context", "podman", hang};
  bool had_left = false;
  killed.while_running = [&had_left](pid_t pid) {
    for (int tries = 0; tries < 300 && left_behind().empty(); ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    kill(pid, SIGKILL);
    had_left = !left_behind().empty();
  };
  const Result gone = run(killed);
  EXPECT_EQ(gone.signal, SIGKILL) << gone.describe();
  EXPECT_TRUE(had_left);
  const Result next = run_runner({"--runs", "1", path});
  EXPECT_EQ(next.exit_status, 0) << next.describe();
  // Another test's runner may be the one that sweeps it, and still be at
  // it: a wide bound.
  for (int tries = 0; tries < 300 && !left_behind().empty(); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(left_behind(), std::vector<std::string>{});
}

// The image holds programs and what their loader lists: a script, whose
// interpreter is no loader, is a skip that says so, and the build beside
// it runs.
TEST_F(PodmanContext, ProgramThatIsNoElfIsASkipSayingWhy) {
  std::string directory = "/tmp/exec-tid-check-script-XXXXXX";
  ASSERT_NE(mkdtemp(directory.data()), nullptr);
  const std::unique_ptr<const std::string, void (*)(const std::string *)>
      removed(&directory, [](const std::string *made) {
        std::error_code ignored;
        fs::remove_all(*made, ignored);
      });
  const std::string script = directory + "/check";
  std::ofstream(script) << "#!/bin/sh\necho 'OK: Child Parent PID 1 == Exec "
                           "PID 1' >&2\n";
  ASSERT_EQ(chmod(script.c_str(), 0755), 0) << strerror(errno);
  const std::string path = static_build();
  const Result result =
      run_runner({"--runs", "1", "--context", "podman", script, path});
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(without_varying_numbers(result.out),
            "TAP version 13\n1..2\nok 1 " + script +
                " (podman) # SKIP podman cannot put what " + script +
                " loads into its image: it is no ELF program\nok 2 " + path +
                " (podman) 1 runs: 1 ok\n# 2 programs in 1 context (2 "
                "points), 1 skipped, 1 runs: 1 ok, 0 fail, 0 error, 0 signal, "
                "0 hung, 0 unexpected; {seconds} s\n")
      << result.describe();
  EXPECT_EQ(result.err, "") << result.describe();
  EXPECT_EQ(left_behind(), std::vector<std::string>{});
}

// podman refuses a run directory longer than 50 bytes ("the specified
// runroot is longer than 50 characters"): where TMPDIR is long, the
// storage's scratch space is made in /tmp, and nothing goes to TMPDIR.
TEST_F(PodmanContext, LongTemporaryDirectoryStillRuns) {
  std::string directory =
      "/tmp/exec-tid-check-a-temporary-directory-of-some-length-XXXXXX";
  ASSERT_NE(mkdtemp(directory.data()), nullptr);
  const std::unique_ptr<const std::string, void (*)(const std::string *)>
      removed(&directory, [](const std::string *made) {
        std::error_code ignored;
        fs::remove_all(*made, ignored);
      });
  ASSERT_EQ(chmod(directory.c_str(), 0755), 0) << strerror(errno);
  const std::string path = static_build();
  const Result result = run_runner({"--runs", "1", "--context", "podman", path},
                                   {"TMPDIR=" + directory});
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(without_varying_numbers(result.out),
            all_ok_report(path + " (podman)", 1))
      << result.describe();
  EXPECT_EQ(result.err, "") << result.describe();
  EXPECT_TRUE(fs::is_empty(directory));
  EXPECT_EQ(left_behind(), std::vector<std::string>{});
}

// --keep-image: the image stays in the store of kept images below
// XDG_DATA_HOME, where the next runner with the same builds finds it and
// imports nothing, and a runner without --keep-image uses it and leaves
// it; other builds are another image beside it.
TEST_F(PodmanContext, KeptImageIsFoundAgainNotImported) {
  std::string data = "/tmp/exec-tid-check-kept-XXXXXX";
  ASSERT_NE(mkdtemp(data.data()), nullptr);
  // Removed however the test ends.
  const std::unique_ptr<const std::string, void (*)(const std::string *)>
      removed(&data, [](const std::string *directory) {
        std::error_code ignored;
        fs::remove_all(*directory, ignored);
      });
  // The store's own list of its images: each one's ID and names.
  const std::string list =
      data + "/exec-tid-check-run/podman/root/vfs-images/images.json";
  const auto kept_images = [&list] {
    std::vector<std::string> images;
    std::ifstream file(list);
    if (!file) {
      return images;
    }
    for (const nlohmann::json &image : nlohmann::json::parse(file)) {
      std::string line = image.at("id").get<std::string>();
      for (const nlohmann::json &name : image.at("names")) {
        line += " " + name.get<std::string>();
      }
      images.push_back(line);
    }
    return images;
  };
  const std::string path = program_path();
  const auto runner_with = [&](const std::vector<std::string> &options,
                               const std::string &build) {
    std::vector<std::string> arguments{"--runs", "1", "--context", "podman"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back(build);
    const Result result = run_runner(arguments, {"XDG_DATA_HOME=" + data});
    EXPECT_EQ(result.exit_status, 0) << result.describe();
    EXPECT_EQ(without_varying_numbers(result.out),
              all_ok_report(build + " (podman)", 1))
        << result.describe();
    EXPECT_EQ(result.err, "") << result.describe();
    return kept_images();
  };
  const std::vector<std::string> kept = runner_with({"--keep-image"}, path);
  // One image: its ID, and the content's hash alone as its tag.
  ASSERT_EQ(kept.size(), 1u);
  const std::string name = " localhost/exec-tid-check-run:";
  ASSERT_EQ(kept[0].size(), 64 + name.size() + 16) << kept[0];
  EXPECT_EQ(kept[0].substr(64, name.size()), name) << kept[0];
  EXPECT_EQ(
      kept[0].substr(64 + name.size()).find_first_not_of("0123456789abcdef"),
      std::string::npos)
      << kept[0];
  EXPECT_EQ(runner_with({"--keep-image"}, path), kept);
  EXPECT_EQ(runner_with({}, path), kept);
  const std::vector<std::string> both =
      runner_with({"--keep-image"}, static_build());
  EXPECT_EQ(both.size(), 2u);
  EXPECT_EQ(both.front(), kept[0]);
  EXPECT_EQ(left_behind(), std::vector<std::string>{});
}

// The processes of a user that podman leaves where it fails, among those
// whose environment holds the setting (a runner's, passed on): its pause
// process, which holds the user namespace of rootless podman, and conmon.
std::vector<std::string> podman_processes_of(uid_t user,
                                             const std::string &setting) {
  std::vector<std::string> found;
  std::error_code error;
  for (fs::directory_iterator entry("/proc", error);
       !error && entry != fs::directory_iterator(); entry.increment(error)) {
    struct stat facts {};
    const std::string name = entry->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos ||
        stat(entry->path().c_str(), &facts) != 0 || facts.st_uid != user) {
      continue;
    }
    std::ifstream comm(entry->path() / "comm");
    std::string command;
    std::getline(comm, command);
    bool with_setting = false;
    std::ifstream environ(entry->path() / "environ");
    for (std::string word; std::getline(environ, word, '\0');) {
      with_setting = with_setting || word == setting;
    }
    if ((command == "podman pause" || command == "conmon" ||
         command == "podman") &&
        with_setting) {
      found.push_back(name + " " + command);
    }
  }
  return found;
}

// The processes, not ended yet, in that user namespace ("user:[INODE]").
std::vector<std::string> processes_in(const std::string &user_namespace) {
  std::vector<std::string> found;
  std::error_code error;
  for (fs::directory_iterator entry("/proc", error);
       !error && entry != fs::directory_iterator(); entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    std::error_code unreadable;
    if (name.find_first_not_of("0123456789") != std::string::npos ||
        fs::read_symlink(entry->path() / "ns" / "user", unreadable).string() !=
            user_namespace) {
      continue;
    }
    std::ifstream stat_file(entry->path() / "stat");
    std::string line;
    std::getline(stat_file, line);
    const std::size_t close = line.rfind(") ");
    if (close != std::string::npos && line.compare(close + 2, 1, "Z") != 0) {
      found.push_back(line.substr(0, close + 1));
    }
  }
  return found;
}

// Rootless: the runner as a user without privileges (nobody), from copies
// that user may reach, with a home and a runtime directory of its own:
// podman in that user's namespace, with the one ID it maps (no subordinate
// IDs here), and nothing left once the runner ends: no pause process, no
// conmon, no scratch space (it makes no cgroup); nor once a runner killed
// with SIGKILL is followed by the next.
TEST_F(PodmanContext, RootlessEveryScenarioIsOkAndNothingIsLeft) {
  constexpr uid_t nobody = 65534;
  const fs::path bin = fs::path(setting("EXEC_TID_CHECK_BIN_DIR"));
  const SharedCopies copies(
      {runner(), static_build(), bin / "exec-tid-check-scenario-static",
       program_path(),
       fs::path(program_path()).parent_path() / "exec-tid-check-scenario",
       stand_in("hang")});
  if (!copies.refusal().empty()) {
    GTEST_SKIP() << copies.refusal();
  }
  // Short: podman takes a run directory (in the scratch space, in
  // TMPDIR) of 50 bytes at most.
  std::string home = "/tmp/etc-XXXXXX";
  ASSERT_NE(mkdtemp(home.data()), nullptr);
  const std::unique_ptr<const std::string, void (*)(const std::string *)>
      removed(&home, [](const std::string *directory) {
        std::error_code ignored;
        fs::remove_all(*directory, ignored);
      });
  // The scratch spaces in a directory of the test's own (others may enter
  // it, as the runner asks of TMPDIR), which no other runner sweeps.
  const std::string temporary = home + "/tmp";
  fs::create_directory(home + "/run");
  fs::create_directory(temporary);
  for (const auto &[directory, mode] :
       {std::pair{home, 0711}, {home + "/run", 0700}, {temporary, 01777}}) {
    ASSERT_EQ(chown(directory.c_str(), nobody, nobody), 0) << strerror(errno);
    ASSERT_EQ(chmod(directory.c_str(), static_cast<mode_t>(mode)), 0)
        << strerror(errno);
  }
  const std::string dynamic = copies.path(fs::path(program_path()).filename());
  const std::string path = copies.path("exec-tid-check-static");
  const std::string runtime_directory = "XDG_RUNTIME_DIR=" + home + "/run";
  const Result result =
      run_command({"setpriv", "--reuid=65534", "--regid=65534",
                   "--clear-groups", copies.path("exec-tid-check-run"),
                   "--runs", "2", "--jobs", "4", "--timeout", "20", "--context",
                   "podman", "--scenario", "all", dynamic, path},
                  {"HOME=" + home, runtime_directory, "TMPDIR=" + temporary});
  const std::size_t skip = result.out.find(" # SKIP ");
  if (skip != std::string::npos) {
    GTEST_SKIP() << "rootless podman cannot run here: "
                 << result.out.substr(skip + 8,
                                      result.out.find('\n', skip) - skip - 8);
  }
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  std::string expected = "TAP version 13\n1..10\n";
  int number = 0;
  for (const std::string &build : {dynamic, path}) {
    for (const char *scenario : {"main-waits", "leader-exited", "many-threads",
                                 "racing-execs", "creating-threads"}) {
      expected += "ok " + std::to_string(++number) + " " + build +
                  " (podman, scenario " + scenario + ") 2 runs: 2 ok\n";
    }
  }
  EXPECT_EQ(without_varying_numbers(result.out),
            expected + "# 2 programs in 1 context and 5 scenarios (10 "
                       "points), 0 skipped, 20 runs: 20 ok, 0 fail, 0 error, "
                       "0 signal, 0 hung, 0 unexpected; {seconds} s\n")
      << result.describe();
  EXPECT_EQ(result.err, "") << result.describe();
  // A killed process's zombie waits for init, which reaps it in its own
  // time: a wide bound.
  for (int tries = 0;
       tries < 100 && !podman_processes_of(nobody, runtime_directory).empty();
       ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(podman_processes_of(nobody, runtime_directory),
            std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(temporary));
  // Killed with SIGKILL while its runs hang, a rootless runner leaves its
  // containers, their conmon and the pause process, all in the user
  // namespace that the pause holds: the next runner's sweep ends them all
  // and removes the scratch space.
  Invocation killed;
  killed.path = "/usr/bin/setpriv";
  killed.argv = std::vector<std::string>{"setpriv",
                                         "--reuid=65534",
                                         "--regid=65534",
                                         "--clear-groups",
                                         copies.path("exec-tid-check-run"),
                                         "--runs",
                                         "3",
                                         "--jobs",
                                         "3",
                                         "--timeout",
                                         "120",
                                         "--context",
                                         "podman",
                                         copies.path("stand-in-hang")};
  killed.env = environment_with(
      {"HOME=" + home, runtime_directory, "TMPDIR=" + temporary});
  std::string user_namespace;
  killed.while_running = [&](pid_t pid) {
    for (int tries = 0; tries < 300; ++tries) {
      const std::vector<std::string> found =
          podman_processes_of(nobody, runtime_directory);
      const auto conmons =
          std::count_if(found.begin(), found.end(), [](const std::string &one) {
            return one.ends_with(" conmon");
          });
      const auto pause =
          std::find_if(found.begin(), found.end(), [](const std::string &one) {
            return one.ends_with(" podman pause");
          });
      if (conmons == 3 && pause != found.end()) {
        std::error_code error;
        user_namespace =
            fs::read_symlink("/proc/" + pause->substr(0, pause->find(' ')) +
                                 "/ns/user",
                             error)
                .string();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    kill(pid, SIGKILL);
  };
  const Result gone = run(killed);
  EXPECT_EQ(gone.signal, SIGKILL) << gone.describe();
  ASSERT_FALSE(user_namespace.empty());
  EXPECT_FALSE(processes_in(user_namespace).empty());
  const Result next =
      run_runner({"--runs", "1", static_build()}, {"TMPDIR=" + temporary});
  EXPECT_EQ(next.exit_status, 0) << next.describe();
  for (int tries = 0; tries < 100 && !processes_in(user_namespace).empty();
       ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(processes_in(user_namespace), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(temporary));
}

} // namespace
} // namespace exec_tid_check_test
