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
#include <sstream>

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

// The ELF files of a directory, by name: the programs, without the
// scripts beside them.
std::vector<std::string> programs_in(const fs::path &directory) {
  std::vector<std::string> programs;
  for (const std::string &name : files_in(directory)) {
    if (ScratchDirectory::read_file(directory / name)
            .rfind("\x7f"
                   "ELF",
                   0) == 0) {
      programs.push_back(name);
    }
  }
  return programs;
}

void expect_no_wrapped_call(const fs::path &directory) {
  for (const std::string &name : programs_in(directory)) {
    const std::string path = (directory / name).string();
    EXPECT_EQ(wrapped_symbols(elf_facts(path),
                              setting("EXEC_TID_CHECK_WRAPPED_CALLS")),
              std::vector<std::string>{})
        << path;
  }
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

// Where the observers are installed, below the prefix.
constexpr const char *observers = "libexec/exec-tid-check/observers";

constexpr const char *manual_pages[] = {
    "exec-tid-check.1", "exec-tid-check-run.1", "exec-tid-check-kernel.1",
    "exec-tid-check-kernel-fetch.1", "exec-tid-check-scenario.1"};

// The files that the shipped lintian overrides let go unstripped, below
// the package's /usr.
std::vector<std::string> allowed_unstripped(const fs::path &overrides) {
  std::vector<std::string> paths;
  const std::string tag = "exec-tid-check: unstripped-binary-or-object [usr/";
  std::istringstream lines(ScratchDirectory::read_file(overrides));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(tag, 0) == 0 && line.back() == ']') {
      paths.push_back(line.substr(tag.size(), line.size() - tag.size() - 1));
    }
  }
  return paths;
}

// Every program below the installed prefix is stripped, except those the
// overrides name (no strip for their architecture where they were made).
void expect_stripped(const fs::path &prefix) {
  const std::vector<std::string> unstripped =
      allowed_unstripped(prefix / "share/lintian/overrides/exec-tid-check");
  for (const std::string directory :
       {"bin", "libexec/exec-tid-check", observers}) {
    for (const std::string &name : programs_in(prefix / directory)) {
      const std::string file = directory + "/" + name;
      const bool allowed = std::find(unstripped.begin(), unstripped.end(),
                                     file) != unstripped.end();
      EXPECT_EQ(elf_facts((prefix / file).string()).symbol_table, allowed)
          << file;
    }
  }
}

// The pages as built, compressed as Debian wants them.
void expect_manual_pages(const fs::path &man1) {
  for (const std::string page : manual_pages) {
    const std::string compressed = (man1 / (page + ".gz")).string();
    const Result unpacked = run_command({"gzip", "-dc", compressed});
    EXPECT_EQ(unpacked.exit_status, 0) << unpacked.describe();
    EXPECT_EQ(unpacked.out, ScratchDirectory::read_file(
                                setting("EXEC_TID_CHECK_MAN_DIR") + "/" + page))
        << compressed;
    // -9n: the header says "maximum compression" and holds no name (gzip
    // -N would restore none) and no time.
    const std::string bytes = ScratchDirectory::read_file(compressed);
    ASSERT_GE(bytes.size(), 10u);
    EXPECT_EQ(bytes[8], 2) << compressed << " is not compressed with -9";
    EXPECT_EQ(bytes[3] & 0x08, 0) << compressed << " holds its name";
    EXPECT_EQ(bytes.substr(4, 4), std::string(4, '\0'))
        << compressed << " holds a time";
  }
}

// The observers are installed as the build tree has them, executable: the
// scripts byte for byte, the programs stripped (expect_stripped).
void expect_observers(const fs::path &prefix) {
  const fs::path built = setting("EXEC_TID_CHECK_OBSERVER_DIR");
  const std::vector<std::string> programs = programs_in(built);
  for (const std::string &name : files_in(built)) {
    const fs::path installed =
        prefix / "libexec/exec-tid-check/observers" / name;
    if (std::find(programs.begin(), programs.end(), name) == programs.end()) {
      EXPECT_EQ(ScratchDirectory::read_file(installed),
                ScratchDirectory::read_file(built / name))
          << installed;
    }
    EXPECT_EQ(fs::status(installed).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read |
                  fs::perms::group_exec | fs::perms::others_read |
                  fs::perms::others_exec)
        << installed;
  }
}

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
        "exec-tid-check", "exec-tid-check-kernel",
        "exec-tid-check-kernel-fetch", "exec-tid-check-run",
        "exec-tid-check-scenario"};
    std::vector<std::string> paths{"share/doc/exec-tid-check/README.md",
                                   "share/doc/exec-tid-check/changelog.gz",
                                   "share/doc/exec-tid-check/copyright",
                                   "share/lintian/overrides/exec-tid-check",
                                   "libexec/exec-tid-check/run-emulated",
                                   "share/bash-completion/completions/"
                                   "exec-tid-check-kernel",
                                   "share/bash-completion/completions/"
                                   "exec-tid-check-run"};
    for (const std::string page : manual_pages) {
      paths.push_back("share/man/man1/" + page + ".gz");
    }
    for (const std::string &name : files_in(build_bin())) {
      const bool command =
          std::find(commands.begin(), commands.end(), name) != commands.end();
      paths.push_back((command ? "bin/" : "libexec/exec-tid-check/") + name);
    }
    // The observers, beside the other builds as in the build tree.
    for (const std::string &name :
         files_in(setting("EXEC_TID_CHECK_OBSERVER_DIR"))) {
      paths.push_back(std::string(observers) + "/" + name);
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
  expect_stripped(prefix);
  expect_observers(prefix);
  expect_manual_pages(prefix / "share/man/man1");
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

// Every installed path that the front page, the guides and the manual pages
// name (/usr/bin/exec-tid-check..., /usr/libexec/exec-tid-check/...) is a
// file or a directory of the package: a reader who copies a command finds
// what it names.
TEST_F(Package, DocumentsNameOnlyPackagedPaths) {
  const fs::path source = setting("EXEC_TID_CHECK_SOURCE_DIR");
  std::vector<fs::path> documents{source / "README.md"};
  for (const std::string directory : {"docs", "man"}) {
    for (const auto &entry : fs::directory_iterator(source / directory)) {
      if (entry.is_regular_file()) {
        documents.push_back(entry.path());
      }
    }
  }
  const std::vector<std::string> tree = expected_tree();
  // A tree built without the other builds of the program (the sanitizers'
  // has only the native one) packages none of them; the documents name
  // them as the full package holds them.
  const bool every_build = fs::exists(build_bin() / "exec-tid-check-static");
  const std::string_view other_build = "libexec/exec-tid-check/exec-tid-check-";
  std::string unpackaged;
  for (const fs::path &document : documents) {
    const std::string text = ScratchDirectory::read_file(document);
    for (const std::string prefix :
         {"/usr/bin/exec-tid-check", "/usr/libexec/exec-tid-check"}) {
      for (size_t at = text.find(prefix); at != std::string::npos;
           at = text.find(prefix, at + 1)) {
        size_t end = at;
        while (end < text.size() &&
               (isalnum(static_cast<unsigned char>(text[end])) != 0 ||
                std::string_view("._/-").find(text[end]) !=
                    std::string_view::npos)) {
          ++end;
        }
        std::string path = text.substr(at + 5, end - at - 5);
        while (!path.empty() && (path.back() == '/' || path.back() == '.')) {
          path.pop_back();
        }
        const bool packaged = std::any_of(
            tree.begin(), tree.end(), [&path](const std::string &file) {
              return file == path || file.rfind(path + "/", 0) == 0;
            });
        if (!packaged && (every_build || !path.starts_with(other_build))) {
          unpackaged += document.filename().string() + ": /usr/" + path + "\n";
        }
      }
    }
  }
  EXPECT_EQ(unpackaged, "");
}

// lintian, the Debian checker, finds no error or warning but those the
// package overrides, each with its reason.
TEST_F(Package, LintianFindsNothingThatIsNotOverridden) {
  const fs::path deb = package_file(".deb");
  ASSERT_FALSE(deb.empty());
  Result lintian;
  try {
    lintian = run_command({"lintian", deb.string()});
  } catch (const StartFailure &failure) {
    GTEST_SKIP() << "lintian cannot be run here (Debian package lintian): "
                 << failure.what();
  }
  EXPECT_EQ(lintian.exit_status, 0) << lintian.describe();
  EXPECT_EQ(lintian.out, "") << lintian.describe();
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
  expect_stripped(scratch / "root");
  expect_observers(scratch / "root");
  expect_runner_checks_every_build(scratch / "root");
}

} // namespace
} // namespace exec_tid_check_test
