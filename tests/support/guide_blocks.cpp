/*
 * Parses Markdown pages into fenced blocks, turns a block into a shell command, and reduces output
 * to a form that leaves out what varies between runs. guide_blocks walks a page line by line,
 * collects problems instead of throwing, and ties each output block to the run block before it.
 * session_of then splits a block's body into commands and expected output, and block_command needs
 * both the block and that session. comparable_output, pages_in and named_images stand apart from
 * this path and work on plain text or the source tree.
 */
#include "guide_blocks.h"

#include "tool_paths.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string_view>

namespace exec_tid_check_test {
namespace {

constexpr std::string_view marker_start = "<!-- block: ";
constexpr std::string_view marker_end = " -->";

// The kinds a marker may name: what a reader runs for the test, the
// reasons a command is not run here, and what is not a command.
struct KindName {
  std::string_view name;
  BlockKind kind;
};
// Several markers share BlockKind::skipped; the word itself stays in the block's marker, so the
// reason is not lost.
constexpr std::array<KindName, 9> kind_names{{
    {"run", BlockKind::run},
    {"output", BlockKind::output},
    {"root-only", BlockKind::skipped},
    {"needs-kvm", BlockKind::skipped},
    {"needs-lab", BlockKind::skipped},
    {"needs-network", BlockKind::skipped},
    {"needs-kernels", BlockKind::skipped},
    {"long", BlockKind::skipped},
    {"text", BlockKind::text},
}};

std::string_view without_indent(std::string_view line) {
  // Only spaces count as indentation; a line that starts with a tab is returned as it is.
  const size_t first = line.find_first_not_of(' ');
  return first == std::string_view::npos ? std::string_view{}
                                         : line.substr(first);
}

// The fence a line opens or closes a block with (a run of three or more
// "`" or "~"), empty for any other line.
std::string_view fence_of(std::string_view line) {
  const std::string_view bare = without_indent(line);
  if (bare.empty() || (bare[0] != '`' && bare[0] != '~')) {
    return {};
  }
  // The run of the first character alone, so "```sh" gives "```"; a line that is all fence is
  // returned whole.
  const std::string_view fence =
      bare.substr(0, bare.find_first_not_of(bare[0]));
  return fence.size() >= 3 ? fence : std::string_view{};
}

// A list item ("- ", "* ", "1. "), whose continuation lines are indented.
bool is_list_item(std::string_view line) {
  const std::string_view bare = without_indent(line);
  if (bare.substr(0, 2) == "- " || bare.substr(0, 2) == "* ") {
    return true;
  }
  // The index of the first character that is no digit, which is also the number's length: 2 for
  // "12. x". Zero means no number, and npos means nothing follows it.
  const size_t digits = bare.find_first_not_of("0123456789");
  return digits != 0 && digits != std::string_view::npos &&
         bare.substr(digits, 2) == ". ";
}

// The marker's kind as written, or nullopt for a line that is no marker.
std::optional<std::string> marker_of(std::string_view line) {
  // The size test keeps the start and the end from sharing a space: "<!-- block: -->" matches
  // both, but has 15 characters where 16 are needed.
  const std::string_view bare = without_indent(line);
  if (bare.substr(0, marker_start.size()) != marker_start ||
      bare.size() < marker_start.size() + marker_end.size() ||
      bare.substr(bare.size() - marker_end.size()) != marker_end) {
    return std::nullopt;
  }
  return std::string(
      bare.substr(marker_start.size(),
                  bare.size() - marker_start.size() - marker_end.size()));
}

} // namespace

GuideBlocks guide_blocks(const std::string &text, const std::string &file) {
  GuideBlocks found;
  std::istringstream lines(text);
  std::optional<std::string> marker; // on the line before this one
  std::string marker_where;
  std::optional<GuideBlock> open;
  std::string open_fence;    // the fence that opened it
  size_t open_indent = 0;    // a block in a list item is indented with it
  std::string previous;      // the line before this one
  std::string last_nonblank; // before the blank lines above this one
  int number = 0;
  const auto problem = [&found](const std::string &where,
                                const std::string &what) {
    found.problems.push_back(where + ": " + what);
  };
  for (std::string line; std::getline(lines, line);) {
    ++number;
    const std::string where = file + ":" + std::to_string(number);
    const std::string_view fence = fence_of(line);
    // Inside a block each line is either its closing fence or body text, so markers and indented
    // lines there are not examined.
    if (open) {
      // A closing fence is of the opening one's character, at least as
      // long, with nothing after it.
      if (!fence.empty() && fence[0] == open_fence[0] &&
          fence.size() >= open_fence.size() &&
          fence.size() == without_indent(line).size()) {
        found.blocks.push_back(*open);
        open.reset();
      } else {
        // Removes at most the opening fence's indentation. With open_indent 2, "    x" becomes "
        // x" and " x" becomes "x"; for a blank line find_first_not_of gives npos, and the bound on
        // line.size() below keeps substr in range.
        const size_t indent =
            std::min(open_indent, line.find_first_not_of(' '));
        open->body += line.substr(std::min(indent, line.size())) + "\n";
      }
      previous = line;
      continue;
    }
    if (!fence.empty()) {
      GuideBlock block;
      block.where = where;
      {
        const std::string_view info = without_indent(line).substr(fence.size());
        // The language is the first word after the fence: "sh" for "```sh title".
        const size_t start = info.find_first_not_of(' ');
        if (start != std::string_view::npos) {
          block.language =
              std::string(info.substr(start, info.find(' ', start) - start));
        }
      }
      // A block with a missing or unknown marker is reported but still recorded, so the blocks
      // after it are parsed as usual.
      if (!marker) {
        problem(where, "a block without a <!-- block: KIND --> marker on the "
                       "line before it");
      } else {
        block.marker = *marker;
        bool known = false;
        for (const KindName &kind : kind_names) {
          if (kind.name == *marker) {
            block.kind = kind.kind;
            known = true;
          }
        }
        if (!known) {
          problem(where, "a block of unknown kind \"" + *marker + "\"");
        }
      }
      open = block;
      // A copy, because fence is a view into line, which the next getline overwrites.
      open_fence = std::string(fence);
      open_indent = line.find_first_not_of(' ');
      marker.reset();
      previous = line;
      continue;
    }
    // The marker was on the line before and this line opens no block, so even one blank line
    // between the two is a problem.
    if (marker) {
      problem(marker_where, "a marker with no block right after it");
      marker.reset();
    }
    if (std::optional<std::string> kind = marker_of(line)) {
      marker = kind;
      marker_where = where;
    } else if (line.rfind("    ", 0) == 0 && previous.empty() &&
               !last_nonblank.empty() && last_nonblank[0] != ' ' &&
               !is_list_item(last_nonblank)) {
      problem(where, "an indented code block: fence it, with a marker");
    }
    if (!line.empty()) {
      last_nonblank = line;
    }
    previous = line;
  }
  // An unclosed block is only reported; it never joins found.blocks.
  if (open) {
    problem(open->where, "a block that is never closed");
  }
  if (marker) {
    problem(marker_where, "a marker with no block right after it");
  }
  // Each output block belongs to the run block right before it.
  for (size_t at = 0; at < found.blocks.size(); ++at) {
    if (found.blocks[at].kind != BlockKind::output) {
      continue;
    }
    if (at == 0 || found.blocks[at - 1].kind != BlockKind::run ||
        found.blocks[at - 1].output) {
      problem(found.blocks[at].where,
              "an output block that follows no run block");
    } else {
      // An index into found.blocks, so it holds only while the blocks keep their order. Prose may
      // stand between the two blocks, but a second output block in a row has an output block
      // before it and is a problem.
      found.blocks[at - 1].output = at;
    }
  }
  return found;
}

Session session_of(const std::string &body) {
  Session session;
  std::istringstream lines(body);
  bool going_on = false; // the command line before ended in '\'
  for (std::string line; std::getline(lines, line);) {
    // A continued command line belongs to the commands even without "$ ". The body "$ echo a \",
    // "b", "a b" gives the first two lines as commands and "a b" as output.
    if (going_on) {
      session.commands += line + "\n";
    } else if (line.rfind("$ ", 0) == 0) {
      // From the first "$ " line on, unprefixed lines are output; in a body without one, all the
      // lines are commands.
      session.transcript = true;
      session.commands += line.substr(2) + "\n";
    } else if (session.transcript) {
      session.output += line + "\n";
      // Skips the test for a trailing backslash, so output that ends in one does not turn the next
      // line into a command.
      continue;
    } else {
      session.commands += line + "\n";
    }
    going_on = !line.empty() && line.back() == '\\';
  }
  return session;
}

std::vector<std::string> block_command(const GuideBlock &block,
                                       const Session &session,
                                       const char *seconds) {
  // The shell gets standard error merged into standard output, in the order written. A plain
  // script stops at its first failing command through set -e, while a transcript goes on as a
  // terminal session would. timeout sends KILL 10 s after its first signal if the command is still
  // running.
  return {"timeout",
          "--kill-after=10",
          seconds,
          block.language == "bash" ? "bash" : "/bin/sh",
          "-c",
          std::string("exec 2>&1\n") + (session.transcript ? "" : "set -e\n") +
              session.commands};
}

namespace {

// A line "- 1234" of a YAML list of thread IDs, as "- {pid}", and the
// scenario launcher's "Leader 1234 is a zombie" as "Leader {pid} ...".
std::string without_listed_ids(const std::string &text) {
  std::istringstream lines(text);
  std::string result;
  constexpr std::string_view leader = "Leader ";
  for (std::string line; std::getline(lines, line);) {
    const size_t item = line.find_first_not_of(' ');
    // The rest of the item must be digits to its end: "  - 1234" becomes "  - {pid}", while "- 12
    // files" stays.
    if (item != std::string::npos && line.compare(item, 2, "- ") == 0 &&
        line.size() > item + 2 &&
        line.find_first_not_of("0123456789", item + 2) == std::string::npos) {
      line = line.substr(0, item) + "- {pid}";
    }
    // Searching from beyond the end of a short line gives npos, so this may come before the test
    // for the prefix. For "Leader 1234 is a zombie" digits is 11, and the text from there on is
    // kept.
    const size_t digits = line.find_first_not_of("0123456789", leader.size());
    if (line.starts_with(leader) && digits > leader.size() &&
        digits != std::string::npos) {
      line = std::string(leader) + "{pid}" + line.substr(digits);
    }
    result += line + "\n";
  }
  // The loop ends each line with a newline, so one is taken back where the text had none at its
  // end.
  if (!text.empty() && text.back() != '\n') {
    result.pop_back();
  }
  return result;
}

} // namespace

std::string comparable_output(const std::string &text) {
  const std::string numbers = without_listed_ids(without_varying_numbers(text));
  std::string result;
  size_t at = 0;
  while (at < numbers.size()) {
    const size_t end = numbers.find_first_of(" \n", at);
    const std::string word =
        numbers.substr(at, end == std::string::npos ? end : end - at);
    // Keeps what follows a word's last slash, so "/tmp/build/tool" and "./tool" both become
    // "tool". The spaces and newlines between words are copied, so layout still counts.
    const size_t slash = word.rfind('/');
    result += slash == std::string::npos ? word : word.substr(slash + 1);
    if (end == std::string::npos) {
      break;
    }
    result += numbers[end];
    at = end + 1;
  }
  return result;
}

std::vector<std::string> pages_in(const std::filesystem::path &source) {
  std::vector<std::string> pages{"README.md"};
  for (const auto &entry :
       std::filesystem::directory_iterator(source / "docs")) {
    if (entry.path().extension() == ".md") {
      pages.push_back("docs/" + entry.path().filename().string());
    }
  }
  // Directory iteration has no set order. Sorting by bytes puts "README.md" before "docs/", the
  // order in which guide_pages is written.
  std::sort(pages.begin(), pages.end());
  return pages;
}

const std::vector<std::string> guide_pages = {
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

std::vector<std::string> named_images(const std::string &text) {
  constexpr std::string_view start = "linux-image-";
  std::vector<std::string> names;
  // Repeated names are returned each time they occur, in the order of the text.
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
    // Must follow the removal of full stops, or a name at the end of a sentence would not match.
    // Words without either suffix, such as a bare package name, are passed over.
    for (const std::string_view suffix : {".vmlinuz", ".vmlinux"}) {
      if (word.size() > suffix.size() && word.ends_with(suffix)) {
        names.push_back(word);
      }
    }
  }
  return names;
}

} // namespace exec_tid_check_test
