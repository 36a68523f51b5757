// The fenced blocks of the front page and the guides, each with the kind
// that the marker on the line before it gives: <!-- block: KIND -->.
#pragma once

#include <filesystem>
#include <optional>
#include <stddef.h>
#include <string>
#include <vector>

namespace exec_tid_check_test {

enum class BlockKind {
  run,     // a reader runs it as written, after the Quick start's build
  output,  // what the run block before it prints
  skipped, // a command a reader runs that the test cannot (root-only, ...)
  text,    // not a command
};

struct GuideBlock {
  BlockKind kind = BlockKind::text;
  std::string marker;   // the KIND as written
  std::string where;    // FILE:LINE of the opening fence
  std::string body;     // the lines between the fences, each with its '\n'
  std::string language; // the first word after the opening fence: "sh"
  // For a run block: the index of the output block right after it.
  std::optional<size_t> output;
};

struct GuideBlocks {
  std::vector<GuideBlock> blocks;
  std::vector<std::string> problems; // FILE:LINE: what is wrong
};

// The blocks of a Markdown text named file. A fence without a marker, a
// marker of an unknown kind or with no fence after it, an output block
// after anything but a run block, an unended fence and an indented code
// block are problems.
GuideBlocks guide_blocks(const std::string &text, const std::string &file);

// A run block written as a terminal session, "$ COMMAND" lines and what
// they print: its commands (a "\" at a line's end goes on with the next
// line) and its output. A block without a "$ " line is all commands.
struct Session {
  std::string commands;
  std::string output;
  bool transcript = false;
};
Session session_of(const std::string &body);

// How a run block runs, in the directory the caller gives: under timeout,
// which ends it after block_seconds (SIGTERM, then SIGKILL 10 s later), in
// /bin/sh as the machine has it (dash on Debian), or in bash where the
// block names bash ("```bash"); both outputs on one pipe, and a script
// stops at its first failure.
constexpr const char *block_seconds = "300";
std::vector<std::string> block_command(const GuideBlock &block,
                                       const Session &session,
                                       const char *seconds = block_seconds);

// The text as it is compared: PIDs and times as with
// without_varying_numbers, and every word with a '/' cut to what follows
// its last '/' (a path differs from tree to tree).
std::string comparable_output(const std::string &text);

// The front page and every guide, as paths from the source tree.
std::vector<std::string> pages_in(const std::filesystem::path &source);

// The pages whose run blocks the guides' command test runs, one test each.
extern const std::vector<std::string> guide_pages;

// The kernel images a text names by their file name: "linux-image-" and
// what follows up to ".vmlinuz" or ".vmlinux", without a blank or a
// wildcard (a pattern names no one image).
std::vector<std::string> named_images(const std::string &text);

} // namespace exec_tid_check_test
