// The Quick start's first command on machines in each state: stand-ins for
// apt-get, dpkg-query, id, sudo and cmake, the only commands on its PATH,
// say what the machine has and write down what the script asks of them.
#include "case_name.h"
#include "program.h"
#include "scratch_directory.h"
#include "tool_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace exec_tid_check_test {
namespace {

// Every package that ./quickstart run needs, as a dpkg status would list
// them installed.
const std::vector<std::string> build_packages = {"cmake",
                                                 "ninja-build",
                                                 "g++",
                                                 "libgtest-dev",
                                                 "libgmock-dev",
                                                 "clang-tidy-14",
                                                 "nlohmann-json3-dev",
                                                 "libpugixml-dev"};

struct MachineCase {
  std::string name;
  std::vector<std::string> lacking; // of build_packages
  std::string uid;                  // what id -u says
  bool sudo = false;                // a sudo on PATH
  bool apt = true;                  // apt-get and dpkg-query on PATH
  int exit_status = 0;
  std::string err;   // what the script says
  std::string calls; // what the stand-ins were asked, in order
};

std::ostream &operator<<(std::ostream &stream, const MachineCase &item) {
  return stream << item.name;
}

class QuickstartRun : public ScratchDirectory,
                      public testing::WithParamInterface<MachineCase> {};

TEST_P(QuickstartRun, InstallsWhatTheBuildLacksThenBuilds) {
  const MachineCase &item = GetParam();
  const std::filesystem::path bin = scratch / "bin";
  std::filesystem::create_directory(bin);
  const std::string log = (scratch / "calls").string();
  // Each stand-in writes its name, its arguments and, for cmake, where it
  // runs; with sh's builtins alone, as nothing else is on PATH.
  const auto stand_in = [&](const std::string &name, const std::string &body) {
    write_file("bin/" + name,
               "#!/bin/sh\necho \"" + name + " $*\" >>'" + log + "'\n" + body,
               0755);
  };
  std::string installed;
  for (const std::string &package : build_packages) {
    if (std::find(item.lacking.begin(), item.lacking.end(), package) ==
        item.lacking.end()) {
      installed += " " + package;
    }
  }
  if (item.apt) {
    stand_in("apt-get", "");
    // dpkg-query -W -f='${Status}' PACKAGE, from the list of those
    // installed; a package it does not know is an error, as dpkg's own.
    write_file("bin/dpkg-query",
               "#!/bin/sh\nfor package in" + installed +
                   "; do\n  if [ \"$package\" = \"$3\" ]; then\n"
                   "    printf 'install ok installed'; exit 0\n  fi\ndone\n"
                   "echo \"dpkg-query: no packages found matching $3\" >&2\n"
                   "exit 1\n",
               0755);
  }
  write_file("bin/id", "#!/bin/sh\necho " + item.uid + "\n", 0755);
  if (item.sudo) {
    stand_in("sudo", "exec \"$@\"\n");
    std::filesystem::create_symlink("/usr/bin/env", bin / "env");
  }
  stand_in("cmake", "echo \"cmake in $PWD\" >>'" + log + "'\n");
  std::filesystem::create_symlink("/bin/bash", bin / "bash");

  const std::string source = setting("EXEC_TID_CHECK_SOURCE_DIR");
  Invocation request;
  request.argv = std::vector<std::string>{source + "/quickstart", "run"};
  request.path = source + "/quickstart";
  request.env = std::vector<std::string>{"PATH=" + bin.string(),
                                         "HOME=" + scratch.string()};
  const Result result = run(request);
  EXPECT_EQ(result.exit_status, item.exit_status) << result.describe();
  EXPECT_EQ(result.out, "") << result.describe();
  EXPECT_EQ(result.err, item.err) << result.describe();
  EXPECT_EQ(with_marker(read_file(log), source, "{source}"), item.calls)
      << result.describe();
}

const std::string build = "cmake --workflow --preset run\ncmake in {source}\n";

const MachineCase machine_cases[] = {
    {"RootWithEverything", {}, "0", false, true, 0, "", build},
    // A fresh Debian 12 machine of the team's: no JSON library.
    {"RootLackingOne",
     {"nlohmann-json3-dev"},
     "0",
     false,
     true,
     0,
     "quickstart: installing nlohmann-json3-dev, for the build\n",
     "apt-get -o DPkg::Lock::Timeout=600 update\n"
     "apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=600 "
     "nlohmann-json3-dev\n" +
         build},
    {"UserWithSudo",
     {"libgmock-dev", "nlohmann-json3-dev"},
     "1000",
     true,
     true,
     0,
     "quickstart: not root: apt-get through sudo\n"
     "quickstart: installing libgmock-dev, for the build\n"
     "quickstart: installing nlohmann-json3-dev, for the build\n",
     "sudo env DEBIAN_FRONTEND=noninteractive apt-get -o "
     "DPkg::Lock::Timeout=600 update\n"
     "apt-get -o DPkg::Lock::Timeout=600 update\n"
     "sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y "
     "--no-install-recommends -o DPkg::Lock::Timeout=600 libgmock-dev "
     "nlohmann-json3-dev\n"
     "apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=600 "
     "libgmock-dev nlohmann-json3-dev\n" +
         build},
    // Nothing to install: no root is needed, and sudo is never asked.
    {"UserWithSudoAndEverything", {}, "1000", true, true, 0, "", build},
    {"UserWithoutSudo",
     {"nlohmann-json3-dev"},
     "1000",
     false,
     true,
     2,
     "quickstart: not root, and no sudo: as root, run\n"
     "quickstart:   apt-get update\n"
     "quickstart:   apt-get install --no-install-recommends "
     "nlohmann-json3-dev\n"
     "quickstart: then ./quickstart run again\n",
     ""},
    {"UserWithoutSudoAndEverything", {}, "1000", false, true, 0, "", build},
    {"NotDebian",
     {},
     "0",
     false,
     false,
     2,
     "quickstart: no apt-get and dpkg-query here: this script sets up Debian "
     "alone\n"
     "quickstart: install these, under your system's names, then run cmake "
     "--workflow --preset run:\n"
     "quickstart:   cmake ninja-build g++ libgtest-dev libgmock-dev "
     "clang-tidy-14 nlohmann-json3-dev libpugixml-dev\n",
     ""},
};
INSTANTIATE_TEST_SUITE_P(Quickstart, QuickstartRun,
                         testing::ValuesIn(machine_cases), CaseName());

// Anything but run or test is a usage error, before anything is asked of
// the machine.
TEST(Quickstart, RefusesAnUnknownCommand) {
  const std::string source = setting("EXEC_TID_CHECK_SOURCE_DIR");
  const std::string usage =
      "usage: ./quickstart run | test\n"
      "  run   install what the build lacks, build, run one self-check\n"
      "  test  install what the suite needs, fetch kernels, run the whole "
      "suite\n";
  for (const std::vector<std::string> &arguments :
       std::vector<std::vector<std::string>>{{}, {"build"}, {"run", "test"}}) {
    std::vector<std::string> argv{source + "/quickstart"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const Result result = run_command(argv);
    EXPECT_EQ(result.exit_status, 2) << result.describe();
    EXPECT_EQ(result.out, "") << result.describe();
    EXPECT_EQ(result.err, usage) << result.describe();
  }
}

} // namespace
} // namespace exec_tid_check_test
