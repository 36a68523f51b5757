// The command blocks of the front page and the guides: each is marked with
// what it is, and its commands are split and compared as a reader's shell
// would; the run blocks themselves run in guide_commands_test.cpp.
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

// Checks the helpers behind the guides' command blocks against texts whose results are written out
// by hand. The table-driven suites take one small Markdown text or block body at a time through
// guide_blocks, session_of and block_command, and one of them runs the resulting command in a real
// shell. The plain tests cover pairing, languages, the time bound, output comparison and image
// names. Two more read the source tree that the EXEC_TID_CHECK_SOURCE_DIR setting names, so they
// depend on the guides as they stand there.
struct ExtractionCase {
  std::string name;
  std::string text;
  // The complete messages in order, each with the page and a line counted from 1; empty for a
  // well-formed text.
  std::vector<std::string> problems;
  std::vector<std::string> markers; // of the blocks found
};

// GoogleTest prints a failing parameter through this operator; without it the message would show
// the struct's raw bytes.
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
  // Comparing whole vectors checks number and order too. A block without a marker still counts, as
  // "", and an unknown kind keeps its word as written, here "runs".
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
  // Fatal on purpose: the subscripts below would read past the end if a block were lost.
  ASSERT_EQ(found.blocks.size(), 2u);
  EXPECT_EQ(found.blocks[0].body, "echo '  a'\n");
  // The link is the output block's index in blocks, not its text.
  EXPECT_EQ(found.blocks[0].output, std::optional<size_t>(1));
  // Only the item's two-space indent goes: four spaces before the a become two, just what the echo
  // above prints.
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
  // A bare fence gives "", and "console extra" gives only its first word. The extra parentheses
  // keep the commas in the braces from splitting the macro's arguments.
  EXPECT_EQ(languages, (std::vector<std::string>{"bash", "", "console"}));
}

struct ShellCase {
  std::string name;
  std::string language;
  std::string body;
  int exit_status;
  // Holds the shell's own error messages too, as BashTestInSh shows.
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
  // The shell is the fourth argument, so a change to what block_command puts before it must change
  // this index. Any language but bash, console included, expects /bin/sh.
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
  // 124 is the status with which timeout reports that the time ran out.
  EXPECT_EQ(result.exit_status, 124) << result.describe();
  // Wide enough for a slow machine, yet well under the 60 s that a sleep left to finish would
  // take.
  EXPECT_LT(result.seconds, 30.0) << result.describe();
}

// BashTestInSh and ConsoleIsSh need a /bin/sh that is not bash: bash knows [[ under that name too,
// and sets BASH_VERSION. In SessionGoesOn the failed command leaves 1 for the next to print, and
// the status is that of the last echo, 0.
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
  // True when the body has prompts. The guide command test then compares output even if no output
  // block follows.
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
    // Non-fatal, so one run lists the problems of every page.
    for (const std::string &problem : found.problems) {
      ADD_FAILURE() << problem;
    }
    run_blocks += static_cast<size_t>(std::count_if(
        found.blocks.begin(), found.blocks.end(),
        [](const GuideBlock &block) { return block.kind == BlockKind::run; }));
  }
  // Guards against an empty pass: if no pages or blocks were found, the loop above would report
  // nothing.
  EXPECT_GT(run_blocks, 10u);
}

// Directories, backticks and the sentence's closing period are not part of a name, but the plus
// sign is. The pattern with * and the package name linux-image-amd64, which has no image suffix,
// are left out.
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

// GuideCommands is instantiated from guide_pages, so a page in the tree but not in that list would
// never have its run blocks run. The order must match as well.
TEST(Guides, EveryPageHasItsCommandTest) {
  EXPECT_EQ(pages_in(setting("EXEC_TID_CHECK_SOURCE_DIR")), guide_pages);
}

} // namespace
} // namespace exec_tid_check_test
