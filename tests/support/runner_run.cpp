/*
 * Starts the runner and single wrapper commands, builds the report text expected of a run, and
 * locates cgroups that belong to a run. Each start fills in an Invocation and goes through run().
 * The report helpers put {seconds}, {state} and {threads} where the values vary from run to run.
 * The cgroup helpers derive their paths from the calling process's own /proc/self/cgroup, so they
 * assume a runner that started in the same cgroup as the test.
 */
#include "runner_run.h"

#include "tool_paths.h"

#include "events/runs_cgroup.h"
#include "shell_words.h"

#include <filesystem>
#include <fstream>
#include <linux/magic.h>
#include <sstream>
#include <sys/statfs.h>
#include <unistd.h>
#include <utility>

namespace exec_tid_check_test {

std::string runner() { return setting("EXEC_TID_CHECK_RUNNER"); }

std::string stand_in(const std::string &name) {
  return setting("EXEC_TID_CHECK_STAND_INS") + "/stand-in-" + name;
}

std::string static_build() {
  return setting("EXEC_TID_CHECK_BIN_DIR") + "/exec-tid-check-static";
}

Result run_runner(const std::vector<std::string> &arguments,
                  const std::vector<std::string> &settings) {
  Invocation request;
  std::vector<std::string> argv{runner()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  request.argv = argv;
  request.path = runner();
  // Without settings env stays nullopt, and the child inherits the environment unchanged.
  if (!settings.empty()) {
    request.env = environment_with(settings);
  }
  return run(request);
}

std::optional<std::string> wrapper_refusal(const std::string &command) {
  Invocation request;
  // The vector must exist, even if empty, before words are appended through the optional.
  request.argv = std::vector<std::string>{};
  // Its words as the runner splits them.
  for (const std::string &word : base::split_shell_words(command).words) {
    // Only a word that is exactly {} is replaced; one that merely contains it is passed on as it
    // stands.
    request.argv->push_back(word == "{}" ? "/bin/true" : word);
  }
  if (request.argv->empty()) {
    return command + " names no command";
  }
  request.path = request.argv->front();
  request.search_path = true;
  try {
    const Result result = run(request);
    // exit_status stays -1 when a signal ended the child, so that counts as failing too.
    if (result.exit_status != 0) {
      return command + " fails here: " + result.describe();
    }
  } catch (const StartFailure &failure) {
    return command + " is not installed: " + failure.what();
  }
  return std::nullopt;
}

std::string one_point_totals(const std::string &pair) {
  // "PATH (CONTEXT)", "PATH (scenario NAME)", "PATH (CONTEXT, scenario
  // NAME)", or the path alone.
  const std::size_t open = pair.rfind(" (");
  // Two characters go in front and one behind: in "p (c, scenario s)" open is 1 and the size 17,
  // so the 13 characters from 3 give "c, scenario s".
  const std::string named = open == std::string::npos || !pair.ends_with(")")
                                ? std::string()
                                : pair.substr(open + 2, pair.size() - open - 3);
  const bool scenario = named.rfind("scenario ", 0) == 0 ||
                        named.find(", scenario ") != std::string::npos;
  // Text that begins with "scenario " names no context, and any other text does; the example above
  // therefore yields "1 context and 1 scenario".
  const bool context = !named.empty() && named.rfind("scenario ", 0) != 0;
  if (!scenario && !context) {
    return "# 1 program (0 skipped), ";
  }
  return std::string("# 1 program in ") + (context ? "1 context" : "") +
         (context && scenario ? " and " : "") + (scenario ? "1 scenario" : "") +
         " (1 point), 0 skipped, ";
}

// after_line must bring its own newline, because the totals follow it directly. With runs 3 the
// point reads "ok 1 PAIR 3 runs: 3 ok".
std::string all_ok_report(const std::string &pair, long runs,
                          const std::string &after_line) {
  const std::string count = std::to_string(runs);
  return "TAP version 13\n1..1\nok 1 " + pair + " " + count +
         " runs: " + count + " ok\n" + after_line + one_point_totals(pair) +
         count + " runs: " + count +
         " ok, 0 fail, 0 error, 0 signal, 0 hung, 0 unexpected; "
         "{seconds} s\n";
}

std::string without_wrapper_state(std::string text) {
  // A Go wrapper's main thread may be running or sleeping when the timeout
  // comes, and it has as many threads as its runtime made.
  for (const auto &[key, placeholder] :
       {std::pair<std::string, std::string>{"threads_at_timeout: ",
                                            "{threads}"},
        {"state_at_timeout: ", "{state}"}}) {
    for (std::size_t at = text.find(key); at != std::string::npos;
         at = text.find(key, at + key.size())) {
      const std::size_t from = at + key.size();
      const std::size_t end = text.find('\n', from);
      // On a last line without a newline end is npos, and the replacement then reaches to the end
      // of the text.
      text.replace(from, end - from, placeholder);
    }
  }
  return text;
}

const std::vector<std::string> traced_settings{"ASAN_OPTIONS=detect_leaks=0"};

namespace {

// Empty when the file cannot be opened, which the callers treat like a listing without a matching
// line.
std::string own_cgroup_listing() {
  std::ifstream file("/proc/self/cgroup");
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

} // namespace

// The cgroup v2 hierarchies this machine mounts.
std::vector<std::string> cgroup2_places() {
  std::vector<std::string> places;
  for (const char *place : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
    struct statfs facts {};
    // Either path may be absent or hold another file system, so the file system's magic number
    // decides, not the name.
    if (statfs(place, &facts) == 0 && facts.f_type == CGROUP2_SUPER_MAGIC) {
      places.emplace_back(place);
    }
  }
  return places;
}

std::vector<std::string> own_cgroup_children(const std::string &name) {
  std::vector<std::string> paths;
  const std::string listing = own_cgroup_listing();
  const std::optional<std::string> own = runner::unified_cgroup(listing);
  if (own) {
    for (const std::string &place : cgroup2_places()) {
      // The root cgroup "/" is dropped to avoid a double slash, giving /sys/fs/cgroup/NAME. The
      // path is not checked for existence.
      paths.push_back(place + (*own == "/" ? "" : *own) + "/" + name);
    }
  }
  constexpr std::string_view systemd_line = ":name=systemd:";
  const std::size_t at = listing.find(systemd_line);
  if (at != std::string::npos &&
      std::filesystem::is_directory("/sys/fs/cgroup/systemd")) {
    // A line such as "1:name=systemd:/a" gives "/a", the text from behind the second colon up to
    // the newline.
    const std::size_t from = at + systemd_line.size();
    const std::string path =
        listing.substr(from, listing.find('\n', from) - from);
    paths.push_back("/sys/fs/cgroup/systemd" + (path == "/" ? "" : path) + "/" +
                    name);
  }
  return paths;
}

std::string events_cgroup_of(pid_t runner_pid) {
  const std::optional<std::string> own =
      runner::unified_cgroup(own_cgroup_listing());
  if (!own) {
    return "";
  }
  for (const std::string &place : cgroup2_places()) {
    const std::string path = place + (*own == "/" ? "" : *own) +
                             "/exec-tid-check-events-" +
                             std::to_string(runner_pid);
    if (access(path.c_str(), F_OK) == 0) {
      return path;
    }
  }
  return "";
}

std::string events_cgroup_left(pid_t runner_pid) {
  const std::string path = events_cgroup_of(runner_pid);
  if (!path.empty()) {
    // The kernel removes a cgroup only when it has no processes and no children. The path is
    // returned either way, since it tells the caller that the cgroup was left behind.
    rmdir(path.c_str());
  }
  return path;
}

} // namespace exec_tid_check_test
