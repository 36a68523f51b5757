// The cost of one self-check next to the kernel's own floors, measured as
// whole processes: wall time, CPU time and peak RSS per check, each subject
// interleaved with the others in every round, medians over the rounds.
//
//   exec-tid-check-bench [--rounds N] [--batch K] [--throughput M]
//                        [--runner RUNNER]
//                        [--oci | --sandboxes | --observer ADAPTER]
//                        [--emulated NAME=PROGRAM]... NAME=PROGRAM...
//
// --observer ADAPTER measures only the events context with ADAPTER as an
// observer (--observer) against the events context alone, per check.
// --oci measures only the runner's oci:runc and oci:runsc contexts against
// shell loops of the runtimes' own run. --sandboxes measures only the
// runner's cost per check of the static build through docker run (with runc
// and with runsc, under tests/scripts/with-dockerd), runsc do and the oci:
// contexts.
//
// floor-a, floor-b and static name the reference points of the ratios.
// --emulated subjects need the kernel to hand them to an emulator (run the
// benchmark under tests/scripts/run-emulated); where it cannot,
// EXEC_TID_CHECK_SKIP says why and they are left out.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Sample {
  double wall_ms;
  double cpu_ms;
  long peak_rss_kib;
};

struct Subject {
  std::string name;
  std::string path;
  std::vector<Sample> samples;
  int failures = 0;
};

// The status of a child whose program this kernel cannot execute (an x32
// build where x32 is off, for instance).
constexpr int cannot_run_here = 126;

int null_device() {
  static const int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  return fd;
}

double milliseconds(const timeval &time) {
  return static_cast<double>(time.tv_sec) * 1e3 +
         static_cast<double>(time.tv_usec) / 1e3;
}

// One whole process: fork, the program's own execs, and the reaping.
std::optional<Sample> run_once(const std::string &path) {
  char *argv[] = {const_cast<char *>(path.c_str()), nullptr};
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) {
    return std::nullopt;
  }
  if (pid == 0) {
    dup2(null_device(), 0);
    dup2(null_device(), 1);
    dup2(null_device(), 2);
    execv(argv[0], argv);
    _exit(errno == ENOEXEC ? cannot_run_here : 127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) {
    return std::nullopt;
  }
  const auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return Sample{std::chrono::duration<double, std::milli>(end - start).count(),
                milliseconds(usage.ru_utime) + milliseconds(usage.ru_stime),
                usage.ru_maxrss};
}

double median(std::vector<double> values) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 != 0 ? values[middle]
                                : (values[middle - 1] + values[middle]) / 2;
}

template <typename Field>
double median_of(const Subject &subject, Field field) {
  std::vector<double> values;
  for (const Sample &sample : subject.samples) {
    values.push_back(static_cast<double>(sample.*field));
  }
  return median(values);
}

// Checks per second with `parallel` checks running at once.
double throughput(const std::string &path, unsigned parallel, int checks_each) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (unsigned index = 0; index < parallel; ++index) {
    workers.emplace_back([&] {
      for (int check = 0; check < checks_each; ++check) {
        run_once(path);
      }
    });
  }
  for (auto &worker : workers) {
    worker.join();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  return parallel * static_cast<double>(checks_each) / seconds;
}

const Subject *find(const std::vector<Subject> &subjects, const char *name) {
  for (const Subject &subject : subjects) {
    if (subject.name == name) {
      return &subject;
    }
  }
  return nullptr;
}

void print_ratio(double value, const Subject *reference) {
  if (reference == nullptr || reference->samples.empty()) {
    printf(" | -");
    return;
  }
  printf(" | %.2fx", value / median_of(*reference, &Sample::wall_ms));
}

void print_target(const char *what, bool met, double figure, const char *unit) {
  printf("- %s: %s (%.2f%s)\n", what, met ? "met" : "MISSED", figure, unit);
}

void print_targets(const std::vector<Subject> &subjects) {
  const Subject *floor_b = find(subjects, "floor-b");
  const Subject *dynamic = find(subjects, "dynamic");
  const Subject *static_build = find(subjects, "static");
  if (floor_b == nullptr || dynamic == nullptr || static_build == nullptr) {
    return;
  }
  const double floor_wall = median_of(*floor_b, &Sample::wall_ms);
  const double dynamic_wall = median_of(*dynamic, &Sample::wall_ms);
  const double static_wall = median_of(*static_build, &Sample::wall_ms);
  printf("\nTargets:\n");
  print_target("dynamic within 1.60x floor B", dynamic_wall <= 1.6 * floor_wall,
               dynamic_wall / floor_wall, "x");
  print_target("static within 1.45x floor B", static_wall <= 1.45 * floor_wall,
               static_wall / floor_wall, "x");
  print_target("static cheaper than dynamic", static_wall < dynamic_wall,
               static_wall / dynamic_wall, "x of dynamic");
  const double rss_mib = median_of(*dynamic, &Sample::peak_rss_kib) / 1024;
  print_target("dynamic peak RSS under 2 MiB", rss_mib < 2.0, rss_mib, " MiB");
}

// Wall seconds of one whole command, its outputs to /dev/null.
double command_seconds(const std::vector<std::string> &command) {
  std::vector<char *> argv;
  for (const std::string &word : command) {
    argv.push_back(const_cast<char *>(word.c_str()));
  }
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(null_device(), 0);
    dup2(null_device(), 1);
    dup2(null_device(), 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

double loop_seconds(const std::string &path, int runs) {
  const auto start = std::chrono::steady_clock::now();
  for (int run = 0; run < runs; ++run) {
    if (!run_once(path)) {
      return -1;
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

// exec-tid-check-run --runs N --jobs 1 against a bare loop of the same N
// spawn-and-wait runs, in pairs whose order alternates.
void print_runner_cost(const std::string &runner, const std::string &program) {
  constexpr int runs = 300;
  constexpr int pairs = 7;
  std::vector<double> loop_times;
  std::vector<double> runner_times;
  std::vector<double> ratios;
  const std::vector<std::string> command{
      runner, "--runs", std::to_string(runs), "--jobs", "1", program};
  for (int pair = 0; pair < pairs; ++pair) {
    double loop = 0;
    double judged = 0;
    if (pair % 2 == 0) {
      loop = loop_seconds(program, runs);
      judged = command_seconds(command);
    } else {
      judged = command_seconds(command);
      loop = loop_seconds(program, runs);
    }
    if (loop <= 0 || judged <= 0) {
      printf("\nRunner: a run failed, no figure\n");
      return;
    }
    loop_times.push_back(loop);
    runner_times.push_back(judged);
    ratios.push_back(judged / loop);
  }
  const double ratio = median(ratios);
  printf("\nRunner, %d runs of the dynamic program at --jobs 1 (median of %d "
         "alternating pairs):\n\n| bare spawn-and-wait loop s | "
         "exec-tid-check-run s | runner / loop |\n|---|---|---|\n"
         "| %.3f | %.3f | %.3fx |\n",
         runs, pairs, median(loop_times), median(runner_times), ratio);
  print_target("runner within 1.05x a bare loop", ratio <= 1.05, ratio, "x");
}

// One runner command of a context, start to end, in seconds; 0 or less
// where a run was not ok.
double context_seconds(const std::string &runner, const std::string &program,
                       const std::string &context, int runs, unsigned jobs) {
  return command_seconds({runner, "--runs", std::to_string(runs), "--jobs",
                          std::to_string(jobs), "--context", context, program});
}

// The runner's cost per check in each context, as a ratio to plain: one
// runner command per context and round, each round in a rotated order,
// medians over the rounds; once one at a time and once on every core.
void print_context_costs(const std::string &runner, const std::string &program,
                         unsigned cores) {
  constexpr int runs = 200;
  constexpr int rounds = 7;
  struct context_target {
    const char *name;
    double target;      // within this many times plain, at one at a time
    bool on_every_core; // and on every core too
  };
  const std::vector<context_target> contexts{{"plain", 1.0, false},
                                             {"ptrace", 2.0, false},
                                             {"seccomp-notify", 1.3, false},
                                             {"pid-namespace", 1.5, false},
                                             {"events", 1.3, true}};
  std::map<std::string, std::map<unsigned, std::vector<double>>> seconds;
  for (int round = 0; round < rounds; ++round) {
    for (const unsigned jobs : {1u, cores}) {
      for (size_t step = 0; step < contexts.size(); ++step) {
        const char *name =
            contexts[(step + static_cast<size_t>(round)) % contexts.size()]
                .name;
        const double taken = context_seconds(runner, program, name, runs, jobs);
        if (taken <= 0) {
          printf("\nContexts: a run in %s was not ok, no figure\n", name);
          return;
        }
        seconds[name][jobs].push_back(taken);
      }
    }
  }
  const auto per_check = [&](const char *name, unsigned jobs) {
    return median(seconds[name][jobs]) * 1000 / runs;
  };
  printf("\nContexts, the dynamic program, %d runs a command (median of %d "
         "rotated rounds):\n\n| context | ms a check, 1 at once | vs plain | "
         "ms a check, %u at once | vs plain |\n|---|---|---|---|---|\n",
         runs, rounds, cores);
  for (const context_target &context : contexts) {
    printf("| %s | %.3f | %.2fx | %.3f | %.2fx |\n", context.name,
           per_check(context.name, 1),
           per_check(context.name, 1) / per_check("plain", 1),
           per_check(context.name, cores),
           per_check(context.name, cores) / per_check("plain", cores));
  }
  for (const context_target &context : contexts) {
    if (context.target > 1.0) {
      const double ratio = per_check(context.name, 1) / per_check("plain", 1);
      const std::string what = std::string(context.name) + " within " +
                               std::to_string(context.target).substr(0, 3) +
                               "x plain, 1 at once";
      print_target(what.c_str(), ratio <= context.target, ratio, "x");
    }
    if (context.on_every_core) {
      const double ratio =
          per_check(context.name, cores) / per_check("plain", cores);
      const std::string what = std::string(context.name) + " within " +
                               std::to_string(context.target).substr(0, 3) +
                               "x plain, " + std::to_string(cores) + " at once";
      print_target(what.c_str(), ratio <= context.target, ratio, "x");
    }
  }
  // The events context's runs lose nothing at scale: every run ok, none
  // started again for a loss (the runner would bail out once none could).
  constexpr int many_runs = 2000;
  const double taken =
      context_seconds(runner, program, "events", many_runs, cores);
  printf("\nThe events context, %d runs on %u cores: %s\n", many_runs, cores,
         taken > 0 ? "all ok, none lost" : "not all ok");
  print_target("events: 2000 runs, 0 unexpected, 0 lost", taken > 0, taken,
               " s");
}

// The events context's cost per check beyond what each runner command
// pays once: the slope between a few runs and many, against plain's
// slope, medians of rounds; and that cost paid once, which is the kernel's
// (the events opened, and as each tracepoint's last one closes, a wait
// for its grace periods).
void print_events_cost_per_check(const std::string &runner,
                                 const std::string &program, unsigned cores) {
  constexpr int few = 200;
  constexpr int many = 2000;
  constexpr int rounds = 5;
  std::map<std::string, std::map<unsigned, std::vector<double>>> slopes;
  std::vector<double> once;
  for (int round = 0; round < rounds; ++round) {
    for (const unsigned jobs : {1u, cores}) {
      for (const char *name : {"plain", "events"}) {
        const double short_command =
            context_seconds(runner, program, name, few, jobs);
        const double long_command =
            context_seconds(runner, program, name, many, jobs);
        if (short_command <= 0 || long_command <= 0) {
          printf("\nEvents per check: a run in %s was not ok, no figure\n",
                 name);
          return;
        }
        const double slope = (long_command - short_command) / (many - few);
        slopes[name][jobs].push_back(slope);
        if (jobs == 1 && std::string(name) == "events") {
          once.push_back(short_command - slope * few);
        }
      }
    }
  }
  const auto per_check = [&](const char *name, unsigned jobs) {
    return median(slopes[name][jobs]) * 1000;
  };
  printf("\nThe events context per check, beyond each command's own cost: "
         "the slope between %d and %d runs (median of %d rounds):\n\n"
         "| jobs | plain ms a check | events ms a check | events / plain "
         "|\n|---|---|---|---|\n",
         few, many, rounds);
  for (const unsigned jobs : {1u, cores}) {
    printf("| %u | %.3f | %.3f | %.2fx |\n", jobs, per_check("plain", jobs),
           per_check("events", jobs),
           per_check("events", jobs) / per_check("plain", jobs));
  }
  printf("\nPaid once by each events command (opening the events, and the "
         "kernel's grace periods as they close): %.0f ms\n",
         median(once) * 1000);
  for (const unsigned jobs : {1u, cores}) {
    const double ratio = per_check("events", jobs) / per_check("plain", jobs);
    const std::string what = "events within 1.3x plain per check, " +
                             std::to_string(jobs) + " at once";
    print_target(what.c_str(), ratio <= 1.3, ratio, "x");
  }
}

// Each scenario's cost per check against main-waits, the program's own
// arrangement: the runner in the plain context on the static build, one
// runner command per scenario and round, rotated, medians; then many runs
// of every scenario at once on every core, where not one may be not ok.
void print_scenario_costs(const std::string &runner, const std::string &program,
                          unsigned cores) {
  constexpr int runs = 200;
  constexpr int rounds = 7;
  constexpr int many_runs = 2000;
  const std::vector<std::string> scenarios{"main-waits", "leader-exited",
                                           "many-threads", "racing-execs",
                                           "creating-threads"};
  std::map<std::string, std::vector<double>> seconds;
  for (int round = 0; round < rounds; ++round) {
    for (size_t step = 0; step < scenarios.size(); ++step) {
      const std::string &name =
          scenarios[(step + static_cast<size_t>(round)) % scenarios.size()];
      const double taken =
          command_seconds({runner, "--runs", std::to_string(runs), "--jobs",
                           "1", "--scenario", name, program});
      if (taken <= 0) {
        printf("\nScenarios: a run of %s was not ok, no figure\n",
               name.c_str());
        return;
      }
      seconds[name].push_back(taken);
    }
  }
  const auto per_check = [&](const std::string &name) {
    return median(seconds[name]) * 1000 / runs;
  };
  printf("\nScenarios, the static program, plain context, %d runs a command at "
         "--jobs 1 (median of %d rotated rounds), and %d runs of each at "
         "--jobs %u:\n\n| scenario | ms a check | vs main-waits | %d runs at "
         "--jobs %u |\n|---|---|---|---|\n",
         runs, rounds, many_runs, cores, many_runs, cores);
  for (const std::string &name : scenarios) {
    const double many =
        command_seconds({runner, "--runs", std::to_string(many_runs), "--jobs",
                         std::to_string(cores), "--scenario", name, program});
    printf("| %s | %.3f | %.2fx | %s |\n", name.c_str(), per_check(name),
           per_check(name) / per_check("main-waits"),
           many > 0 ? "0 not ok" : "NOT OK: some runs were not ok");
  }
}

// Where execvp finds the command, or empty.
std::string found_on_path(const std::string &name) {
  const char *path = getenv("PATH");
  std::string directories = path != nullptr ? path : "";
  for (size_t start = 0; start <= directories.size();) {
    const size_t end =
        std::min(directories.find(':', start), directories.size());
    const std::string candidate =
        directories.substr(start, end - start) + "/" + name;
    if (end > start && access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return {};
}

void write_script(const std::string &path, const std::string &text) {
  std::ofstream(path) << text;
  chmod(path.c_str(), 0755);
}

// A shell loop and a runner command, in pairs whose order alternates: the
// seconds of each and the runner's over the loop's, pair by pair; false
// where one of them failed.
bool alternate_pairs(const std::vector<std::string> &loop_command,
                     const std::vector<std::string> &judged_command, int pairs,
                     std::vector<double> &loop_times,
                     std::vector<double> &runner_times,
                     std::vector<double> &ratios) {
  for (int pair = 0; pair < pairs; ++pair) {
    double loop = 0;
    double judged = 0;
    if (pair % 2 == 0) {
      loop = command_seconds(loop_command);
      judged = command_seconds(judged_command);
    } else {
      judged = command_seconds(judged_command);
      loop = command_seconds(loop_command);
    }
    if (loop <= 0 || judged <= 0) {
      return false;
    }
    loop_times.push_back(loop);
    runner_times.push_back(judged);
    ratios.push_back(judged / loop);
  }
  return true;
}

// The runner's cost per check in an oci: context against a shell loop of
// the same runtime's run on one prepared bundle, the bundle the runner
// itself wrote (a wrapper of the runtime copies it once): one runner
// command and one loop, in pairs whose order alternates, medians.
void print_oci_cost(const std::string &runner, const std::string &program,
                    const char *runtime, const std::vector<std::string> &flags,
                    int runs) {
  constexpr int pairs = 5;
  const std::string real = found_on_path(runtime);
  if (real.empty()) {
    printf("\noci:%s: not installed, no figure\n", runtime);
    return;
  }
  std::string scratch =
      (std::filesystem::temp_directory_path() / "exec-tid-check-bench-XXXXXX")
          .string();
  if (mkdtemp(scratch.data()) == nullptr) {
    printf("\noci:%s: no scratch directory, no figure\n", runtime);
    return;
  }
  // runsc's sandbox makes its chroot in TMPDIR, no longer as root.
  chmod(scratch.c_str(), 0755);
  const std::string bundle = scratch + "/bundle";
  std::string runtime_words = real;
  std::vector<std::string> runner_flags;
  for (const std::string &flag : flags) {
    runtime_words += " " + flag;
    runner_flags.push_back("--runtime-flag=" + flag);
  }
  write_script(scratch + "/capture",
               "#!/bin/sh\nprev=\nfor word do\n  if [ \"$prev\" = --bundle ]; "
               "then rm -rf " +
                   bundle + "; cp -a \"$word\" " + bundle +
                   "; fi\n  prev=$word\ndone\nexec " + real + " \"$@\"\n");
  write_script(scratch + "/loop",
               "#!/bin/sh\ni=0\nwhile [ $i -lt " + std::to_string(runs) +
                   " ]; do\n  " + runtime_words + " run --bundle " + bundle +
                   " exec-tid-check-bench-$$-$i || exit 1\n  i=$((i + "
                   "1))\ndone\n");
  std::vector<std::string> capture{runner, "--runs", "1", "--context",
                                   "oci:" + scratch + "/capture"};
  capture.insert(capture.end(), runner_flags.begin(), runner_flags.end());
  capture.push_back(program);
  std::vector<std::string> judged_command{
      runner, "--runs",    std::to_string(runs),         "--jobs",
      "1",    "--context", std::string("oci:") + runtime};
  judged_command.insert(judged_command.end(), runner_flags.begin(),
                        runner_flags.end());
  judged_command.push_back(program);
  std::vector<double> loop_times;
  std::vector<double> runner_times;
  std::vector<double> ratios;
  bool sound = command_seconds(capture) > 0;
  sound = sound && alternate_pairs({scratch + "/loop"}, judged_command, pairs,
                                   loop_times, runner_times, ratios);
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
  if (!sound) {
    printf("\noci:%s: a run failed or the runtime cannot start a container "
           "here, no figure\n",
           runtime);
    return;
  }
  const double ratio = median(ratios);
  printf("\noci:%s, %d runs of the dynamic program at --jobs 1 (median of %d "
         "alternating pairs):\n\n| shell loop of %s run, ms a check | "
         "exec-tid-check-run --context oci:%s, ms a check | runner / loop "
         "|\n|---|---|---|\n| %.1f | %.1f | %.3fx |\n",
         runtime, runs, pairs, runtime, runtime,
         median(loop_times) * 1000 / runs, median(runner_times) * 1000 / runs,
         ratio);
  const std::string what =
      std::string("oci:") + runtime + " within 1.10x a shell loop";
  print_target(what.c_str(), ratio <= 1.10, ratio, "x");
}

// The runner's cost per check in a docker context against a shell loop of
// "docker run" by hand of the same build in with-dockerd's image, the
// runtime named or the daemon's default: one runner command and one loop,
// in pairs whose order alternates, medians. The second runner with the
// same builds imports nothing: it finds the image the first kept.
void print_engine_cost(const std::string &runner, const std::string &program,
                       const std::string &image, const std::string &runtime,
                       int runs) {
  constexpr int pairs = 3;
  std::string scratch =
      (std::filesystem::temp_directory_path() / "exec-tid-check-bench-XXXXXX")
          .string();
  if (mkdtemp(scratch.data()) == nullptr) {
    printf("\ndocker:%s: no scratch directory, no figure\n", runtime.c_str());
    return;
  }
  const std::string option = runtime.empty() ? "" : " --runtime=" + runtime;
  write_script(scratch + "/loop",
               "#!/bin/sh\ni=0\nwhile [ $i -lt " + std::to_string(runs) +
                   " ]; do\n  docker run --rm --pull=never --network=none" +
                   option + " " + image +
                   " /exec-tid-check-static 2>/dev/null || exit 1\n  i=$((i + "
                   "1))\ndone\n");
  const std::string context = "docker" + (runtime.empty() ? "" : ":" + runtime);
  const std::vector<std::string> judged_command{
      runner,         "--runs=" + std::to_string(runs),
      "--jobs=1",     "--context=" + context,
      "--keep-image", program};
  std::vector<double> loop_times;
  std::vector<double> runner_times;
  std::vector<double> ratios;
  bool sound = true;
  sound = sound && alternate_pairs({scratch + "/loop"}, judged_command, pairs,
                                   loop_times, runner_times, ratios);
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
  if (!sound) {
    printf("\n%s: a run failed, no figure\n", context.c_str());
    return;
  }
  const double ratio = median(ratios);
  printf("\n%s, %d runs of the static build at --jobs 1 (median of %d "
         "alternating pairs):\n\n| shell loop of docker run%s, ms a check | "
         "exec-tid-check-run --context %s, ms a check | runner / loop "
         "|\n|---|---|---|\n| %.1f | %.1f | %.3fx |\n",
         context.c_str(), runs, pairs, option.c_str(), context.c_str(),
         median(loop_times) * 1000 / runs, median(runner_times) * 1000 / runs,
         ratio);
  const std::string what = context + " within 1.10x docker run by hand";
  print_target(what.c_str(), ratio <= 1.10, ratio, "x");
}

// The runner's ms per check of the static build through each sandbox, in
// one run: one runner command per sandbox and round, each round in a
// rotated order, medians over the rounds. The Docker rows need the daemon
// and image of tests/scripts/with-dockerd; where it has none, they are left
// out with its reason.
void print_sandbox_costs(const std::string &runner,
                         const std::string &program) {
  constexpr int runs = 10;
  constexpr int rounds = 3;
  struct sandbox {
    std::string name;
    std::vector<std::string> options; // the runner's, before the program
  };
  std::vector<sandbox> sandboxes;
  const char *docker_skip = getenv("EXEC_TID_CHECK_DOCKER_SKIP");
  const char *image = getenv("EXEC_TID_CHECK_DOCKER_IMAGE");
  const char *client = getenv("EXEC_TID_CHECK_DOCKER_CLIENT");
  if (docker_skip != nullptr) {
    printf("\nleft out docker run: %s\n", docker_skip);
  } else if (image == nullptr || client == nullptr) {
    printf("\nleft out docker run: not run by tests/scripts/with-dockerd\n");
  } else {
    const std::string docker_run =
        std::string(client) + " run --rm --pull=never --network=none ";
    const std::string volume_and_image =
        std::string("-v {}:/check:ro ") + image + " /check";
    sandboxes.push_back(
        {"docker run (runc)", {"--under", docker_run + volume_and_image}});
    sandboxes.push_back(
        {"--context docker:runc", {"--context", "docker:runc"}});
    sandboxes.push_back(
        {"--context docker:runsc", {"--context", "docker:runsc"}});
    sandboxes.push_back(
        {"docker run --runtime=runsc",
         {"--under", docker_run + "--runtime=runsc " + volume_and_image}});
  }
  sandboxes.push_back(
      {"runsc --network=none do", {"--under", "runsc --network=none do {}"}});
  sandboxes.push_back({"--context oci:runc", {"--context", "oci:runc"}});
  sandboxes.push_back(
      {"--context oci:runsc",
       {"--context", "oci:runsc", "--runtime-flag=--network=none"}});
  if (!found_on_path("podman").empty()) {
    sandboxes.push_back({"--context podman", {"--context", "podman"}});
  }
  sandboxes.push_back({"plain", {"--context", "plain"}});
  std::map<std::string, std::vector<double>> seconds;
  for (int round = 0; round < rounds; ++round) {
    for (size_t step = 0; step < sandboxes.size(); ++step) {
      const sandbox &item =
          sandboxes[(step + static_cast<size_t>(round)) % sandboxes.size()];
      std::vector<std::string> command{runner, "--runs", std::to_string(runs),
                                       "--jobs", "1"};
      command.insert(command.end(), item.options.begin(), item.options.end());
      command.push_back(program);
      const double taken = command_seconds(command);
      if (taken <= 0) {
        printf("\nSandboxes: a run through %s was not ok, no figure\n",
               item.name.c_str());
        return;
      }
      seconds[item.name].push_back(taken);
    }
  }
  printf("\nSandboxes, the static build, %d runs a command at --jobs 1 "
         "(median of %d rotated rounds):\n\n| through | ms a check | vs "
         "plain |\n|---|---|---|\n",
         runs, rounds);
  const double plain = median(seconds["plain"]) * 1000 / runs;
  for (const sandbox &item : sandboxes) {
    const double per_check = median(seconds[item.name]) * 1000 / runs;
    printf("| %s | %.1f | %.0fx |\n", item.name.c_str(), per_check,
           per_check / plain);
  }
  if (image != nullptr && client != nullptr && docker_skip == nullptr) {
    // More runs than the table's: the runner's own steps before the first
    // run and after the last (the daemon asked, the probe container, the
    // image found and let go) are shared by them all.
    constexpr int engine_runs = 30;
    print_engine_cost(runner, program, image, "runc", engine_runs);
    print_engine_cost(runner, program, image, "runsc", engine_runs);
  }
}

// The events context with an observer against the events context alone,
// per check: the slope between a few runs and many, each command's own
// costs (the observer's start and ready line, the drain after the last
// run and its stop) paid once beside it; medians of rotated rounds. Every
// command must end with status 0: every run ok, and the observer judged
// ok in every run it did not lose.
void print_observer_cost(const std::string &runner, const std::string &program,
                         const std::string &observer, unsigned cores) {
  constexpr int few = 200;
  constexpr int many = 2000;
  constexpr int rounds = 5;
  const auto seconds = [&](bool observed, int runs, unsigned jobs) {
    std::vector<std::string> command{runner,
                                     "--runs",
                                     std::to_string(runs),
                                     "--jobs",
                                     std::to_string(jobs),
                                     "--context",
                                     "events"};
    if (observed) {
      command.insert(command.end(), {"--observer", observer});
    }
    command.push_back(program);
    return command_seconds(command);
  };
  std::map<bool, std::map<unsigned, std::vector<double>>> slopes;
  std::map<bool, std::vector<double>> once;
  for (int round = 0; round < rounds; ++round) {
    for (const unsigned jobs : {1u, cores}) {
      for (int step = 0; step < 2; ++step) {
        const bool observed = (step + round) % 2 == 1;
        const double short_command = seconds(observed, few, jobs);
        const double long_command = seconds(observed, many, jobs);
        if (short_command <= 0 || long_command <= 0) {
          printf("\nAn observer per check: a command %s was not ok, no "
                 "figure\n",
                 observed ? "with the observer" : "of the events alone");
          return;
        }
        const double slope = (long_command - short_command) / (many - few);
        slopes[observed][jobs].push_back(slope);
        if (jobs == 1) {
          once[observed].push_back(short_command - slope * few);
        }
      }
    }
  }
  const auto per_check = [&](bool observed, unsigned jobs) {
    return median(slopes[observed][jobs]) * 1000;
  };
  printf("\nThe events context with the observer %s, per check beyond each "
         "command's own cost: the slope between %d and %d runs (median of "
         "%d rotated rounds):\n\n| jobs | events ms a check | with the "
         "observer ms a check | observer / events |\n|---|---|---|---|\n",
         observer.c_str(), few, many, rounds);
  for (const unsigned jobs : {1u, cores}) {
    printf("| %u | %.3f | %.3f | %.2fx |\n", jobs, per_check(false, jobs),
           per_check(true, jobs),
           per_check(true, jobs) / per_check(false, jobs));
  }
  printf("\nPaid once by each command, 1 at once: events %.0f ms, with the "
         "observer %.0f ms (its ready line, the drain after the last run, "
         "its stop)\n",
         median(once[false]) * 1000, median(once[true]) * 1000);
  for (const unsigned jobs : {1u, cores}) {
    const double ratio = per_check(true, jobs) / per_check(false, jobs);
    const std::string what = "an observer within 1.5x the events context per "
                             "check, " +
                             std::to_string(jobs) + " at once";
    print_target(what.c_str(), ratio <= 1.5, ratio, "x");
  }
}

// A command's standard output and exit status (-1 unless it exited).
std::pair<std::string, int>
command_output(const std::vector<std::string> &command) {
  std::vector<char *> argv;
  for (const std::string &word : command) {
    argv.push_back(const_cast<char *>(word.c_str()));
  }
  argv.push_back(nullptr);
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    return {"", -1};
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(null_device(), 0);
    dup2(ends[1], 1);
    dup2(null_device(), 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(ends[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      break;
    }
    out.append(buffer, static_cast<size_t>(got));
  }
  close(ends[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The number after "    NAME: " in a report's YAML; -1 where none is.
long yaml_count(const std::string &report, const std::string &name) {
  const std::string key = "\n    " + name + ": ";
  const size_t at = report.find(key);
  return at == std::string::npos
             ? -1
             : strtol(report.c_str() + at + key.size(), nullptr, 10);
}

// Many runs on every core with the observer: how many it had judged wrong
// (any class but ok and lost), and how many it said it lost, which the
// report must show rather than leave out.
void print_observer_at_scale(const std::string &runner,
                             const std::string &program,
                             const std::string &observer, unsigned cores) {
  constexpr int runs = 2000;
  const auto [report, status] = command_output(
      {runner, "--runs", std::to_string(runs), "--jobs", std::to_string(cores),
       "--context", "events", "--observer", observer, program});
  long wrong = 0;
  for (const char *name : {"missed", "misattributed", "phantom", "ghost",
                           "double_exit", "stale"}) {
    wrong += std::max(0L, yaml_count(report, name));
  }
  const long ok = yaml_count(report, "ok");
  const long lost = yaml_count(report, "lost");
  printf("\n%d runs on %u cores with the observer: status %d, %ld ok, %ld "
         "judged wrong, %ld lost (reported as lost)\n",
         runs, cores, status, ok, wrong, lost);
  print_target("an observer: 2000 runs, 0 judged wrong, losses reported",
               status == 0 && ok >= 0 && ok + lost == runs && wrong == 0,
               static_cast<double>(wrong), " judged wrong");
}

[[noreturn]] void usage() {
  fprintf(stderr, "usage: exec-tid-check-bench [--rounds N] [--batch K] "
                  "[--throughput M] [--runner RUNNER] "
                  "[--oci | --sandboxes | --observer ADAPTER] "
                  "[--emulated NAME=PROGRAM]... "
                  "NAME=PROGRAM...\n");
  exit(2);
}

} // namespace

int main(int argc, char **argv) {
  int rounds = 15;
  int batch = 20;
  int throughput_checks = 200;
  std::vector<Subject> subjects;
  std::string runner;
  bool oci_only = false;
  bool sandboxes_only = false;
  std::string observer;
  const char *no_emulation = getenv("EXEC_TID_CHECK_SKIP");
  for (int index = 1; index < argc; ++index) {
    const std::string argument = argv[index];
    if (index + 1 < argc && argument == "--emulated") {
      const std::string subject = argv[++index];
      const size_t equals = subject.find('=');
      if (equals == std::string::npos) {
        usage();
      }
      if (no_emulation != nullptr) {
        printf("left out %s: %s\n", subject.substr(0, equals).c_str(),
               no_emulation);
        continue;
      }
      subjects.push_back(
          {subject.substr(0, equals), subject.substr(equals + 1), {}, 0});
    } else if (argument == "--oci") {
      oci_only = true;
    } else if (argument == "--sandboxes") {
      sandboxes_only = true;
    } else if (index + 1 < argc && argument == "--observer") {
      observer = argv[++index];
    } else if (index + 1 < argc && argument == "--runner") {
      runner = argv[++index];
    } else if (index + 1 < argc && argument == "--rounds") {
      rounds = atoi(argv[++index]);
    } else if (index + 1 < argc && argument == "--batch") {
      batch = atoi(argv[++index]);
    } else if (index + 1 < argc && argument == "--throughput") {
      throughput_checks = atoi(argv[++index]);
    } else if (const size_t equals = argument.find('=');
               equals != std::string::npos) {
      subjects.push_back(
          {argument.substr(0, equals), argument.substr(equals + 1), {}, 0});
    } else {
      usage();
    }
  }
  if (subjects.empty() || rounds < 1 || batch < 1) {
    usage();
  }
  // The OCI runtimes' figures, measured on their own: outside the private
  // user namespace of the emulated builds, where runsc cannot start.
  if (oci_only) {
    const Subject *dynamic = find(subjects, "dynamic");
    if (runner.empty() || dynamic == nullptr) {
      usage();
    }
    print_oci_cost(runner, dynamic->path, "runc", {}, 100);
    print_oci_cost(runner, dynamic->path, "runsc", {"--network=none"}, 40);
    return 0;
  }

  if (!observer.empty()) {
    const Subject *dynamic = find(subjects, "dynamic");
    if (runner.empty() || dynamic == nullptr) {
      usage();
    }
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    print_observer_cost(runner, dynamic->path, observer, cores);
    print_observer_at_scale(runner, dynamic->path, observer, cores);
    return 0;
  }

  if (sandboxes_only) {
    const Subject *static_build = find(subjects, "static");
    if (runner.empty() || static_build == nullptr) {
      usage();
    }
    print_sandbox_costs(runner, static_build->path);
    return 0;
  }

  // A build that this kernel cannot execute is left out, not failed.
  std::erase_if(subjects, [](const Subject &subject) {
    const pid_t pid = fork();
    if (pid == 0) {
      char *probe_argv[] = {const_cast<char *>(subject.path.c_str()),
                            const_cast<char *>("0"), nullptr};
      dup2(null_device(), 1);
      dup2(null_device(), 2);
      execv(probe_argv[0], probe_argv);
      _exit(errno == ENOEXEC ? cannot_run_here : 127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const bool refused =
        WIFEXITED(status) && WEXITSTATUS(status) == cannot_run_here;
    if (refused) {
      printf("left out %s: this kernel cannot execute it\n",
             subject.name.c_str());
    }
    return refused;
  });

  // Rounds interleave the subjects, each round in a rotated order, so that
  // a noisy moment of the machine falls on all of them alike.
  for (int round = 0; round < rounds; ++round) {
    for (size_t step = 0; step < subjects.size(); ++step) {
      Subject &subject =
          subjects[(step + static_cast<size_t>(round)) % subjects.size()];
      for (int run = 0; run < batch; ++run) {
        if (const auto sample = run_once(subject.path)) {
          subject.samples.push_back(*sample);
        } else {
          ++subject.failures;
        }
      }
    }
  }

  const Subject *floor_b = find(subjects, "floor-b");
  const Subject *static_build = find(subjects, "static");
  printf("%d rounds x %d runs of each, interleaved; medians\n\n", rounds,
         batch);
  printf("| subject | wall ms | CPU ms | peak RSS KiB | vs floor B | vs static "
         "| failed runs |\n");
  printf("|---|---|---|---|---|---|---|\n");
  for (const Subject &subject : subjects) {
    const double wall = median_of(subject, &Sample::wall_ms);
    printf("| %s | %.3f | %.3f | %.0f", subject.name.c_str(), wall,
           median_of(subject, &Sample::cpu_ms),
           median_of(subject, &Sample::peak_rss_kib));
    print_ratio(wall, floor_b);
    print_ratio(wall, static_build);
    printf(" | %d |\n", subject.failures);
  }

  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const Subject *dynamic = find(subjects, "dynamic");
  if (dynamic != nullptr && floor_b != nullptr && throughput_checks > 0) {
    printf("\nThroughput, checks per second (median of 3 interleaved "
           "rounds):\n\n| at once | floor B | dynamic | dynamic / floor B "
           "|\n|---|---|---|---|\n");
    for (const unsigned parallel : {1u, 2u, cores}) {
      std::vector<double> floor_rates;
      std::vector<double> dynamic_rates;
      const int each =
          std::max(1, throughput_checks / static_cast<int>(parallel));
      for (int round = 0; round < 3; ++round) {
        floor_rates.push_back(throughput(floor_b->path, parallel, each));
        dynamic_rates.push_back(throughput(dynamic->path, parallel, each));
      }
      const double floor_rate = median(floor_rates);
      const double dynamic_rate = median(dynamic_rates);
      printf("| %u | %.0f | %.0f | %.2f |\n", parallel, floor_rate,
             dynamic_rate, dynamic_rate / floor_rate);
    }
  }
  print_targets(subjects);
  if (!runner.empty() && dynamic != nullptr) {
    print_runner_cost(runner, dynamic->path);
    print_context_costs(runner, dynamic->path, cores);
    print_events_cost_per_check(runner, dynamic->path, cores);
  }
  if (!runner.empty() && static_build != nullptr) {
    print_scenario_costs(runner, static_build->path, cores);
  }
  int failures = 0;
  for (const Subject &subject : subjects) {
    failures += subject.failures;
  }
  return failures == 0 ? 0 : 1;
}
