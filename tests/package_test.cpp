// What ships: no installed program carries the fault twins' wrapping, and
// the Debian package and the tarball, unpacked anywhere, hold the user
// commands in bin/ and the other builds where the packaged runner finds
// and checks them.
#include "elf_file.h"
#include "program.h"
#include "scratch_directory.h"
#include "tool_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace exec_tid_check_test {
namespace {

namespace fs = std::filesystem;

// None for a directory that is not there (a build with no other builds
// installs no libexec/).
std::vector<std::string> files_in(const fs::path &directory) {
  std::vector<std::string> names;
  if (!fs::is_directory(directory)) {
    return names;
  }
  for (const auto &entry : fs::directory_iterator(directory)) {
    if (entry.is_regular_file()) {
      names.push_back(entry.path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Every file of the tree below root, as relative paths, sorted.
std::vector<std::string> tree_of(const fs::path &root) {
  std::vector<std::string> paths;
  for (const auto &entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_directory()) {
      paths.push_back(fs::relative(entry.path(), root).string());
    }
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

void expect_no_wrapped_call(const fs::path &directory) {
  for (const std::string &name : files_in(directory)) {
    const std::string path = (directory / name).string();
    EXPECT_EQ(wrapped_symbols(elf_facts(path),
                              setting("EXEC_TID_CHECK_WRAPPED_CALLS")),
              std::vector<std::string>{})
        << path;
  }
}

Result run_command(const std::vector<std::string> &argv) {
  Invocation request;
  request.argv = argv;
  request.path = argv[0];
  request.search_path = argv[0].find('/') == std::string::npos;
  return run(request);
}

// A report with each of the directories' paths cut from the file names.
std::string with_names(std::string report,
                       const std::vector<std::string> &directories) {
  for (const std::string &directory : directories) {
    const std::string prefix = directory + "/";
    for (size_t at = report.find(prefix); at != std::string::npos;
         at = report.find(prefix, at)) {
      report.erase(at, prefix.size());
    }
  }
  return without_varying_numbers(report);
}

fs::path build_bin() { return setting("EXEC_TID_CHECK_BIN_DIR"); }

TEST(ShippedPrograms, CarryNoWrappedCall) {
  expect_no_wrapped_call(build_bin());
}

class Package : public ScratchDirectory {
protected:
  // Makes both packages of the build into scratch/out.
  void SetUp() override {
    ScratchDirectory::SetUp();
    const Result made =
        run_command({setting("EXEC_TID_CHECK_CPACK"), "--config",
                     setting("EXEC_TID_CHECK_CPACK_CONFIG"), "-G", "DEB;TGZ",
                     "-B", (scratch / "out").string()});
    ASSERT_EQ(made.exit_status, 0) << made.describe();
  }

  fs::path package_file(const std::string &extension) {
    for (const std::string &name : files_in(scratch / "out")) {
      if (name.size() > extension.size() &&
          name.compare(name.size() - extension.size(), extension.size(),
                       extension) == 0) {
        return scratch / "out" / name;
      }
    }
    ADD_FAILURE() << "no *" << extension << " made";
    return {};
  }

  // The file list the build promises below an unpacked prefix.
  static std::vector<std::string> expected_tree() {
    const std::vector<std::string> commands{
        "exec-tid-check", "exec-tid-check-kernel", "exec-tid-check-run"};
    std::vector<std::string> paths{"share/doc/exec-tid-check/README.md",
                                   "share/doc/exec-tid-check/copyright"};
    for (const std::string &name : files_in(build_bin())) {
      const bool command =
          std::find(commands.begin(), commands.end(), name) != commands.end();
      paths.push_back((command ? "bin/" : "libexec/exec-tid-check/") + name);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  // The packaged runner, named no program, checks what the build tree's
  // runner checks, and says the same of each.
  static void expect_runner_checks_every_build(const fs::path &prefix) {
    const fs::path libexec = prefix / "libexec/exec-tid-check";
    expect_no_wrapped_call(prefix / "bin");
    expect_no_wrapped_call(libexec);
    const Result packaged = run_command(
        {(prefix / "bin/exec-tid-check-run").string(), "--runs", "5"});
    EXPECT_EQ(packaged.exit_status, 0) << packaged.describe();
    const Result built = run_command(
        {(build_bin() / "exec-tid-check-run").string(), "--runs", "5"});
    EXPECT_EQ(
        with_names(packaged.out, {(prefix / "bin").string(), libexec.string()}),
        with_names(built.out, {build_bin().string()}))
        << packaged.describe();
  }
};

TEST_F(Package, DebianPackageUnpackedAnywhereChecksEveryBuild) {
  const fs::path deb = package_file(".deb");
  ASSERT_FALSE(deb.empty());
  const Result unpacked = run_command(
      {"dpkg-deb", "-x", deb.string(), (scratch / "root").string()});
  ASSERT_EQ(unpacked.exit_status, 0) << unpacked.describe();
  const fs::path prefix = scratch / "root/usr";
  EXPECT_EQ(tree_of(prefix), expected_tree());
  expect_runner_checks_every_build(prefix);
  // Its dependencies come from the files: libc6 at least.
  const Result depends =
      run_command({"dpkg-deb", "-f", deb.string(), "Depends"});
  EXPECT_EQ(depends.exit_status, 0) << depends.describe();
  // An instrumented build brings its sanitizer runtimes too.
  EXPECT_NE((", " + depends.out).find(", libc6 (>= "), std::string::npos)
      << depends.out;
  const Result recommends =
      run_command({"dpkg-deb", "-f", deb.string(), "Recommends"});
  EXPECT_EQ(recommends.out, "qemu-user, qemu-system-x86, qemu-system-arm, "
                            "qemu-system-ppc, qemu-system-misc, "
                            "qemu-system-mips\n");
}

TEST_F(Package, TarballUnpackedAnywhereChecksEveryBuild) {
  const fs::path tarball = package_file(".tar.gz");
  ASSERT_FALSE(tarball.empty());
  fs::create_directory(scratch / "root");
  const Result unpacked =
      run_command({"tar", "-xzf", tarball.string(), "-C",
                   (scratch / "root").string(), "--strip-components=1"});
  ASSERT_EQ(unpacked.exit_status, 0) << unpacked.describe();
  EXPECT_EQ(tree_of(scratch / "root"), expected_tree());
  expect_runner_checks_every_build(scratch / "root");
}

} // namespace
} // namespace exec_tid_check_test
