// The kernel tool's tests with fake qemus of their own: one kernel
// (KernelTool), or several, each with its guest's behaviour
// (SeveralKernels).
#pragma once

#include "scratch_directory.h"

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace exec_tid_check_test {

// A fake guest's script that prints these console lines as a guest's shell
// does, "\r\n" each.
inline std::string console(const std::vector<std::string> &lines) {
  std::string script;
  for (const std::string &line : lines) {
    script += "printf '%s\\r\\n' '" + line + "'\n";
  }
  return script;
}

// The kernel tool with fake qemus of the test's own.
class KernelTool : public ScratchDirectory {
protected:
  // A qemu-system-x86_64 (or another) of the test's own, first on PATH,
  // that records its PID and its arguments, then runs script.
  std::vector<std::string>
  fake_qemu(const std::string &script,
            const std::string &name = "qemu-system-x86_64") {
    write_file(name,
               "#!/bin/sh\necho $$ >'" + scratch.string() +
                   "/qemu.pid'\n"
                   "printf '%s\\n' \"$@\" >'" +
                   scratch.string() + "/qemu.args'\n" + script,
               0755);
    return {"PATH=" + scratch.string() + ":/usr/bin:/bin"};
  }
  pid_t fake_qemu_pid() {
    std::ifstream file(scratch.string() + "/qemu.pid");
    pid_t pid = 0;
    file >> pid;
    return pid;
  }
  std::string fake_qemu_arguments() {
    std::ifstream file(scratch.string() + "/qemu.args");
    std::string arguments;
    for (std::string line; std::getline(file, line);) {
      arguments += line + "\n";
    }
    return arguments;
  }
};

// Several kernels: each fake guest's behaviour is a shell snippet beside
// its image (IMAGE.guest), which the one fake qemu runs for it.
class SeveralKernels : public KernelTool {
protected:
  std::vector<std::string> fake_qemus() {
    const std::string script = "while [ $# -gt 0 ]; do\n"
                               // The tool names the image by its own
                               // descriptor: the path behind it.
                               "  [ \"$1\" = -kernel ] && "
                               "kernel=$(readlink -f \"$2\")\n"
                               "  shift\n"
                               "done\n"
                               "name=${kernel##*/}\n"
                               "echo $$ >'" +
                               scratch.string() +
                               "'/$name.pid\n"
                               ". \"$kernel.guest\"\n";
    const auto settings = fake_qemu(script);
    for (const char *other : {"qemu-system-mips64el", "qemu-system-aarch64"}) {
      std::filesystem::create_symlink(scratch / "qemu-system-x86_64",
                                      scratch / other);
    }
    return settings;
  }
  // An image and its guest's behaviour.
  std::string kernel(const std::string &name, const std::string &image,
                     const std::string &guest) {
    write_file(name + ".guest", guest);
    return write_file(name, image);
  }
  static std::string reporting(const std::string &points, int status) {
    return "printf 'exec-tid-check-run: guest report begins\\r\\n'\n"
           "printf 'TAP version 13\\r\\n# kernel %s #1 SMP\\r\\n1..1\\r\\n' "
           "\"$name\"\n"
           "printf '" +
           points +
           "'\n"
           "printf 'exec-tid-check-run: guest report ends, status " +
           std::to_string(status) + "\\r\\n'\n";
  }
  pid_t guest_pid(const std::string &name) {
    std::ifstream file(scratch / (name + ".pid"));
    pid_t pid = 0;
    file >> pid;
    return pid;
  }
};

} // namespace exec_tid_check_test
