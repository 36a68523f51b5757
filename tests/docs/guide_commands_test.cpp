// The run blocks of the front page and the guides, run as written in a
// fresh copy of the tree with the Quick start's build in build/dev: each
// prints what the guide shows.
#include "guide_blocks.h"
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

INSTANTIATE_TEST_SUITE_P(Guides, GuideCommands, testing::ValuesIn(guide_pages),
                         page_name);

} // namespace
} // namespace exec_tid_check_test
