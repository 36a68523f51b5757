// The docker: context in with-dockerd's daemon: every scenario with runc
// and with gVisor, and nothing of the runner's left in the daemon (no
// container, no image, no cgroup below the daemon's) after a timeout, an
// interrupt or a SIGKILL; an unknown runtime, a daemon that never answers
// and one that refuses to start a container.
#include "case_name.h"
#include "elf_file.h"
#include "program.h"
#include "runner_run.h"
#include "scratch_directory.h"
#include "tool_paths.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace exec_tid_check_test {
namespace {

namespace fs = std::filesystem;

constexpr char counts_zero[] =
    "0 ok, 0 fail, 0 error, 0 signal, 0 hung, 0 unexpected";

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(line);
  }
  return lines;
}

// A test of the runner's docker: context in with-dockerd's daemon, the
// runner finding the daemon's client as docker on PATH.
class DockerContext : public ScratchDirectory {
protected:
  void SetUp() override {
    if (const char *skip = getenv("EXEC_TID_CHECK_DOCKER_SKIP");
        skip != nullptr && *skip != '\0') {
      GTEST_SKIP() << skip;
    }
    if (getenv("DOCKER_HOST") == nullptr) {
      GTEST_SKIP() << "no Docker daemon here: not started by with-dockerd";
    }
    // The runs are of the static build, which the sanitizers' build lacks.
    if (access(static_build().c_str(), X_OK) != 0) {
      GTEST_SKIP() << "no static build here: " << static_build();
    }
    ScratchDirectory::SetUp();
    fs::create_directory(scratch / "bin");
    fs::create_symlink(client(), scratch / "bin" / "docker");
  }

  void TearDown() override {
    const std::vector<std::string> left = owned_containers();
    if (!left.empty()) {
      std::vector<std::string> argv{client(), "rm", "--force"};
      argv.insert(argv.end(), left.begin(), left.end());
      (void)run_command(argv);
    }
    for (const std::string &tag : image_tags()) {
      (void)run_command({client(), "rmi", "exec-tid-check-run:" + tag});
    }
    ScratchDirectory::TearDown();
  }

  static std::string client() {
    return setting("EXEC_TID_CHECK_DOCKER_CLIENT");
  }

  // PATH with the scratch directory's bin first.
  std::string path_setting() const {
    const char *path = getenv("PATH");
    return "PATH=" + (scratch / "bin").string() + ":" +
           (path != nullptr ? path : "/usr/bin:/bin");
  }

  Result runner_in_docker(const std::vector<std::string> &arguments,
                          std::vector<std::string> settings = {}) const {
    settings.push_back(path_setting());
    return run_runner(arguments, settings);
  }

  Invocation
  runner_invocation(const std::vector<std::string> &arguments) const {
    Invocation request;
    request.path = runner();
    request.argv = std::vector<std::string>{runner()};
    request.argv->insert(request.argv->end(), arguments.begin(),
                         arguments.end());
    request.env = environment_with({path_setting()});
    return request;
  }

  static std::vector<std::string> listed(const std::vector<std::string> &argv) {
    const Result result = run_command(argv);
    EXPECT_EQ(result.exit_status, 0) << result.describe();
    return lines_of(result.out);
  }

  // The names of the containers that carry the runner's label, running
  // or not.
  static std::vector<std::string> owned_containers() {
    return listed({client(), "ps", "--all", "--filter",
                   "label=exec-tid-check-run.owner", "--format", "{{.Names}}"});
  }
  static std::vector<std::string> running_containers() {
    return listed({client(), "ps", "--filter", "label=exec-tid-check-run.owner",
                   "--format", "{{.Names}}"});
  }
  static std::vector<std::string> all_containers() {
    return listed({client(), "ps", "--all", "--quiet"});
  }
  // The tags of the runner's images.
  static std::vector<std::string> image_tags() {
    return listed(
        {client(), "images", "exec-tid-check-run", "--format", "{{.Tag}}"});
  }

  // The cgroups below the daemon's cgroup parent, named after its scratch
  // directory, in every hierarchy: a container's, where one is left.
  static std::vector<std::string> container_cgroups() {
    const std::string host = getenv("DOCKER_HOST");
    const std::string parent =
        fs::path(host.substr(host.find('/'))).parent_path().filename().string();
    std::vector<std::string> found;
    std::error_code error;
    for (fs::recursive_directory_iterator entry("/sys/fs/cgroup", error);
         !error && entry != fs::recursive_directory_iterator();
         entry.increment(error)) {
      std::error_code kind;
      if (entry.depth() > 4 || !entry->is_directory(kind) ||
          entry->is_symlink(kind)) {
        entry.disable_recursion_pending();
        continue;
      }
      if (entry->path().parent_path().filename() == parent) {
        found.push_back(entry->path().string());
      }
    }
    return found;
  }

  // Until count containers of the runner's run, within a bound.
  static void await_running(std::size_t count) {
    for (int tries = 0; tries < 600 && running_containers().size() < count;
         ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  static void expect_nothing_left() {
    EXPECT_EQ(all_containers(), std::vector<std::string>{});
    EXPECT_EQ(image_tags(), std::vector<std::string>{});
    EXPECT_EQ(container_cgroups(), std::vector<std::string>{});
  }
};

// The container's name and a kill's wording vary: its PID and number.
std::string without_container_numbers(std::string text) {
  const std::string prefix = "exec-tid-check-";
  const auto digits_from = [&text](size_t at) {
    return std::min(text.find_first_not_of("0123456789", at), text.size());
  };
  for (size_t at = text.find(prefix); at != std::string::npos;
       at = text.find(prefix, at + 1)) {
    const size_t pid_end = digits_from(at + prefix.size());
    if (pid_end == at + prefix.size() || pid_end == text.size() ||
        text[pid_end] != '-') {
      continue;
    }
    const size_t run_end = digits_from(pid_end + 1);
    if (run_end == pid_end + 1) {
      continue;
    }
    text.replace(at, run_end - at, "exec-tid-check-{pid}-{run}");
  }
  return text;
}

// The text with each runner's mark ("owner=HEX-N-N-N") and image tag
// ("exec-tid-check-run:HASH-HEX-N-N-N", HASH 16 hexadecimal digits) as
// "{mark}". Without std::regex, which GCC's sanitizer build warns of.
std::string without_marks(std::string text) {
  // Where a run of characters of the set, at least one, that starts at
  // at ends; npos where there is none there.
  const auto run_of = [&text](size_t at, std::string_view set) {
    const size_t end = std::min(text.find_first_not_of(set, at), text.size());
    return end == at ? std::string::npos : end;
  };
  const std::string_view hex = "0123456789abcdef";
  const std::string_view digits = "0123456789";
  // The end of "FIRST-N-N-N" from at, FIRST of the set first; npos where
  // the text there is not so.
  const auto mark_end = [&](size_t at, std::string_view first) {
    size_t end = run_of(at, first);
    for (int part = 0; part < 3 && end != std::string::npos; ++part) {
      end = end < text.size() && text[end] == '-' ? run_of(end + 1, digits)
                                                  : std::string::npos;
    }
    return end;
  };
  const auto replace_after = [&](std::string_view prefix, auto end_of) {
    for (size_t at = text.find(prefix); at != std::string::npos;
         at = text.find(prefix, at + 1)) {
      const size_t end = end_of(at + prefix.size());
      if (end != std::string::npos) {
        text.replace(at, end - at, "{mark}");
      }
    }
  };
  replace_after("owner=", [&](size_t at) { return mark_end(at, hex); });
  replace_after("exec-tid-check-run:", [&](size_t at) {
    const size_t hash_end = run_of(at, hex);
    if (hash_end != at + 16 || hash_end >= text.size() ||
        text[hash_end] != '-') {
      return std::string::npos;
    }
    return mark_end(hash_end + 1, hex);
  });
  return text;
}

struct ScenarioCase {
  std::string name;
  std::string leader_exited_line; // the point's line and its block
  std::string totals;             // after "10 runs: "
  int status;
};

std::ostream &operator<<(std::ostream &stream, const ScenarioCase &item) {
  return stream << item.name;
}

class DockerContextScenarios
    : public DockerContext,
      public testing::WithParamInterface<ScenarioCase> {};

TEST_P(DockerContextScenarios, EveryScenarioAndNothingLeft) {
  const ScenarioCase &row = GetParam();
  const std::string path = static_build();
  const std::string context = "docker:" + row.name;
  const Result result =
      runner_in_docker({"--runs", "2", "--jobs", "8", "--timeout", "5",
                        "--context", context, "--scenario", "all", path});
  EXPECT_EQ(result.exit_status, row.status) << result.describe();
  const std::string point = path + " (" + context + ", scenario ";
  EXPECT_EQ(without_container_numbers(
                without_wrapper_state(without_varying_numbers(result.out))),
            "TAP version 13\n1..5\nok 1 " + point +
                "main-waits) 2 runs: 2 ok\n" +
                with_marker(row.leader_exited_line, "{point}", point) +
                "ok 3 " + point + "many-threads) 2 runs: 2 ok\nok 4 " + point +
                "racing-execs) 2 runs: 2 ok\nok 5 " + point +
                "creating-threads) 2 runs: 2 ok\n# 1 program in 1 context "
                "and 5 scenarios (5 points), 0 skipped, 10 runs: " +
                row.totals + "; {seconds} s\n")
      << result.describe();
  EXPECT_EQ(result.err, "") << result.describe();
  expect_nothing_left();
}

const ScenarioCase scenario_cases[] = {
    {"runc", "ok 2 {point}leader-exited) 2 runs: 2 ok\n",
     "10 ok, 0 fail, 0 error, 0 signal, 0 hung, 0 unexpected", 0},
    // gVisor's exec from a thread never ends once the leader has exited:
    // hung, its container killed and removed by the runner.
    {"runsc",
     "not ok 2 {point}leader-exited) 2 runs: 2 hung\n  ---\n  first_hung:\n"
     "    pid: {pid}\n    ended: \"SIGTERM to its process group after the "
     "timeout, SIGKILL 5 s later\"\n    state_at_timeout: {state}\n    "
     "threads_at_timeout: {threads}\n    stdout: \"Creating thread 0\\nLeader "
     "1 is a zombie\\n\"\n    stderr: \"\"\n    container: "
     "\"exec-tid-check-{pid}-{run} killed and removed by the runner (docker "
     "kill, then docker rm --force)\"\n  ...\n",
     "8 ok, 0 fail, 0 error, 0 signal, 2 hung, 0 unexpected", 1},
};
INSTANTIATE_TEST_SUITE_P(Docker, DockerContextScenarios,
                         testing::ValuesIn(scenario_cases), CaseName());

// An interrupt in the middle of eight runs whose exec hangs: each
// container is killed and removed, and the runner says which.
class DockerContextInterrupt : public DockerContext,
                               public testing::WithParamInterface<int> {};

TEST_P(DockerContextInterrupt, KillsAndRemovesEveryContainer) {
  const int number = GetParam();
  const std::string path = static_build();
  Invocation request = runner_invocation(
      {"--runs", "16", "--jobs", "8", "--timeout", "120", "--context",
       "docker:runsc", "--scenario", "leader-exited", path});
  request.while_running = [number](pid_t pid) {
    await_running(8);
    kill(pid, number);
  };
  const Result result = run(request);
  EXPECT_EQ(result.exit_status, 128 + number) << result.describe();
  EXPECT_EQ(without_varying_numbers(result.out),
            "TAP version 13\n1..1\nnot ok 1 " + path +
                " (docker:runsc, scenario leader-exited) 0 runs: none # "
                "interrupted\n# interrupted: 1 program in 1 context and 1 "
                "scenario (1 point), 0 skipped, 0 runs: " +
                counts_zero + "; {seconds} s\nBail out! interrupted by " +
                (number == SIGINT ? "SIGINT" : "SIGTERM") + "\n")
      << result.describe();
  // The probe's container was the first: the runs' are 2 to 9.
  const std::string prefix = "exec-tid-check-" + std::to_string(result.pid);
  const std::string line = result.err.substr(0, result.err.find(" killed"));
  std::vector<std::string> names;
  std::istringstream words(line.substr(line.find(' ') + 1));
  for (std::string word; std::getline(words, word, ',');) {
    names.push_back(word.substr(word.find_first_not_of(' ')));
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected;
  for (int run = 2; run <= 9; ++run) {
    expected.push_back(prefix + "-" + std::to_string(run));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected) << result.describe();
  EXPECT_TRUE(result.err.ends_with(" killed and removed by the runner (docker "
                                   "kill, then docker rm --force)\n"))
      << result.describe();
  expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(Docker, DockerContextInterrupt,
                         testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int> &signal_case) {
                           return signal_case.param == SIGINT ? "SIGINT"
                                                              : "SIGTERM";
                         });

// What the context does once, each a row: a runner killed with SIGKILL
// and the next one; the image kept and found again; the user's mistakes;
// daemons that cannot serve.
struct OnceCase {
  std::string name;
};

std::ostream &operator<<(std::ostream &stream, const OnceCase &item) {
  return stream << item.name;
}

class DockerContextOnce : public DockerContext,
                          public testing::WithParamInterface<OnceCase> {};

TEST_P(DockerContextOnce, RunnerKilledThenTheNextRemovesWhatItLeft) {
  const std::string path = static_build();
  Invocation first = runner_invocation(
      {"--runs", "8", "--jobs", "8", "--timeout", "120", "--context",
       "docker:runsc", "--scenario", "leader-exited", path});
  std::size_t left_running = 0;
  std::vector<std::string> left_tags;
  first.while_running = [&left_running, &left_tags](pid_t pid) {
    await_running(8);
    kill(pid, SIGKILL);
    left_running = running_containers().size();
    left_tags = image_tags();
  };
  const Result killed = run(first);
  EXPECT_EQ(killed.signal, SIGKILL) << killed.describe();
  // What the first left, for the second to find.
  EXPECT_EQ(left_running, 8u);
  EXPECT_EQ(left_tags.size(), 1u);
  const Result second =
      runner_in_docker({"--runs", "1", "--context", "docker:runc", path});
  EXPECT_EQ(second.exit_status, 0) << second.describe();
  EXPECT_EQ(without_varying_numbers(second.out),
            all_ok_report(path + " (docker:runc)", 1))
      << second.describe();
  expect_nothing_left();
}

TEST_P(DockerContextOnce, KeptImageIsFoundAgainNotImported) {
  const std::string path = static_build();
  const std::vector<std::string> call{
      "--runs", "1", "--context", "docker:runc", "--keep-image", path};
  const Result first = runner_in_docker(call);
  EXPECT_EQ(first.exit_status, 0) << first.describe();
  const std::vector<std::string> kept = image_tags();
  ASSERT_EQ(kept.size(), 1u);
  // The content's hash alone: 16 hexadecimal digits.
  EXPECT_EQ(kept[0].size(), 16u) << kept[0];
  EXPECT_EQ(kept[0].find_first_not_of("0123456789abcdef"), std::string::npos)
      << kept[0];
  const std::vector<std::string> image_id{client(), "images", "--quiet",
                                          "exec-tid-check-run"};
  const std::vector<std::string> made = listed(image_id);
  const Result again = runner_in_docker(call);
  EXPECT_EQ(again.exit_status, 0) << again.describe();
  EXPECT_EQ(listed(image_id), made);
  EXPECT_EQ(image_tags(), kept);
  // Without --keep-image the kept image stays: it is not this runner's.
  const Result without =
      runner_in_docker({"--runs", "1", "--context", "docker:runc", path});
  EXPECT_EQ(without.exit_status, 0) << without.describe();
  EXPECT_EQ(image_tags(), kept);
  EXPECT_EQ(all_containers(), std::vector<std::string>{});
}

TEST_P(DockerContextOnce, UnknownRuntimeIsAUsageErrorNamingTheDaemons) {
  const Result result = runner_in_docker(
      {"--runs", "1", "--context", "docker:nope", static_build()});
  EXPECT_EQ(result.exit_status, 2) << result.describe();
  EXPECT_EQ(result.out, "") << result.describe();
  EXPECT_EQ(result.err,
            "exec-tid-check-run: unknown runtime nope of the Docker daemon "
            "(it has: io.containerd.runc.v2, io.containerd.runtime.v1.linux, "
            "runc, runsc) in docker:nope\nusage: exec-tid-check-run "
            "[OPTION...] [PROGRAM...]\n       exec-tid-check-run --list | "
            "--help | --version\n")
      << result.describe();
  expect_nothing_left();
}

// A socket that takes connections and never answers: the client waits.
TEST_P(DockerContextOnce, DaemonThatNeverAnswersIsASkip) {
  const std::string socket_path = (scratch / "mute.sock").string();
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0) << strerror(errno);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr *>(&address),
                 sizeof(address)),
            0)
      << strerror(errno);
  ASSERT_EQ(listen(listener, 16), 0) << strerror(errno);
  const std::string path = static_build();
  const Result result =
      runner_in_docker({"--runs", "1", "--context", "docker:runc", path},
                       {"DOCKER_HOST=unix://" + socket_path});
  close(listener);
  EXPECT_EQ(result.exit_status, 4) << result.describe();
  EXPECT_EQ(without_varying_numbers(result.out),
            "TAP version 13\n1..1\nok 1 " + path +
                " (docker:runc) # SKIP docker:runc gets no answer from the "
                "Docker daemon within 20 s (docker info, at unix://" +
                socket_path +
                ")\n# 1 program in 1 context (1 point), 1 "
                "skipped, 0 runs: " +
                counts_zero + "; {seconds} s\n")
      << result.describe();
}

// The daemon refuses every container that the client asks it for: a
// client that asks for a CPU the machine lacks.
TEST_P(DockerContextOnce, DaemonThatRefusesAContainerIsASkipQuotingIt) {
  fs::remove(scratch / "bin" / "docker");
  write_file("bin/docker",
             "#!/bin/sh\nif [ \"$1\" = run ]; then\n  shift\n  exec " +
                 client() + " run --cpuset-cpus=4095 \"$@\"\nfi\nexec " +
                 client() + " \"$@\"\n",
             0755);
  const std::string path = static_build();
  const Result result =
      runner_in_docker({"--runs", "1", "--context", "docker:runc", path});
  EXPECT_EQ(result.exit_status, 4) << result.describe();
  const std::string start =
      "TAP version 13\n1..1\nok 1 " + path +
      " (docker:runc) # SKIP docker:runc cannot start a container here: "
      "docker: Error response from daemon: Requested CPUs are not available "
      "- requested 4095, available: ";
  EXPECT_EQ(result.out.substr(0, start.size()), start) << result.describe();
  EXPECT_NE(result.out.find(".\n# 1 program in 1 context (1 point), 1 "
                            "skipped, 0 runs: " +
                            std::string(counts_zero)),
            std::string::npos)
      << result.describe();
  expect_nothing_left();
}

// What the host's loader says a dynamic program loads: itself, each
// library it lists ("NAME => PATH (ADDRESS)"), and glibc's unwinder beside
// libc, which pthread_exit loads at run time.
std::vector<std::string> loaded_by_loader(const std::string &program) {
  const ElfFacts facts = elf_facts(program);
  if (!facts.dynamic) {
    return {};
  }
  const Result listing = run_command({facts.interpreter, "--list", program});
  EXPECT_EQ(listing.exit_status, 0) << listing.describe();
  std::vector<std::string> paths{facts.interpreter};
  for (const std::string &line : lines_of(listing.out)) {
    const size_t arrow = line.find(" => /");
    if (arrow != std::string::npos) {
      paths.push_back(line.substr(arrow + 4, line.find(" (") - arrow - 4));
      if (fs::path(paths.back()).filename() == "libc.so.6") {
        const fs::path unwinder =
            fs::path(paths.back()).parent_path() / "libgcc_s.so.1";
        if (fs::exists(unwinder)) {
          paths.push_back(unwinder.string());
        }
      }
    }
  }
  return paths;
}

// A dynamic build runs from what the image holds: no run binds anything of
// the host's (the probe binds the runner's own file alone), and the image's
// root is the build, its launcher, the files the host's loader says they
// load, byte for byte, and the few directories a container needs.
TEST_P(DockerContextOnce, DynamicBuildRunsFromWhatTheImageHoldsAlone) {
  const std::string path = program_path();
  if (!elf_facts(path).dynamic) {
    GTEST_SKIP() << path << " is linked statically";
  }
  fs::remove(scratch / "bin" / "docker");
  const std::string calls = (scratch / "calls").string();
  write_file("bin/docker",
             "#!/bin/sh\nprintf '%s\\n' \"$*\" >>" + calls + "\nexec " +
                 client() + " \"$@\"\n",
             0755);
  const Result result = runner_in_docker(
      {"--runs", "2", "--jobs", "4", "--context", "docker:runc", "--keep-image",
       "--scenario", "all", path});
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  const std::string point = path + " (docker:runc, scenario ";
  EXPECT_EQ(without_varying_numbers(result.out),
            "TAP version 13\n1..5\nok 1 " + point +
                "main-waits) 2 runs: 2 ok\nok 2 " + point +
                "leader-exited) 2 runs: 2 ok\nok 3 " + point +
                "many-threads) 2 runs: 2 ok\nok 4 " + point +
                "racing-execs) 2 runs: 2 ok\nok 5 " + point +
                "creating-threads) 2 runs: 2 ok\n# 1 program in 1 context "
                "and 5 scenarios (5 points), 0 skipped, 10 runs: 10 ok, 0 "
                "fail, 0 error, 0 signal, 0 hung, 0 unexpected; {seconds} "
                "s\n")
      << result.describe();
  EXPECT_EQ(result.err, "") << result.describe();
  // Each container the runner asked for, its mark and image as words.
  std::set<std::string> runs;
  for (const std::string &line : lines_of(read_file(calls))) {
    if (line.starts_with("run ")) {
      runs.insert(without_container_numbers(without_marks(line)));
    }
  }
  const std::string start =
      "run --rm --network=none --pull=never --name exec-tid-check-{pid}-{run} "
      "--label exec-tid-check-run.{mark} --runtime=runc ";
  std::set<std::string> expected{
      start + "--mount type=bind,source=" + fs::canonical(runner()).string() +
      ",target=/probe/exec-tid-check-run,readonly {mark} "
      "/probe/exec-tid-check-run --version"};
  // main-waits is the build's own arrangement: the build alone.
  expected.insert(start + "{mark} /program/0/exec-tid-check");
  for (const char *scenario :
       {"leader-exited", "many-threads", "racing-execs", "creating-threads"}) {
    expected.insert(start + "{mark} /program/0/exec-tid-check-scenario " +
                    scenario + " /program/0/exec-tid-check");
  }
  EXPECT_EQ(runs, expected);
  // The kept image's one layer, listed and its files compared with the
  // host's.
  const std::vector<std::string> kept = image_tags();
  ASSERT_EQ(kept.size(), 1u);
  const std::string layer = (scratch / "layer.tar").string();
  const Result saved =
      run_command({"/bin/sh", "-c",
                   client() + " save exec-tid-check-run:" + kept[0] +
                       " | tar -xO --wildcards '*/layer.tar' >" + layer});
  ASSERT_EQ(saved.exit_status, 0) << saved.describe();
  std::vector<std::string> loaded = loaded_by_loader(path);
  for (const std::string &file : loaded_by_loader(fs::path(path).parent_path() /
                                                  "exec-tid-check-scenario")) {
    loaded.push_back(file);
  }
  // The runner too, which the probe runs: nothing where it is static.
  for (const std::string &file :
       loaded_by_loader(fs::canonical(runner()).string())) {
    loaded.push_back(file);
  }
  ASSERT_FALSE(loaded.empty());
  std::set<std::string> names{"dev/",
                              "etc/",
                              "proc/",
                              "sys/",
                              "tmp/",
                              "program/",
                              "program/0/",
                              "program/0/exec-tid-check",
                              "program/0/exec-tid-check-scenario"};
  for (const std::string &file : loaded) {
    const std::string name = file.substr(1);
    for (size_t slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', slash + 1)) {
      names.insert(name.substr(0, slash + 1));
    }
    names.insert(name);
    const Result bytes = run_command({"tar", "-xOf", layer, name});
    EXPECT_EQ(bytes.exit_status, 0) << bytes.describe();
    EXPECT_TRUE(bytes.out == read_file(file)) << file;
  }
  const Result listed_names = run_command({"tar", "-tf", layer});
  ASSERT_EQ(listed_names.exit_status, 0) << listed_names.describe();
  const std::vector<std::string> lines = lines_of(listed_names.out);
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), names);
  EXPECT_EQ(lines.size(), names.size());
  EXPECT_EQ(all_containers(), std::vector<std::string>{});
}

const OnceCase once_cases[] = {{"Once"}};
INSTANTIATE_TEST_SUITE_P(Docker, DockerContextOnce,
                         testing::ValuesIn(once_cases), CaseName());

} // namespace
} // namespace exec_tid_check_test
