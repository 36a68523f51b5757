// The command blocks of the front page and the guides: each is marked with
// what it is, and the ones a reader runs are run, as written, in a fresh
// copy of the tree with the Quick start's build in build/dev, and print
// what the guide shows.
#include "case_name.h"
#include "guide_blocks.h"
#include "program.h"
#include "scratch_directory.h"
#include "tool_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace exec_tid_check_test {
namespace {

// The front page and every guide, as paths from the source tree.
std::vector<std::string> pages_in(const std::filesystem::path &source) {
  std::vector<std::string> pages{"README.md"};
  for (const auto &entry :
       std::filesystem::directory_iterator(source / "docs")) {
    if (entry.path().extension() == ".md") {
      pages.push_back("docs/" + entry.path().filename().string());
    }
  }
  std::sort(pages.begin(), pages.end());
  return pages;
}

struct ExtractionCase {
  std::string name;
  std::string text;
  std::vector<std::string> problems;
  std::vector<std::string> markers; // of the blocks found
};

std::ostream &operator<<(std::ostream &stream, const ExtractionCase &item) {
  return stream << item.name;
}

class BlockExtraction : public testing::TestWithParam<ExtractionCase> {};

TEST_P(BlockExtraction, FindsEachBlockAndWhatIsWrong) {
  const ExtractionCase &item = GetParam();
  const GuideBlocks found = guide_blocks(item.text, "page.md");
  EXPECT_EQ(found.problems, item.problems);
  std::vector<std::string> markers;
  for (const GuideBlock &block : found.blocks) {
    markers.push_back(block.marker);
  }
  EXPECT_EQ(markers, item.markers);
}

const ExtractionCase extraction_cases[] = {
    {"MarkedBlocksOfEveryKind",
     "# Title\n\n<!-- block: run -->\n```sh\nls\n```\n<!-- block: output "
     "-->\n```\nREADME.md\n```\n\n<!-- block: root-only -->\n```\nx\n```\n"
     "<!-- block: needs-kvm -->\n~~~\nx\n~~~\n<!-- block: needs-lab -->\n"
     "```\nx\n```\n<!-- block: needs-network -->\n```\nx\n```\n"
     "<!-- block: needs-kernels -->\n```\nx\n```\n<!-- block: long -->\n"
     "```\nx\n```\n<!-- block: text -->\n````\n```\n````\n",
     {},
     {"run", "output", "root-only", "needs-kvm", "needs-lab", "needs-network",
      "needs-kernels", "long", "text"}},
    {"BlockInAListItem",
     "1. **Run it.** Then:\n\n   <!-- block: run -->\n   ```sh\n   ls\n   "
     "```\n\n   More of the item,\n\n       indented in it.\n",
     {},
     {"run"}},
    {"BlockWithoutAMarker",
     "Text.\n\n```sh\nls\n```\n",
     {"page.md:3: a block without a <!-- block: KIND --> marker on the line "
      "before it"},
     {""}},
    {"MarkerAwayFromItsBlock",
     "<!-- block: run -->\n\n```sh\nls\n```\n",
     {"page.md:1: a marker with no block right after it",
      "page.md:3: a block without a <!-- block: KIND --> marker on the line "
      "before it"},
     {""}},
    {"UnknownKind",
     "<!-- block: runs -->\n```sh\nls\n```\n",
     {"page.md:2: a block of unknown kind \"runs\""},
     {"runs"}},
    {"OutputAfterText",
     "<!-- block: text -->\n```\na\n```\n<!-- block: output -->\n```\nb\n```\n",
     {"page.md:6: an output block that follows no run block"},
     {"text", "output"}},
    {"SecondOutput",
     "<!-- block: run -->\n```\na\n```\n<!-- block: output -->\n```\nb\n```\n"
     "<!-- block: output -->\n```\nc\n```\n",
     {"page.md:10: an output block that follows no run block"},
     {"run", "output", "output"}},
    {"UnendedBlock",
     "<!-- block: run -->\n```sh\nls\n",
     {"page.md:2: a block that is never closed"},
     {}},
    {"MarkerAtTheEnd",
     "Text.\n<!-- block: run -->\n",
     {"page.md:2: a marker with no block right after it"},
     {}},
    {"IndentedCodeBlock",
     "The run:\n\n    cmake --workflow --preset fuzz\n",
     {"page.md:3: an indented code block: fence it, with a marker"},
     {}},
};
INSTANTIATE_TEST_SUITE_P(Guides, BlockExtraction,
                         testing::ValuesIn(extraction_cases), CaseName());

// The run block's output is the output block right after it, with its
// lines as written; a list item's indent is not part of either.
TEST(Guides, OutputBlockBelongsToTheRunBeforeIt) {
  const GuideBlocks found = guide_blocks(
      "- Item:\n\n  <!-- block: run -->\n  ```sh\n  echo '  a'\n  ```\n"
      "  <!-- block: output -->\n  ```\n    a\n  ```\n",
      "page.md");
  ASSERT_EQ(found.problems, std::vector<std::string>{});
  ASSERT_EQ(found.blocks.size(), 2u);
  EXPECT_EQ(found.blocks[0].body, "echo '  a'\n");
  EXPECT_EQ(found.blocks[0].output, std::optional<size_t>(1));
  EXPECT_EQ(found.blocks[1].body, "  a\n");
  EXPECT_EQ(found.blocks[1].output, std::nullopt);
}

// The block's language is the word after its opening fence, a list
// item's too.
TEST(Guides, BlockLanguageIsTheWordAfterTheFence) {
  const GuideBlocks found = guide_blocks(
      "<!-- block: run -->\n```bash\nls\n```\n<!-- block: text -->\n```\n"
      "x\n```\n- Item:\n\n  <!-- block: run -->\n  ~~~ console extra\n"
      "  $ ls\n  ~~~\n",
      "page.md");
  ASSERT_EQ(found.problems, std::vector<std::string>{});
  std::vector<std::string> languages;
  for (const GuideBlock &block : found.blocks) {
    languages.push_back(block.language);
  }
  EXPECT_EQ(languages, (std::vector<std::string>{"bash", "", "console"}));
}

struct ShellCase {
  std::string name;
  std::string language;
  std::string body;
  int exit_status;
  std::string out;
};

std::ostream &operator<<(std::ostream &stream, const ShellCase &item) {
  return stream << item.name;
}

class BlockShell : public testing::TestWithParam<ShellCase> {};

// A block runs in /bin/sh unless it names bash: what works in bash alone
// fails there, as it would in a reader's sh; a script stops at its first
// failure, a session goes on; and a block that does not end is ended
// within the bound.
TEST_P(BlockShell, RunsAsTheBlockSays) {
  const ShellCase &item = GetParam();
  GuideBlock block;
  block.language = item.language;
  const Session session = session_of(item.body);
  const std::vector<std::string> argv = block_command(block, session);
  EXPECT_EQ(argv.at(3), item.language == "bash" ? "bash" : "/bin/sh");
  const Result result = run_command(argv);
  EXPECT_EQ(result.exit_status, item.exit_status) << result.describe();
  EXPECT_EQ(result.out, item.out) << result.describe();
}

// A block that has not ended by the bound is ended: here a bound of 1 s
// in place of block_seconds.
TEST(Guides, BlockThatHangsIsEndedAtTheBound) {
  const Session session = session_of("sleep 60\n");
  const Result result = run_command(block_command(GuideBlock{}, session, "1"));
  EXPECT_EQ(result.exit_status, 124) << result.describe();
  EXPECT_LT(result.seconds, 30.0) << result.describe();
}

const ShellCase shell_cases[] = {
    {"BashTestInSh", "sh", "[[ a == a ]] && echo same\n", 127,
     "/bin/sh: 3: [[: not found\n"},
    {"BashTestInBash", "bash", "[[ a == a ]] && echo same\n", 0, "same\n"},
    {"ConsoleIsSh", "console", "$ echo ${BASH_VERSION:-no bash}\nno bash\n", 0,
     "no bash\n"},
    {"ScriptStopsAtAFailure", "sh", "false\necho after\n", 1, ""},
    {"SessionGoesOn", "console", "$ false\n$ echo $?\n1\n", 0, "1\n"},
};
INSTANTIATE_TEST_SUITE_P(Guides, BlockShell, testing::ValuesIn(shell_cases),
                         CaseName());

struct SessionCase {
  std::string name;
  std::string body;
  std::string commands;
  std::string output;
  bool transcript;
};

std::ostream &operator<<(std::ostream &stream, const SessionCase &item) {
  return stream << item.name;
}

class BlockSession : public testing::TestWithParam<SessionCase> {};

TEST_P(BlockSession, SplitsCommandsFromOutput) {
  const SessionCase &item = GetParam();
  const Session session = session_of(item.body);
  EXPECT_EQ(session.commands, item.commands);
  EXPECT_EQ(session.output, item.output);
  EXPECT_EQ(session.transcript, item.transcript);
}

const SessionCase session_cases[] = {
    {"Script", "ls   # the files\nls -l\n", "ls   # the files\nls -l\n", "",
     false},
    {"Transcript", "$ A=1 \\\n  echo $A\n1\n$ echo $?\n0\n",
     "A=1 \\\n  echo $A\necho $?\n", "1\n0\n", true},
};
INSTANTIATE_TEST_SUITE_P(Guides, BlockSession, testing::ValuesIn(session_cases),
                         CaseName());

TEST(Guides, ComparableOutputLeavesPidsTimesAndDirectoriesOut) {
  EXPECT_EQ(comparable_output("ok 1 /work/t/build/dev/bin/exec-tid-check 2 "
                              "runs: 2 ok\nPID 41 == Exec PID 41; 0.25 s\n"
                              "tests/scripts/run-emulated: line 35: x\n"
                              "    exec_event_pids:\n      - 8726\n"
                              "      - 87x\nLeader 4821 is a zombie\n"),
            "ok 1 exec-tid-check 2 runs: 2 ok\nPID {pid} == Exec PID {pid}; "
            "{seconds} s\nrun-emulated: line 35: x\n    exec_event_pids:\n"
            "      - {pid}\n      - 87x\nLeader {pid} is a zombie\n");
}

// Every fenced block of the front page and of each guide says what it is,
// so that none goes untested without saying why.
TEST(Guides, EveryBlockIsMarked) {
  const std::filesystem::path source = setting("EXEC_TID_CHECK_SOURCE_DIR");
  size_t run_blocks = 0;
  for (const std::string &page : pages_in(source)) {
    const GuideBlocks found =
        guide_blocks(ScratchDirectory::read_file(source / page), page);
    for (const std::string &problem : found.problems) {
      ADD_FAILURE() << problem;
    }
    run_blocks += static_cast<size_t>(std::count_if(
        found.blocks.begin(), found.blocks.end(),
        [](const GuideBlock &block) { return block.kind == BlockKind::run; }));
  }
  EXPECT_GT(run_blocks, 10u);
}

// The kernel images a text names by their file name: "linux-image-" and
// what follows up to ".vmlinuz" or ".vmlinux", without a blank or a
// wildcard (a pattern names no one image).
std::vector<std::string> named_images(const std::string &text) {
  constexpr std::string_view start = "linux-image-";
  std::vector<std::string> names;
  for (size_t at = text.find(start); at != std::string::npos;
       at = text.find(start, at + 1)) {
    const size_t end = text.find_first_not_of(
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.+_-",
        at);
    std::string word = text.substr(at, end - at);
    // A sentence's full stop is not part of the name.
    while (word.ends_with('.')) {
      word.pop_back();
    }
    for (const std::string_view suffix : {".vmlinuz", ".vmlinux"}) {
      if (word.size() > suffix.size() && word.ends_with(suffix)) {
        names.push_back(word);
      }
    }
  }
  return names;
}

TEST(Guides, NamedImagesAreWords) {
  EXPECT_EQ(
      named_images("a /c/linux-image-6.1.0-61-arm64.vmlinuz b\n"
                   "`linux-image-6.12.124+deb13-riscv64.vmlinux`, "
                   "linux-image-6.1.0-*-amd64.vmlinuz linux-image-amd64 "
                   "linux-image-6.1.0-61-amd64.vmlinuz.\n"),
      (std::vector<std::string>{"linux-image-6.1.0-61-arm64.vmlinuz",
                                "linux-image-6.12.124+deb13-riscv64.vmlinux",
                                "linux-image-6.1.0-61-amd64.vmlinuz"}));
}

// Every kernel image that the front page or a guide names by its file
// name is one that the fetch gives today: those of EXEC_TID_CHECK_KERNEL_
// IMAGES (the images CI fetched, ':' between them) named linux-image-*.
TEST(FetchedKernels, AreTheImagesTheGuidesName) {
  std::vector<std::string> fetched;
  std::istringstream images(setting("EXEC_TID_CHECK_KERNEL_IMAGES"));
  for (std::string image; std::getline(images, image, ':');) {
    const std::string name = std::filesystem::path(image).filename().string();
    if (name.starts_with("linux-image-")) {
      fetched.push_back(name);
    }
  }
  if (fetched.empty()) {
    GTEST_SKIP() << "none of Debian's kernels is configured";
  }
  const std::filesystem::path source = setting("EXEC_TID_CHECK_SOURCE_DIR");
  size_t named = 0;
  for (const std::string &page : pages_in(source)) {
    for (const std::string &name :
         named_images(ScratchDirectory::read_file(source / page))) {
      ++named;
      EXPECT_NE(std::find(fetched.begin(), fetched.end(), name), fetched.end())
          << page << " names " << name
          << ", which the fetch does not give; it gives:\n"
          << testing::PrintToString(fetched);
    }
  }
  EXPECT_GT(named, 0u);
}

// The pages whose run blocks the test runs, one test each.
const std::vector<std::string> pages = {
    "README.md",
    "docs/agent-engineers.md",
    "docs/contributing.md",
    "docs/emulator-engineers.md",
    "docs/kernel-engineers.md",
    "docs/libc-engineers.md",
    "docs/performance.md",
    "docs/reading-a-report.md",
    "docs/sandbox-engineers.md",
};

TEST(Guides, EveryPageHasItsCommandTest) {
  EXPECT_EQ(pages_in(setting("EXEC_TID_CHECK_SOURCE_DIR")), pages);
}

// A fresh copy of the tree (what git tracks, and new files it does not
// ignore), with build/dev the build under test.
class GuideCommands : public ScratchDirectory,
                      public testing::WithParamInterface<std::string> {
protected:
  void SetUp() override {
    ScratchDirectory::SetUp();
    const std::string source = setting("EXEC_TID_CHECK_SOURCE_DIR");
    Result listed;
    try {
      listed = run_command({"git", "-C", source, "ls-files", "-z", "--cached",
                            "--others", "--exclude-standard"});
    } catch (const StartFailure &failure) {
      GTEST_SKIP() << "git is not installed: " << failure.what();
    }
    if (listed.exit_status != 0) {
      GTEST_SKIP() << "the source is no git tree: " << listed.describe();
    }
    clone = scratch / "exec-tid-check";
    for (size_t at = 0; at < listed.out.size();) {
      const size_t end = listed.out.find('\0', at);
      const std::string name = listed.out.substr(at, end - at);
      at = end == std::string::npos ? listed.out.size() : end + 1;
      const std::filesystem::path from = std::filesystem::path(source) / name;
      if (!std::filesystem::is_regular_file(from)) {
        continue; // deleted, not yet committed
      }
      std::filesystem::create_directories((clone / name).parent_path());
      // A file git holds in several stages (a merge not yet committed)
      // is named once for each.
      std::filesystem::copy_file(
          from, clone / name,
          std::filesystem::copy_options::overwrite_existing);
    }
    std::filesystem::create_directories(clone / "build");
    std::filesystem::create_directory_symlink(
        setting("EXEC_TID_CHECK_BUILD_DIR"), clone / "build" / "dev");
  }
  // The commands in the copy's top directory, as a reader's shell runs
  // them: block_command.
  Result run_block(const GuideBlock &block, const Session &session) const {
    Invocation request;
    request.argv = block_command(block, session);
    request.path = "timeout";
    request.search_path = true;
    request.cwd = clone.string();
    std::vector<std::string> env;
    for (const std::string &entry : environment_with({})) {
      if (entry.rfind("EXEC_TID_CHECK_", 0) != 0) {
        env.push_back(entry);
      }
    }
    request.env = env;
    return run(request);
  }

  std::filesystem::path clone;
};

TEST_P(GuideCommands, RunBlocksPrintWhatThePageShows) {
  const std::filesystem::path source = setting("EXEC_TID_CHECK_SOURCE_DIR");
  const GuideBlocks found = guide_blocks(
      ScratchDirectory::read_file(source / GetParam()), GetParam());
  ASSERT_EQ(found.problems, std::vector<std::string>{});
  for (const GuideBlock &block : found.blocks) {
    if (block.kind != BlockKind::run) {
      continue;
    }
    const Session session = session_of(block.body);
    const Result result = run_block(block, session);
    EXPECT_EQ(result.exit_status, 0) << block.where << ":\n"
                                     << block.body << result.describe();
    std::string expected = session.output;
    if (block.output) {
      expected += found.blocks.at(*block.output).body;
    }
    if (session.transcript || block.output) {
      EXPECT_EQ(comparable_output(result.out), comparable_output(expected))
          << block.where << ":\n"
          << block.body << result.describe();
    }
  }
}

std::string page_name(const testing::TestParamInfo<std::string> &info) {
  std::string name = std::filesystem::path(info.param).stem().string();
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Guides, GuideCommands, testing::ValuesIn(pages),
                         page_name);

} // namespace
} // namespace exec_tid_check_test
