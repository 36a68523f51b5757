// exec-tid-check-kernel-fetch over stand-ins for apt-get, apt-cache and
// dpkg-deb, first on PATH: an archive whose meta packages stand for
// versioned kernels, some of which it does not serve, or that cannot be
// reached at all. What it prints, what lands in the cache, its status.
#include "case_name.h"
#include "program.h"
#include "scratch_directory.h"
#include "tool_paths.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

namespace exec_tid_check_test {
namespace {

// Runs the fetch tool as a child process against a made-up package archive and compares its
// status, both output streams and the files left in the cache. archive() writes the shell scripts
// that answer for the package tools, so a test calls it before fetch(), which puts their directory
// first on PATH. The cache lives as long as one test, which lets a second fetch() meet what the
// first one stored. The usage cases at the end need no scripts, since the tool refuses those calls
// before it asks an archive.
class KernelFetch : public ScratchDirectory {
protected:
  void SetUp() override {
    ScratchDirectory::SetUp();
    // The tests ask for Debian 12 kernels, whose archive key is in this file. GTEST_SKIP() returns
    // from SetUp(), and GoogleTest then leaves out the test body, so no test runs with the cache
    // path still empty.
    if (!std::filesystem::exists(
            "/usr/share/keyrings/debian-archive-bookworm-stable.gpg")) {
      GTEST_SKIP() << "debian-archive-keyring has no Debian 12 key here";
    }
    std::filesystem::create_directory(scratch / "bin");
    // Just the name is fixed here; the tool has to create the directory itself.
    cache = (scratch / "cache").string();
  }

  // The stand-ins: the archive's suites, whether its lists can be
  // updated, which packages it lists but does not serve (404).
  void archive(bool reachable, const std::string &unserved) {
    // The script compares "$*", the arguments joined by blanks, so a call with other options falls
    // through to the last branch and fails with status 1. A download writes "deb of $3" into the
    // current directory under the name without its architecture: linux-image-6.1.0-61-arm64:arm64
    // becomes linux-image-6.1.0-61-arm64_1_all.deb. The unserved list is matched between blanks,
    // so it must name a package exactly as the tool passes it, architecture included.
    write_file(
        "bin/apt-get",
        "#!/bin/sh\n"
        "case \"$*\" in\n"
        "'--print-uris update')\n"
        "  for suite in bookworm bookworm-updates trixie; do\n"
        "    echo \"'http://archive.test/debian/dists/$suite/InRelease' x 0\"\n"
        "  done\n"
        "  echo \"'http://archive.test/security/dists/bookworm-security/"
        "InRelease' x 0\" ;;\n"
        "'-q update')\n" +
            std::string(reachable ? "  echo Reading package lists... ;;\n"
                                  : "  echo 'E: archive.test: no route' >&2\n"
                                    "  exit 100 ;;\n") +
            "'-qq download '*)\n"
            "  case \" " +
            unserved +
            " \" in *\" $3 \"*)\n"
            "    echo \"E: Failed to fetch $3  404  Not Found\" >&2; exit 100 "
            ";;\n"
            "  esac\n"
            "  echo \"deb of $3\" >\"${3%:*}_1_all.deb\" ;;\n"
            "*) echo \"apt-get stand-in: $*\" >&2; exit 1 ;;\n"
            "esac\n",
        0755);
    // arm64's meta package stands for -61-, which an older -59- preceded.
    write_file("bin/apt-cache",
               "#!/bin/sh\n"
               "case \"$1 $2\" in\n"
               "'depends linux-image-arm64:arm64')\n"
               "  printf 'linux-image-arm64:arm64\\n  Depends: "
               "linux-image-6.1.0-61-arm64:arm64\\n' ;;\n"
               "'show linux-image-arm64:arm64')\n"
               "  printf 'Depends: linux-image-6.1.0-61-arm64\\n\\nDepends: "
               "linux-image-6.1.0-59-arm64\\n' ;;\n"
               "'show '*) printf 'Package: %s\\nSize: 60043212\\n' \"$2\" ;;\n"
               "*) echo \"apt-cache stand-in: $*\" >&2; exit 1 ;;\n"
               "esac\n",
               0755);
    // The package's files: its image under boot/, named by the version.
    write_file("bin/dpkg-deb",
               "#!/bin/sh\n"
               "[ \"$1\" = --fsys-tarfile ] || exit 1\n"
               "name=${2##*/}; name=${name%%_*}\n"
               "tree=$(mktemp -d)\n"
               "mkdir \"$tree/boot\"\n"
               "cat \"$2\" >\"$tree/boot/vmlinuz-${name#linux-image-}\"\n"
               "tar -C \"$tree\" -c ./boot\n"
               "rm -rf \"$tree\"\n",
               0755);
  }

  Result fetch(const std::vector<std::string> &arguments) {
    // A usage case that adds its own --cache therefore gives the option twice; here the arguments
    // are releases and architectures.
    std::vector<std::string> argv{setting("EXEC_TID_CHECK_KERNEL_FETCH"),
                                  "--cache", cache};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // getenv() returns null for an unset variable, which must not be appended to a string. The
    // rest of PATH has to stay, because the scripts themselves call mktemp, tar, cat and rm.
    const char *path = getenv("PATH");
    return run_command(argv, {"PATH=" + (scratch / "bin").string() + ":" +
                              (path != nullptr ? path : "/usr/bin:/bin")});
  }

  // Puts {cache} in place of the scratch path, which differs from run to run, so that expected
  // texts can be constants.
  std::string said(const std::string &text) {
    return with_marker(text, cache, "{cache}");
  }

  std::string cache;
};

// Expected at the start of standard error even when the lists then cannot be updated. It holds the
// {cache} marker, so it is compared with the result of said(), not with the raw text.
constexpr const char *lists =
    "exec-tid-check-kernel-fetch: Debian 12: the package lists, into "
    "{cache}/debian-12\n";

TEST_F(KernelFetch, FetchesTheCurrentImageOnceAndSaysSo) {
  archive(true, "");
  const Result first = fetch({"12", "arm64"});
  EXPECT_EQ(first.exit_status, 0) << first.describe();
  EXPECT_EQ(said(first.out), "{cache}/linux-image-6.1.0-61-arm64.vmlinuz\n");
  // The two sizes have different sources. 60 MB is the Size field that apt-cache show prints,
  // 60043212 bytes in units of a million; 0 MiB is the stored image, which is just 40 bytes of
  // text here.
  EXPECT_EQ(said(first.err),
            std::string(lists) +
                "exec-tid-check-kernel-fetch: Debian 12 arm64: downloading "
                "linux-image-6.1.0-61-arm64 (60 MB)\n"
                "exec-tid-check-kernel-fetch: Debian 12 arm64: "
                "linux-image-6.1.0-61-arm64, 0 MiB\n"
                "exec-tid-check-kernel-fetch: 1 kernel in {cache}: 1 fetched "
                "now, 0 in the cache already\n");
  // The text shows the whole path of the image: apt-get wrote it into the .deb, dpkg-deb packed it
  // as boot/vmlinuz-6.1.0-61-arm64, and the tool stored that member under the package's name.
  EXPECT_EQ(read_file(cache + "/linux-image-6.1.0-61-arm64.vmlinuz"),
            "deb of linux-image-6.1.0-61-arm64:arm64\n");
  // Its own apt configuration, with the machine's archive and Debian 12's
  // suites; the download's scratch directory is gone.
  const std::string sources =
      read_file(cache + "/debian-12/sources.list.d/debian-12.sources");
  // The comparison stops before the key's path. The apt-get script also offers trixie, which must
  // not appear, and a bookworm-security suite under another base address, which must not be mixed
  // into this entry.
  EXPECT_EQ(sources.substr(0, sources.find("Signed-By")),
            "Types: deb\nURIs: http://archive.test/debian/\nSuites: bookworm "
            "bookworm-updates\nComponents: main\n");
  std::vector<std::string> left;
  for (const auto &entry : std::filesystem::directory_iterator(cache)) {
    left.push_back(entry.path().filename().string());
  }
  // directory_iterator gives its entries in no particular order.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{
                      "debian-12", "linux-image-6.1.0-61-arm64.vmlinuz"}));

  // The release is given by its other name this time, and must lead to the same cached file.
  const Result again = fetch({"bookworm", "arm64"});
  EXPECT_EQ(again.exit_status, 0) << again.describe();
  EXPECT_EQ(again.out, first.out);
  // The lists are updated again, because they tell which version is current; the download is what
  // the cache saves.
  EXPECT_EQ(said(again.err),
            std::string(lists) +
                "exec-tid-check-kernel-fetch: Debian 12 arm64: "
                "linux-image-6.1.0-61-arm64, in the cache already\n"
                "exec-tid-check-kernel-fetch: 1 kernel in {cache}: 0 fetched "
                "now, 1 in the cache already\n");
}

// An archive may list a version whose file it does not serve (yet): the
// newest older one it serves is taken.
TEST_F(KernelFetch, TakesAnOlderVersionWhereTheCurrentIsNotServed) {
  // The meta package still depends on -61-, so the tool tries that first and gets status 100 from
  // apt-get. It then reads the versions from apt-cache show, where -59- comes second.
  archive(true, "linux-image-6.1.0-61-arm64:arm64");
  const Result result = fetch({"12", "arm64"});
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(said(result.out), "{cache}/linux-image-6.1.0-59-arm64.vmlinuz\n");
  EXPECT_EQ(
      said(result.err),
      std::string(lists) +
          "exec-tid-check-kernel-fetch: Debian 12 arm64: downloading "
          "linux-image-6.1.0-61-arm64 (60 MB)\n"
          "E: Failed to fetch linux-image-6.1.0-61-arm64:arm64  404  Not "
          "Found\n"
          "exec-tid-check-kernel-fetch: Debian 12 arm64: "
          "linux-image-6.1.0-61-arm64:arm64 cannot be fetched, trying "
          "linux-image-arm64:arm64's older versions\n"
          "exec-tid-check-kernel-fetch: Debian 12 arm64: downloading "
          "linux-image-6.1.0-59-arm64 (60 MB)\n"
          "exec-tid-check-kernel-fetch: Debian 12 arm64: "
          "linux-image-6.1.0-59-arm64, 0 MiB\n"
          "exec-tid-check-kernel-fetch: 1 kernel in {cache}: 1 fetched now, 0 "
          "in the cache already\n");
}

TEST_F(KernelFetch, AnArchiveThatCannotBeReachedLeavesItsKernelsOut) {
  archive(false, "");
  const Result result = fetch({"12", "arm64"});
  // Status 1 tells an archive failure from bad usage, which is 2.
  EXPECT_EQ(result.exit_status, 1) << result.describe();
  EXPECT_EQ(result.out, "");
  // The reason in brackets is the line apt-get wrote to standard error before it exited with 100.
  EXPECT_EQ(said(result.err),
            std::string(lists) +
                "exec-tid-check-kernel-fetch: Debian 12's kernels left out: "
                "its archive cannot be reached (E: archive.test: no route)\n"
                "exec-tid-check-kernel-fetch: 0 kernels in {cache}: 0 fetched "
                "now, 0 in the cache already; left out: Debian 12 arm64\n");
}

struct UsageCase {
  std::string name;
  std::vector<std::string> arguments;
  std::string first_line; // of standard error
};

// GoogleTest prints a failed case's parameter through this operator.
std::ostream &operator<<(std::ostream &stream, const UsageCase &item) {
  return stream << item.name;
}

// Built on ScratchDirectory alone, so these cases also run where the Debian 12 key is not
// installed.
class KernelFetchUsage : public ScratchDirectory,
                         public testing::WithParamInterface<UsageCase> {};

// Bad usage is status 2, before anything is fetched or the cache made.
TEST_P(KernelFetchUsage, IsRefusedWithItsReason) {
  std::vector<std::string> argv{setting("EXEC_TID_CHECK_KERNEL_FETCH"),
                                "--cache", (scratch / "cache").string()};
  argv.insert(argv.end(), GetParam().arguments.begin(),
              GetParam().arguments.end());
  const Result result = run_command(argv);
  EXPECT_EQ(result.exit_status, 2) << result.describe();
  EXPECT_EQ(result.out, "");
  // Without a line feed find() gives npos, npos + 1 wraps to 0 and the compared text is empty,
  // which matches no case.
  EXPECT_EQ(result.err.substr(0, result.err.find('\n') + 1),
            GetParam().first_line);
  EXPECT_FALSE(std::filesystem::exists(scratch / "cache"));
}

const UsageCase usage_cases[] = {
    {"UnknownRelease",
     {"14"},
     "exec-tid-check-kernel-fetch: 14 is no release (12, 13, bookworm, "
     "trixie) nor architecture (amd64 rt-amd64 arm64 armhf i386 ppc64el s390x "
     "mips64el riscv64)\n"},
    {"UnknownOption",
     {"--arch", "arm64"},
     "exec-tid-check-kernel-fetch: unknown option --arch\n"},
    {"EmptyCache",
     {"--cache", ""},
     "exec-tid-check-kernel-fetch: --cache: an empty directory name\n"},
    {"NoKernelOfTheArchitecture",
     {"13", "i386"},
     "exec-tid-check-kernel-fetch: Debian 13: no i386 kernel (Debian 13 "
     "builds none)\n"},
};
// The names from CaseName() become parts of the test names, so they must be unique and free of
// blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(KernelFetch, KernelFetchUsage,
                         testing::ValuesIn(usage_cases), CaseName());

} // namespace
} // namespace exec_tid_check_test
