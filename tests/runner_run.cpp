/*
 * Starts the runner and probes sandbox commands for the tests, and builds the report text that
 * results are compared with. Paths come from settings; run_runner and wrapper_refusal both fill an
 * Invocation and pass it to run. A test can probe a wrapper first and skip with the returned
 * reason.
 */
#include "runner_run.h"

#include "tool_paths.h"

#include <sstream>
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
  // With no settings, env stays unset rather than becoming an empty list.
  if (!settings.empty()) {
    request.env = environment_with(settings);
  }
  return run(request);
}

// Returns nullopt when the command ran with status 0, otherwise a sentence for a skip message. The
// command needs at least one word, because front() is taken from the list.
std::optional<std::string> wrapper_refusal(const std::string &command) {
  Invocation request;
  request.argv = std::vector<std::string>{};
  std::istringstream words(command);
  for (std::string word; words >> word;) {
    // Each {} becomes a program that just succeeds, so "runsc do {}" runs "runsc do /bin/true" and
    // a failure points at the wrapper.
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

std::string all_ok_report(const std::string &pair, long runs,
                          const std::string &after_line) {
  const std::string count = std::to_string(runs);
  return "TAP version 13\n1..1\nok 1 " + pair + " " + count +
         " runs: " + count + " ok\n" + after_line +
         "# 1 pair of program and context (0 skipped), " + count +
         " runs: " + count +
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
    // The search resumes behind the key, so each occurrence is handled once; without a final
    // newline, replace stops at the end of the text.
    for (std::size_t at = text.find(key); at != std::string::npos;
         at = text.find(key, at + key.size())) {
      const std::size_t from = at + key.size();
      const std::size_t end = text.find('\n', from);
      text.replace(from, end - from, placeholder);
    }
  }
  return text;
}

const std::vector<std::string> traced_settings{"ASAN_OPTIONS=detect_leaks=0"};

} // namespace exec_tid_check_test
