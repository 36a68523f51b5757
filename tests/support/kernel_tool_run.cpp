#include "kernel_tool_run.h"

#include <algorithm>

#include "tool_paths.h"

#include <sstream>

namespace exec_tid_check_test {

std::string kernel_tool() { return setting("EXEC_TID_CHECK_KERNEL_TOOL"); }

std::string without_builds_left_out(const std::string &err) {
  const std::string left_out = ", left out";
  std::string kept;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() < left_out.size() ||
        line.compare(line.size() - left_out.size(), left_out.size(),
                     left_out) != 0) {
      kept += line + "\n";
    }
  }
  return kept;
}

namespace {

// Whether the call names one of the real kernel images the suite was given.
// A suite given none has neither variable set.
bool names_a_real_kernel(const std::vector<std::string> &arguments) {
  std::vector<std::string> images;
  for (const char *name :
       {"EXEC_TID_CHECK_KERNEL_IMAGE", "EXEC_TID_CHECK_KERNEL_IMAGES"}) {
    const char *value = getenv(name);
    std::istringstream list(value == nullptr ? "" : value);
    for (std::string image; std::getline(list, image, ':');) {
      images.push_back(image);
    }
  }
  return std::any_of(arguments.begin(), arguments.end(),
                     [&images](const std::string &argument) {
                       return !argument.empty() &&
                              std::find(images.begin(), images.end(),
                                        argument) != images.end();
                     });
}

// A real kernel that panicked as it booted, or never came to its guest's
// runner within the timeout: the check never ran. Debian 13's amd64 kernel
// did the first now and then under TCG with two CPUs (an int3 oops in code
// that is being patched, an emulator's race), and its riscv64 kernel the
// second (qemu's boot hart in a page-fault loop before the kernel's first
// line), which no change of this project's can cause or cure.
bool never_reached_the_check(const Result &result) {
  const bool panicked =
      result.out.find("the guest stopped without a report") !=
          std::string::npos &&
      result.out.find("Kernel panic - not syncing") != std::string::npos;
  const std::string never_began = "no report from the guest within ";
  return panicked || result.out.find(never_began) != std::string::npos ||
         result.err.find(never_began) != std::string::npos;
}

} // namespace

Result run_kernel_tool(const std::vector<std::string> &arguments,
                       const std::vector<std::string> &settings) {
  Invocation request;
  std::vector<std::string> argv{kernel_tool()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  request.argv = argv;
  request.path = kernel_tool();
  request.env = environment_with(settings);
  Result result = run(request);
  // Once more, and only once, for a real kernel that never reached the
  // check: the second call's result is the one judged, whatever it is.
  if (never_reached_the_check(result) && names_a_real_kernel(arguments)) {
    result = run(request);
  }
  result.err = without_builds_left_out(result.err);
  return result;
}

bool lacks_guest_runner(const Result &result) {
  return result.exit_status == 2 &&
         result.err.find("guest's runner") != std::string::npos &&
         result.err.find("is not installed beside this tool") !=
             std::string::npos;
}

bool lacks_qemu(const Result &result) {
  return result.exit_status == 2 &&
         result.err.find("is not installed (Debian package") !=
             std::string::npos;
}

std::string guest_report_script(int status) {
  return "printf 'exec-tid-check-run: guest report begins\\r\\n'\n"
         "printf 'TAP version 13\\r\\n1..1\\r\\n'\n"
         "printf 'ok 1 /bin/exec-tid-check 2 runs: 2 ok\\r\\n'\n"
         "printf 'exec-tid-check-run: guest report ends, status " +
         std::to_string(status) + "\\r\\n'\n";
}

} // namespace exec_tid_check_test
