#include "runner_run.h"

#include "tool_paths.h"

#include <sstream>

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
  if (!settings.empty()) {
    request.env = environment_with(settings);
  }
  return run(request);
}

std::optional<std::string> wrapper_refusal(const std::string &command) {
  Invocation request;
  request.argv = std::vector<std::string>{};
  std::istringstream words(command);
  for (std::string word; words >> word;) {
    request.argv->push_back(word == "{}" ? "/bin/true" : word);
  }
  request.path = request.argv->front();
  request.search_path = true;
  try {
    const Result result = run(request);
    if (result.exit_status != 0) {
      return command + " fails here: " + result.describe();
    }
  } catch (const StartFailure &failure) {
    return command + " is not installed: " + failure.what();
  }
  return std::nullopt;
}

const std::vector<std::string> traced_settings{"ASAN_OPTIONS=detect_leaks=0"};

} // namespace exec_tid_check_test
