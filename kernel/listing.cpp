// --list: each machine, whether it can boot here and why not, and what
// goes into its guest: the contexts and scenarios the guest's runner
// knows, and the builds installed beside this tool.
#include "listing.h"

#include "boot/booter.h"
#include "exit_status.h"
#include "helper_programs.h"
#include "machines.h"

#include <cstdio>
#include <sys/utsname.h>

namespace kernel {
namespace {

// Answers --list on standard output with lines of the form "kind name: text", for machines,
// contexts, scenarios and builds in that order. A machine's text is the first obstacle found in a
// fixed sequence: the host or qemu, then the guest's runner, then the builds. The builds come from
// the machine table itself, so what is printed follows its rows. Nothing is booted, and a machine
// that cannot boot here does not change the exit status.
void print_line(std::string_view kind, std::string_view name,
                const std::string &text) {
  std::printf("%s %s: %s\n", std::string(kind).c_str(),
              std::string(name).c_str(), text.c_str());
}

// A User-mode Linux kernel is an x86-64 program.
bool host_is_x86_64() {
  utsname names{};
  // The name is looked at only once uname has succeeded; a failed call counts as a host that is
  // not x86-64.
  return ::uname(&names) == 0 && std::string_view(names.machine) == "x86_64";
}

std::size_t builds_installed(const machine &target) {
  std::size_t found = 0;
  for (const std::string_view build : target.builds) {
    found += installed_file(build) ? 1U : 0U;
  }
  return found;
}

// Why the machine cannot boot here, or, when it can, with what.
std::string machine_line(const machine &target) {
  const bool user_mode = target.kind == image_kind::uml;
  if (user_mode && !host_is_x86_64()) {
    return "cannot boot here: a User-mode Linux kernel runs on an x86-64 "
           "host only";
  }
  // The um row's qemu is an empty string, so the path is searched for the other machines only.
  if (!user_mode && !on_path(target.qemu)) {
    return "cannot boot here: " + std::string(target.qemu) +
           " is not installed (Debian package " + std::string(target.package) +
           ")";
  }
  if (!installed_file(target.runner)) {
    return "cannot boot here: the guest's runner " +
           std::string(target.runner) + " is not installed beside this tool";
  }
  const std::size_t found = builds_installed(target);
  // One build is enough to boot: x86_64 with 2 of its 5 builds beside the tool gives "2 of 5
  // builds installed".
  if (found == 0) {
    return "cannot boot here: no build for " + std::string(target.arch) +
           " is installed beside this tool";
  }
  return "boots here: " +
         (user_mode ? std::string("the kernel runs itself")
                    : std::string(target.qemu)) +
         ", " + std::to_string(found) + " of " +
         std::to_string(target.builds.size()) + " builds installed";
}

} // namespace

int list_machines(std::span<const std::string_view> contexts,
                  std::span<const std::string_view> scenarios) {
  for (const machine &target : machines()) {
    print_line("machine", target.arch, machine_line(target));
  }
  for (const std::string_view name : contexts) {
    print_line("context", name,
               "runs in each guest, where the guest's kernel lets it");
  }
  for (const std::string_view name : scenarios) {
    // An empty span does not enter the loop, so front() has an element here. The caller must put
    // the program's own scenario first, or another one gets its text.
    print_line("scenario", name,
               name == scenarios.front()
                   ? std::string("runs in each guest: the program's own")
                   : "runs in each guest, through the launcher beside each "
                     "build");
  }
  std::vector<std::string_view> listed;
  for (const machine &target : machines()) {
    for (const std::string_view build : target.builds) {
      // Rows share builds: exec-tid-check-x86-32 stands in both the x86_64 and the i386 row, and
      // is printed where it is met first.
      if (std::find(listed.begin(), listed.end(), build) != listed.end()) {
        continue;
      }
      listed.push_back(build);
      const std::optional<std::string> path = installed_file(build);
      print_line("build", build,
                 path ? "installed: " + *path
                      : std::string("cannot run here: not installed beside "
                                    "this tool"));
    }
  }
  std::fflush(stdout);
  return status_ok;
}

} // namespace kernel
