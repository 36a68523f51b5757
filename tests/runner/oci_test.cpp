// The runner's OCI context (--context oci:RUNTIME): real runtimes on the
// real builds, and a stand-in runtime for the bundle it is given and for
// the faults (a runtime that refuses, a run killed by the timeout, the
// runner interrupted). Every path leaves no container, state or bundle.
#include "case_name.h"
#include "own_failure.h"
#include "program.h"
#include "runner_run.h"
#include "scratch_directory.h"
#include "tool_paths.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <tuple>
#include <utility>

namespace exec_tid_check_test {
namespace {

namespace fs = std::filesystem;

// A stand-in OCI runtime. Each call is logged, a line in
// $OCI_STAND_IN/calls; a --version among the flags ends it at once. Its
// first run is the runner's probe, its config.json kept as probe.json,
// answered as the runner's --version answers; every later run keeps its
// bundle's config.json as ID.json and does what $OCI_STAND_IN_MODE says:
// "ok" (PID 1's verdict),
// "hang" (a container process that lives until it is deleted, its PID in
// ID.pid), "refuse" (a runtime's refusal, the probe's too). "delete
// --force ID" kills that container process. Given --root=DIR, it makes the
// lock file ID_sandbox:ID.lock there for each run, as runsc does, and logs
// "locked ID". A --broken flag fails every run as a runtime fails one it
// cannot start.
// clang-format off
constexpr char stand_in_runtime[] = R"sh(#!/bin/sh
dir=$OCI_STAND_IN
echo "$*" >> "$dir/calls"
for word; do [ "$word" = --version ] && exit 0; done
case " $* " in
*" --broken run "*)
  echo "stand-in: --broken breaks every container" >&2
  exit 1
  ;;
esac
while [ "${1#--}" != "$1" ]; do
  case $1 in --root=*) root=${1#--root=} ;; esac
  shift
done
case $1 in
delete) [ -e "$dir/$3.pid" ] && kill -9 "$(cat "$dir/$3.pid")"; exit 0 ;;
run) bundle=$3 id=$4 ;;
*) exit 1 ;;
esac
if [ "$OCI_STAND_IN_MODE" = refuse ]; then
  echo "cgroups in hybrid mode not supported" >&2
  exit 1
fi
if [ ! -e "$dir/probe.json" ]; then
  cp "$bundle/config.json" "$dir/probe.json"
  echo "exec-tid-check-run $EXEC_TID_CHECK_VERSION"
  exit 0
fi
cp "$bundle/config.json" "$dir/$id.json"
if [ -n "$root" ]; then
  : > "$root/${id}_sandbox:$id.lock"
  echo "locked $id" >> "$dir/calls"
fi
case $OCI_STAND_IN_MODE in
ok) echo "OK: Child Parent PID 1 == Exec PID 1" >&2 ;;
hang) sleep 60 & echo $! > "$dir/$id.pid"; wait ;;
esac
)sh";
// clang-format on

// What follows the reason of a usage error.
constexpr char usage_after[] =
    "\nusage: exec-tid-check-run [OPTION...] [PROGRAM...]\n"
    "       exec-tid-check-run --list | --help | --version\n";

constexpr char counts_none[] =
    "0 ok, 0 fail, 0 error, 0 signal, 0 hung, 0 unexpected";

// The IDs of the runs (and of the probe) in the runtime's calls, and the
// calls with each bundle directory written as DIR and each ID as ID.
struct Calls {
  std::vector<std::string> ids;
  std::vector<std::string> shapes;
};

// The words after the call's name, and what stood before it; nullopt when
// the line is no such call.
std::optional<std::pair<std::string, std::string>>
call_named(const std::string &line, const std::string &words) {
  const std::size_t at = line.find(words);
  if (at == std::string::npos || (at > 0 && line[at - 1] != ' ')) {
    return std::nullopt;
  }
  return std::pair(line.substr(0, at + words.size()),
                   line.substr(at + words.size()));
}

Calls calls_of(const std::string &log, const fs::path &scratch) {
  const std::string id_start = "exec-tid-check-oci-";
  Calls calls;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const auto run_call = call_named(line, "run --bundle ");
    const auto delete_call = call_named(line, "delete --force ");
    if (run_call) {
      // "DIR ID", the ID the directory's own name, in the runner's TMPDIR.
      const std::string &rest = run_call->second;
      const std::string id = rest.substr(rest.rfind(' ') + 1);
      const bool shaped = rest == (scratch / id).string() + " " + id &&
                          id.starts_with(id_start) &&
                          id.size() == id_start.size() + 6;
      calls.ids.push_back(id);
      calls.shapes.push_back(run_call->first + (shaped ? "DIR ID" : rest));
    } else if (delete_call) {
      const std::string &id = delete_call->second;
      const auto known = std::find(calls.ids.begin(), calls.ids.end(), id);
      calls.shapes.push_back(
          delete_call->first +
          (known == calls.ids.end()
               ? id
               : "ID of run " + std::to_string(known - calls.ids.begin())));
    } else {
      calls.shapes.push_back(line);
    }
  }
  return calls;
}

// The processes whose command line holds text.
std::vector<std::string> processes_naming(const std::string &text) {
  std::vector<std::string> found;
  for (const auto &entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::string command = ScratchDirectory::read_file(entry.path() / "cmdline");
    std::replace(command.begin(), command.end(), '\0', ' ');
    if (command.find(text) != std::string::npos) {
      found.push_back(name + ": " + command);
    }
  }
  return found;
}

// What is left of a container: entries of the runtime's state directory,
// cgroups and processes that name its ID.
std::vector<std::string> left_of(const std::string &id,
                                 const std::string &state_directory) {
  std::vector<std::string> left;
  std::error_code error;
  for (const auto &entry : fs::directory_iterator(state_directory, error)) {
    if (entry.path().filename().string().find(id) != std::string::npos) {
      left.push_back(entry.path());
    }
  }
  for (auto entry = fs::recursive_directory_iterator(
           "/sys/fs/cgroup", fs::directory_options::skip_permission_denied,
           error);
       !error && entry != fs::recursive_directory_iterator();
       entry.increment(error)) {
    if (entry.depth() >= 4) {
      entry.disable_recursion_pending();
    }
    if (entry->path().filename() == id) {
      left.push_back(entry->path());
    }
  }
  for (const std::string &process : processes_naming(id)) {
    left.push_back(process);
  }
  return left;
}

std::vector<std::string> entries_of(const fs::path &directory) {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Where execvp finds the command, or empty.
std::string found_on_path(const std::string &name) {
  const char *path = getenv("PATH");
  std::istringstream directories(path != nullptr ? path : "");
  for (std::string directory; std::getline(directories, directory, ':');) {
    const std::string candidate = directory + "/" + name;
    if (!directory.empty() && access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

// A scratch directory holding the runtime (a stand-in, or a wrapper that
// logs each call of a real one) as bin/NAME, found first on PATH, and a
// directory of its own as the runner's TMPDIR, where the bundles go.
class OciContext : public ScratchDirectory {
protected:
  void SetUp() override {
    ScratchDirectory::SetUp();
    fs::create_directory(scratch / "bin");
    fs::create_directory(scratch / "tmp");
    // runsc's sandbox, no longer root, makes its chroot in $TMPDIR.
    fs::permissions(scratch, fs::perms::owner_all | fs::perms::others_exec |
                                 fs::perms::group_exec);
    fs::permissions(scratch / "tmp",
                    fs::perms::owner_all | fs::perms::others_read |
                        fs::perms::others_exec | fs::perms::group_read |
                        fs::perms::group_exec);
  }

  void install_runtime(const std::string &name, const std::string &script) {
    write_file("bin/" + name, script, 0755);
  }

  Invocation runner_call(const std::vector<std::string> &arguments,
                         const std::string &mode = "") const {
    Invocation request;
    request.path = setting("EXEC_TID_CHECK_RUNNER");
    std::vector<std::string> argv{request.path};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    request.argv = argv;
    const char *path = getenv("PATH");
    request.env = environment_with(
        {"PATH=" + (scratch / "bin").string() + ":" +
             (path != nullptr ? path : "/usr/bin:/bin"),
         "TMPDIR=" + (scratch / "tmp").string(),
         "OCI_STAND_IN=" + scratch.string(), "OCI_STAND_IN_MODE=" + mode});
    return request;
  }

  // A wrapper of the real runtime NAME that logs each call, as bin/NAME;
  // the reason when it cannot be run here.
  std::string wrap_real_runtime(const std::string &name) {
    const std::string real = found_on_path(name);
    if (real.empty()) {
      return name + " is not installed";
    }
    if (geteuid() != 0) {
      return name + " runs containers as root only here";
    }
    install_runtime(name, "#!/bin/sh\necho \"$*\" >> \"$OCI_STAND_IN/calls\"\n"
                          "exec " +
                              real + " \"$@\"\n");
    return {};
  }

  // The runner on the program, in the stand-in runtime's context.
  Result run_stand_in(std::vector<std::string> arguments,
                      const std::string &mode) {
    install_runtime("oci-stand-in", stand_in_runtime);
    arguments.insert(arguments.end(),
                     {"--context", "oci:oci-stand-in", program_path()});
    return run(runner_call(arguments, mode));
  }

  Calls calls() const {
    return calls_of(read_file(scratch / "calls"), scratch / "tmp");
  }

  // No bundle is left in the runner's TMPDIR.
  void expect_no_bundle_left() const {
    EXPECT_EQ(entries_of(scratch / "tmp"), std::vector<std::string>{});
  }

  // Nothing of these containers is left, nor any bundle.
  void expect_nothing_left(const std::vector<std::string> &ids,
                           const std::string &state_directory) const {
    for (const std::string &id : ids) {
      EXPECT_EQ(left_of(id, state_directory), std::vector<std::string>{}) << id;
    }
    expect_no_bundle_left();
  }

  // Each hanging container process the stand-in started is gone (or a
  // zombie that its new parent has not reaped yet).
  void expect_stand_in_containers_gone(const std::vector<std::string> &ids) {
    for (const std::string &id : ids) {
      const std::string pid = read_file(scratch / (id + ".pid"));
      ASSERT_FALSE(pid.empty()) << id;
      const std::string stat =
          read_file("/proc/" + pid.substr(0, pid.find('\n')) + "/stat");
      const std::size_t state = stat.rfind(") ");
      EXPECT_TRUE(stat.empty() || stat.substr(state + 2, 1) == "Z")
          << "left running: " << stat;
    }
  }
};

std::string program_file_name() { return fs::path(program_path()).filename(); }

TEST_F(OciContext, StandInGetsABundleWithTheProgramAsItsInitAndFlagsFirst) {
  const Result result = run_stand_in({"--runs", "3", "--jobs", "2",
                                      "--runtime-flag=--network=none",
                                      "--runtime-flag", "--debug"},
                                     "ok");
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(without_varying_numbers(result.out),
            "TAP version 13\n1..1\nok 1 " + program_path() +
                " (oci:oci-stand-in) 3 runs: 3 ok\n# 1 program in 1 context (1 "
                "point), 0 skipped, 3 runs: 3 ok, 0 fail, 0 error, 0 "
                "signal, 0 hung, 0 unexpected; {seconds} s\n")
      << result.describe();
  // The flags are tried with --version first. The runtime's run ended
  // each container itself: nothing is deleted.
  const Calls seen = calls();
  const std::string run_call = "--network=none --debug run --bundle DIR ID";
  EXPECT_EQ(seen.shapes, (std::vector<std::string>{
                             "--version", "--network=none --debug --version",
                             run_call, run_call, run_call, run_call}));
  ASSERT_EQ(seen.ids.size(), 4u);
  // The probe's container runs the runner's own --version, which ends,
  // not the program.
  const nlohmann::json probe =
      nlohmann::json::parse(read_file(scratch / "probe.json"));
  EXPECT_EQ(
      probe["process"]["args"],
      nlohmann::json::array({"/program/exec-tid-check-run", "--version"}));
  EXPECT_EQ(probe["mounts"][0]["source"],
            fs::canonical(setting("EXEC_TID_CHECK_RUNNER")).string());
  for (std::size_t run = 1; run < seen.ids.size(); ++run) {
    const nlohmann::json config =
        nlohmann::json::parse(read_file(scratch / (seen.ids[run] + ".json")));
    const std::string inside = "/program/" + program_file_name();
    EXPECT_EQ(config["process"]["args"], nlohmann::json::array({inside}));
    EXPECT_EQ(config["process"]["terminal"], false);
    EXPECT_EQ(config["root"],
              nlohmann::json({{"path", "rootfs"}, {"readonly", true}}));
    EXPECT_EQ(
        config["mounts"][0],
        nlohmann::json({{"destination", inside},
                        {"type", "bind"},
                        {"source", program_path()},
                        {"options", {"rbind", "ro", "nosuid", "nodev"}}}));
    for (const nlohmann::json &mount : config["mounts"]) {
      if (mount["type"] == "bind") {
        EXPECT_EQ(mount["options"][1], "ro") << mount;
      }
    }
    // A network namespace of its own, not one the host has.
    EXPECT_EQ(config["linux"]["namespaces"],
              nlohmann::json::parse(
                  R"([{"type":"pid"},{"type":"network"},{"type":"ipc"},)"
                  R"({"type":"uts"},{"type":"mount"}])"));
    EXPECT_EQ(config["process"].count("capabilities"), 0u);
  }
  // Each run had its own bundle and ID.
  std::vector<std::string> ids = seen.ids;
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
  expect_no_bundle_left();
}

TEST_F(OciContext, RuntimeThatCannotStartAContainerSkipsWithItsOwnWords) {
  const Result result = run_stand_in({"--runs", "50"}, "refuse");
  EXPECT_EQ(result.exit_status, 4) << result.describe();
  EXPECT_EQ(without_varying_numbers(result.out),
            "TAP version 13\n1..1\nok 1 " + program_path() +
                " (oci:oci-stand-in) # SKIP oci:oci-stand-in cannot start a "
                "container here: cgroups in hybrid mode not supported\n# 1 "
                "program in 1 context (1 point), 1 skipped, 0 runs: " +
                counts_none + "; {seconds} s\n")
      << result.describe();
  // The probe's refused container is deleted all the same.
  EXPECT_EQ(calls().shapes,
            (std::vector<std::string>{"--version", "run --bundle DIR ID",
                                      "delete --force ID of run 0"}));
  expect_no_bundle_left();
}

// A flag that the runtime takes but that breaks every container: the probe
// starts one without the user's flags, so the flags are the user's mistake.
TEST_F(OciContext, ProbeThatFailsOnlyWithTheFlagsIsBadUsage) {
  const Result result =
      run_stand_in({"--runs", "2", "--runtime-flag=--broken"}, "ok");
  EXPECT_EQ(result.exit_status, 2) << result.describe();
  EXPECT_EQ(result.out, "") << result.describe();
  EXPECT_EQ(result.err,
            "exec-tid-check-run: oci:oci-stand-in starts a container without "
            "the runtime flags --broken, but not with them: cannot start a "
            "container here: stand-in: --broken breaks every container" +
                std::string(usage_after));
  EXPECT_EQ(calls().shapes,
            (std::vector<std::string>{"--version", "--broken --version",
                                      "--broken run --bundle DIR ID",
                                      "--broken delete --force ID of run 0",
                                      "run --bundle DIR ID"}));
  expect_no_bundle_left();
}

TEST_F(OciContext, RunKilledByTheTimeoutIsHungAndItsContainerDeleted) {
  const Result result =
      run_stand_in({"--runs", "2", "--jobs", "2", "--timeout", "1"}, "hang");
  EXPECT_EQ(result.exit_status, 1) << result.describe();
  EXPECT_EQ(without_varying_numbers(result.out),
            "TAP version 13\n1..1\nnot ok 1 " + program_path() +
                " (oci:oci-stand-in) 2 runs: 2 hung\n  ---\n  first_hung:\n"
                "    pid: {pid}\n    ended: \"SIGTERM to its process group "
                "after the timeout, then killed by signal 15 (SIGTERM)\"\n"
                "    state_at_timeout: \"S (sleeping)\"\n"
                "    threads_at_timeout: 1\n    stdout: \"\"\n    stderr: "
                "\"\"\n  ...\n# 1 "
                "program in 1 context (1 point), 0 skipped, 2 runs: 0 ok, 0 "
                "fail, 0 error, 0 signal, 2 hung, 0 unexpected; {seconds} s\n")
      << result.describe();
  const Calls seen = calls();
  ASSERT_EQ(seen.ids.size(), 3u) << read_file(scratch / "calls");
  std::vector<std::string> deletes(seen.shapes.begin() + 4, seen.shapes.end());
  std::sort(deletes.begin(), deletes.end());
  EXPECT_EQ(deletes, (std::vector<std::string>{"delete --force ID of run 1",
                                               "delete --force ID of run 2"}));
  expect_stand_in_containers_gone({seen.ids[1], seen.ids[2]});
  expect_no_bundle_left();
}

// runsc leaves a lock file in its root for a container it was killed
// with: the runner removes those of the containers it made, and only
// those.
TEST_F(OciContext, RunscLockFilesOfItsOwnContainersAreRemoved) {
  install_runtime("runsc", stand_in_runtime);
  const fs::path root = scratch / "runsc-root";
  fs::create_directory(root);
  const std::string foreign = "exec-tid-check-oci-other_sandbox:"
                              "exec-tid-check-oci-other.lock";
  write_file("runsc-root/" + foreign, "");
  const Result result = run(runner_call(
      {"--runs", "2", "--jobs", "2", "--timeout", "1", "--context", "oci:runsc",
       "--runtime-flag=--root=" + root.string(), program_path()},
      "hang"));
  EXPECT_EQ(result.exit_status, 1) << result.describe();
  EXPECT_NE(result.out.find(" (oci:runsc) 2 runs: 2 hung\n"), std::string::npos)
      << result.describe();
  const Calls seen = calls();
  ASSERT_EQ(seen.ids.size(), 3u) << read_file(scratch / "calls");
  EXPECT_EQ(std::count_if(seen.shapes.begin(), seen.shapes.end(),
                          [](const std::string &shape) {
                            return shape.starts_with("locked ");
                          }),
            2)
      << read_file(scratch / "calls");
  EXPECT_EQ(entries_of(root), std::vector<std::string>{foreign});
  expect_stand_in_containers_gone({seen.ids[1], seen.ids[2]});
  expect_no_bundle_left();
}

class OciInterrupt : public OciContext,
                     public testing::WithParamInterface<int> {};

TEST_P(OciInterrupt, DeletesEveryContainerItStarted) {
  install_runtime("oci-stand-in", stand_in_runtime);
  Invocation request =
      runner_call({"--runs", "3", "--jobs", "3", "--timeout", "60", "--context",
                   "oci:oci-stand-in", program_path()},
                  "hang");
  const int number = GetParam();
  request.while_running = [this, number](pid_t pid) {
    // Until all three runs are going: the probe's and theirs, four runs.
    for (int tries = 0; tries < 500 && calls().ids.size() < 4; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(pid, number);
  };
  const Result result = run(request);
  EXPECT_EQ(result.exit_status, 128 + number) << result.describe();
  EXPECT_EQ(without_varying_numbers(result.out),
            "TAP version 13\n1..1\nnot ok 1 " + program_path() +
                " (oci:oci-stand-in) 0 runs: none # interrupted\n# "
                "interrupted: 1 program in 1 context (1 point), 0 skipped, 0 "
                "runs: " +
                counts_none + "; {seconds} s\nBail out! interrupted by " +
                (number == SIGINT ? "SIGINT" : "SIGTERM") + "\n")
      << result.describe();
  const Calls seen = calls();
  ASSERT_EQ(seen.ids.size(), 4u) << read_file(scratch / "calls");
  std::vector<std::string> deletes(seen.shapes.begin() + 5, seen.shapes.end());
  std::sort(deletes.begin(), deletes.end());
  EXPECT_EQ(deletes, (std::vector<std::string>{"delete --force ID of run 1",
                                               "delete --force ID of run 2",
                                               "delete --force ID of run 3"}));
  expect_stand_in_containers_gone({seen.ids[1], seen.ids[2], seen.ids[3]});
  expect_no_bundle_left();
}

INSTANTIATE_TEST_SUITE_P(Runner, OciInterrupt, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int> &signal_case) {
                           return signal_case.param == SIGINT ? "SIGINT"
                                                              : "SIGTERM";
                         });

// A real runtime, through a wrapper of the same name that logs each call:
// the report names it as the user does.
struct RuntimeCase {
  std::string name;
  std::vector<std::string> flags; // the runner's options for it
  std::string state_directory;    // the runtime's root
};

std::ostream &operator<<(std::ostream &stream, const RuntimeCase &item) {
  return stream << item.name;
}

class RealRuntime : public OciContext,
                    public testing::WithParamInterface<RuntimeCase> {};

TEST_P(RealRuntime, ChecksTheDynamicAndStaticBuildsAndLeavesNothing) {
  const RuntimeCase &row = GetParam();
  if (const std::string refusal = wrap_real_runtime(row.name);
      !refusal.empty()) {
    GTEST_SKIP() << refusal;
  }
  const std::string static_build =
      setting("EXEC_TID_CHECK_BIN_DIR") + "/exec-tid-check-static";
  if (access(static_build.c_str(), X_OK) != 0) {
    GTEST_SKIP() << "this tree has no static build: " << static_build;
  }
  std::vector<std::string> arguments{"--runs", "20",        "--jobs",
                                     "4",      "--context", "oci:" + row.name};
  arguments.insert(arguments.end(), row.flags.begin(), row.flags.end());
  arguments.push_back(program_path());
  arguments.push_back(static_build);
  const Result result = run(runner_call(arguments));
  const std::string skip = " # SKIP ";
  if (result.exit_status == 4 && result.out.find(skip) != std::string::npos) {
    GTEST_SKIP() << result.out;
  }
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(without_varying_numbers(result.out),
            "TAP version 13\n1..2\nok 1 " + program_path() +
                " (oci:" + row.name + ") 20 runs: 20 ok\nok 2 " + static_build +
                " (oci:" + row.name +
                ") 20 runs: 20 ok\n# 2 programs in 1 context (2 points), 0 "
                "skipped, 40 runs: 40 ok, 0 fail, 0 error, 0 signal, 0 hung, "
                "0 unexpected; {seconds} s\n")
      << result.describe();
  const Calls seen = calls();
  // One probe for the context, then the runs of both programs.
  EXPECT_EQ(seen.ids.size(), 41u) << read_file(scratch / "calls");
  expect_nothing_left(seen.ids, row.state_directory);
}

const RuntimeCase runtime_cases[] = {
    {"runc", {}, "/run/runc"},
    {"runsc", {"--runtime-flag=--network=none"}, "/var/run/runsc"},
};
INSTANTIATE_TEST_SUITE_P(
    Runner, RealRuntime, testing::ValuesIn(runtime_cases),
    [](const testing::TestParamInfo<RuntimeCase> &runtime_case) {
      return runtime_case.param.name;
    });

// The probe's container runs the runner's own helper, which ends: a program
// that hangs is hung, not a skip, and nothing of it is left.
TEST_P(RealRuntime, HangingProgramIsHungAndLeavesNothing) {
  const RuntimeCase &row = GetParam();
  if (const std::string refusal = wrap_real_runtime(row.name);
      !refusal.empty()) {
    GTEST_SKIP() << refusal;
  }
  const std::string hang =
      setting("EXEC_TID_CHECK_STAND_INS") + "/stand-in-hang";
  std::vector<std::string> arguments{
      "--runs",    "2", "--jobs",    "2",
      "--timeout", "2", "--context", "oci:" + row.name};
  arguments.insert(arguments.end(), row.flags.begin(), row.flags.end());
  arguments.push_back(hang);
  // runc hands the SIGTERM to the container's init, which as PID 1 of its
  // namespace ignores it; runsc itself ends at it.
  const std::map<std::string, std::string> endings{
      {"runc",
       "SIGTERM to its process group after the timeout, SIGKILL 5 s later"},
      {"runsc", "SIGTERM to its process group after the timeout, then killed "
                "by signal 15 (SIGTERM)"}};
  const Result result = run(runner_call(arguments));
  EXPECT_EQ(result.exit_status, 1) << result.describe();
  EXPECT_EQ(without_wrapper_state(without_varying_numbers(result.out)),
            "TAP version 13\n1..1\nnot ok 1 " + hang + " (oci:" + row.name +
                ") 2 runs: 2 hung\n  ---\n  first_hung:\n    pid: {pid}\n"
                "    ended: \"" +
                endings.at(row.name) +
                "\"\n    state_at_timeout: {state}\n"
                "    threads_at_timeout: {threads}\n"
                "    stdout: \"\"\n    stderr: \"\"\n  ...\n# 1 program in 1 "
                "context (1 point), 0 skipped, 2 runs: 0 ok, 0 fail, 0 "
                "error, 0 signal, 2 hung, 0 unexpected; {seconds} s\n")
      << result.describe();
  const Calls seen = calls();
  EXPECT_EQ(seen.ids.size(), 3u) << read_file(scratch / "calls");
  expect_nothing_left(seen.ids, row.state_directory);
}

// A flag that a runtime's command line refuses is the user's mistake,
// named with the runtime's own words, before any run; scoped to the
// runtime that takes it, the same flag runs.
struct RefusedFlagCase {
  std::string name;
  std::vector<std::string> runtimes; // each as an oci: context, wrapped
  std::vector<std::string> options;
  int status;
  std::string out; // {runsc} for the pair of the static build and runsc
  std::string err; // {crun} for where crun is, as it names itself
};

std::ostream &operator<<(std::ostream &stream, const RefusedFlagCase &item) {
  return stream << item.name;
}

class RuntimeFlags : public OciContext,
                     public testing::WithParamInterface<RefusedFlagCase> {};

TEST_P(RuntimeFlags, ReachOnlyTheRuntimesTheyAreFor) {
  const RefusedFlagCase &row = GetParam();
  std::string contexts;
  for (const std::string &name : row.runtimes) {
    if (const std::string refusal = wrap_real_runtime(name); !refusal.empty()) {
      GTEST_SKIP() << refusal;
    }
    contexts += (contexts.empty() ? "oci:" : ",oci:") + name;
  }
  const std::string static_build =
      setting("EXEC_TID_CHECK_BIN_DIR") + "/exec-tid-check-static";
  if (access(static_build.c_str(), X_OK) != 0) {
    GTEST_SKIP() << "this tree has no static build: " << static_build;
  }
  std::vector<std::string> arguments{"--runs", "2", "--context", contexts};
  arguments.insert(arguments.end(), row.options.begin(), row.options.end());
  arguments.push_back(static_build);
  const Result result = run(runner_call(arguments));
  if (result.exit_status == 4) {
    GTEST_SKIP() << result.out;
  }
  EXPECT_EQ(result.exit_status, row.status) << result.describe();
  EXPECT_EQ(without_varying_numbers(result.out),
            with_marker(row.out, "{path}", static_build))
      << result.describe();
  EXPECT_EQ(result.err, with_marker(row.err, "{crun}", found_on_path("crun")))
      << result.describe();
  expect_no_bundle_left();
}

const RefusedFlagCase refused_flag_cases[] = {
    {"UnscopedFlagThatRuncRefuses",
     {"runc", "runsc"},
     {"--runtime-flag=--network=none"},
     2,
     "",
     std::string("exec-tid-check-run: runc refuses the runtime flag "
                 "--network=none: Incorrect Usage. flag provided but not "
                 "defined: -network") +
         usage_after},
    {"FlagThatCrunRefuses",
     {"crun"},
     {"--runtime-flag", "--network=none"},
     2,
     "",
     std::string("exec-tid-check-run: crun refuses the runtime flag "
                 "--network=none: {crun}: unrecognized option "
                 "'--network=none'") +
         usage_after},
    {"FlagScopedToRunscRunsBoth",
     {"runc", "runsc"},
     {"--runtime-flag=runsc:--network=none"},
     0,
     "TAP version 13\n1..2\nok 1 {path} (oci:runc) 2 runs: 2 ok\n"
     "ok 2 {path} (oci:runsc) 2 runs: 2 ok\n# 1 program in 2 contexts (2 "
     "points), 0 skipped, 4 runs: 4 ok, 0 fail, 0 error, 0 signal, 0 "
     "hung, 0 unexpected; {seconds} s\n",
     ""},
};
INSTANTIATE_TEST_SUITE_P(Runner, RuntimeFlags,
                         testing::ValuesIn(refused_flag_cases), CaseName());

// The program's own failure in a container of a real runtime: error, as
// in every context. The runtime is reached through a wrapper that adds the
// fault's settings to the environment of each bundle's process.
class OwnFailureInContainer : public OciContext,
                              public testing::WithParamInterface<
                                  std::tuple<OwnFailureRow, RuntimeCase>> {
protected:
  // The reason when it cannot be run here.
  std::string wrap_with_settings(const std::string &name,
                                 const std::vector<std::string> &settings) {
    const std::string real = found_on_path(name);
    if (real.empty()) {
      return name + " is not installed";
    }
    if (geteuid() != 0) {
      return name + " runs containers as root only here";
    }
    std::string entries = R"("PATH=/usr/bin:/bin")";
    for (const std::string &entry : settings) {
      entries += R"(, ")" + entry + '"';
    }
    install_runtime(name, R"(#!/bin/sh
previous=
for word; do
  [ "$previous" = --bundle ] &&
    sed -i 's|"PATH=/usr/bin:/bin"|)" +
                              entries +
                              R"(|' "$word/config.json"
  previous=$word
done
exec )" + real + " \"$@\"\n");
    return {};
  }
};

TEST_P(OwnFailureInContainer, IsError) {
  const auto &[row, runtime] = GetParam();
  const std::string twin = fault_twin();
  if (twin.empty()) {
    GTEST_SKIP() << "no fault twin of the static build was built";
  }
  if (const std::string refusal =
          wrap_with_settings(runtime.name, fault_settings(row));
      !refusal.empty()) {
    GTEST_SKIP() << refusal;
  }
  std::vector<std::string> arguments{
      "--runs", "2", "--jobs", "2", "--context", "oci:" + runtime.name};
  arguments.insert(arguments.end(), runtime.flags.begin(), runtime.flags.end());
  arguments.push_back(twin);
  const Result result = run(runner_call(arguments));
  if (result.exit_status == 4 &&
      result.out.find(" # SKIP ") != std::string::npos) {
    GTEST_SKIP() << result.out;
  }
  EXPECT_EQ(result.exit_status, 1) << result.describe();
  EXPECT_EQ(without_varying_numbers(result.out),
            with_marker("TAP version 13\n1..1\n" +
                            error_pair(1, "oci:" + runtime.name, row) +
                            "# 1 program in 1 context (1 point), 0 skipped, 2 "
                            "runs: 0 ok, 0 fail, 2 error, 0 signal, 0 hung, "
                            "0 unexpected; {seconds} s\n",
                        "{path}", twin))
      << result.describe();
  expect_no_bundle_left();
}

const RuntimeCase own_failure_runtimes[] = {
    {"runc", {}, "/run/runc"},
    {"crun", {}, "/run/crun"},
    {"runsc", {"--runtime-flag=--network=none"}, "/var/run/runsc"},
};
INSTANTIATE_TEST_SUITE_P(
    Runner, OwnFailureInContainer,
    testing::Combine(testing::ValuesIn(own_failure_rows),
                     testing::ValuesIn(own_failure_runtimes)),
    [](const testing::TestParamInfo<std::tuple<OwnFailureRow, RuntimeCase>>
           &instance) {
      return std::string(std::get<0>(instance.param).name) + "_" +
             std::get<1>(instance.param).name;
    });

// runsc's sandbox, no longer root, cannot make its chroot in a TMPDIR
// inside a directory that others may not enter: the probe fails after the
// runtime made the container's cgroups, which its delete does not find. The
// pair skips, and nothing of the probe's container is left.
TEST_F(OciContext, RunscWhoseSandboxCannotStartIsSkippedAndLeavesNothing) {
  if (const std::string refusal = wrap_real_runtime("runsc");
      !refusal.empty()) {
    GTEST_SKIP() << refusal;
  }
  fs::permissions(scratch, fs::perms::owner_all);
  const Result result =
      run(runner_call({"--runs", "5", "--context", "oci:runsc",
                       "--runtime-flag=--network=none", program_path()}));
  EXPECT_EQ(result.exit_status, 4) << result.describe();
  const std::string skip = "TAP version 13\n1..1\nok 1 " + program_path() +
                           " (oci:runsc) # SKIP oci:runsc cannot start a "
                           "container here: ";
  EXPECT_EQ(result.out.substr(0, skip.size()), skip) << result.describe();
  // The probe fails without the user's flags too: the machine's cause,
  // not the flags'.
  const Calls seen = calls();
  ASSERT_EQ(seen.ids.size(), 2u) << read_file(scratch / "calls");
  EXPECT_EQ(seen.shapes,
            (std::vector<std::string>{
                "--version", "--network=none --version",
                "--network=none run --bundle DIR ID",
                "--network=none delete --force ID of run 0",
                "run --bundle DIR ID", "delete --force ID of run 1"}));
  expect_nothing_left(seen.ids, "/var/run/runsc");
}

} // namespace
} // namespace exec_tid_check_test
