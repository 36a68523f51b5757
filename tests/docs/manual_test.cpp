// The manual pages as built: each renders without a warning, has the
// sections a manual page has and documents the options its command's
// --help lists, and the runner's lists the classes its report counts. The
// tools' conventions: --version, and --help naming the options they take.
#include "case_name.h"
#include "kernel_tool_run.h"
#include "program.h"
#include "scratch_directory.h"
#include "stand_in_images.h"
#include "tool_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>

namespace exec_tid_check_test {
namespace {

std::string page_path(const std::string &name) {
  return setting("EXEC_TID_CHECK_MAN_DIR") + "/" + name + ".1";
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(line);
  }
  return lines;
}

// A heading's title as it reads: "EXIT STATUS" from ".SH EXIT STATUS".
std::string title_of(const std::string &line, const std::string &macro) {
  if (line.rfind(macro + " ", 0) != 0) {
    return {};
  }
  std::string title = line.substr(macro.size() + 1);
  if (title.size() >= 2 && title.front() == '"' && title.back() == '"') {
    title = title.substr(1, title.size() - 2);
  }
  return title;
}

std::vector<std::string> headings(const std::string &page) {
  std::vector<std::string> titles;
  for (const std::string &line : lines_of(page)) {
    if (const std::string title = title_of(line, ".SH"); !title.empty()) {
      titles.push_back(title);
    }
  }
  return titles;
}

// The first word of the tag of each .TP item under the heading (".SH
// OPTIONS", ".SS Run classes"), up to the next heading of its level or
// above, with roff's "\-" read as "-".
std::vector<std::string> tags_under(const std::string &page,
                                    const std::string &heading) {
  const bool subsection = heading.rfind(".SS ", 0) == 0;
  std::vector<std::string> tags;
  bool inside = false;
  bool tag_next = false;
  for (const std::string &line : lines_of(page)) {
    if (line.rfind(".SH ", 0) == 0 ||
        (subsection && line.rfind(".SS ", 0) == 0)) {
      inside = line == heading;
    } else if (inside && line == ".TP") {
      tag_next = true;
    } else if (tag_next) {
      tag_next = false;
      std::istringstream words(line);
      std::string macro;
      std::string word;
      words >> macro >> word;
      for (size_t at = word.find("\\-"); at != std::string::npos;
           at = word.find("\\-", at)) {
        word.erase(at, 1);
      }
      tags.push_back(word);
    }
  }
  return tags;
}

// "--runs" of "--runs N" or "--runs=N".
std::string option_name(const std::string &word) {
  return word.substr(0, word.find('='));
}

// The options the page documents, sorted.
std::vector<std::string> documented_options(const std::string &page) {
  std::vector<std::string> options;
  for (const std::string &tag : tags_under(page, ".SH OPTIONS")) {
    if (tag.rfind("--", 0) == 0) {
      options.push_back(option_name(tag));
    }
  }
  std::sort(options.begin(), options.end());
  return options;
}

// An option as --help lists it: "  -n, --runs N   text", or
// "      --timeout SECONDS  text" for one without a short form.
struct ListedOption {
  std::string short_form; // "-n"; empty: none
  std::string name;       // "--runs"
  bool takes_value = false;
};

std::optional<ListedOption> listed_option(const std::string &line) {
  ListedOption listed;
  size_t from = 0;
  if (line.size() > 6 && line.rfind("  -", 0) == 0 && line[3] != '-' &&
      line.compare(4, 2, ", ") == 0) {
    listed.short_form = line.substr(2, 2);
    from = 6;
  } else if (line.rfind("      --", 0) == 0) {
    from = 6;
  } else {
    return std::nullopt;
  }
  const size_t blank = std::min(line.find(' ', from), line.size());
  listed.name = line.substr(from, blank - from);
  // One blank between the option and its value, more before the text.
  listed.takes_value = blank + 1 < line.size() && line[blank + 1] != ' ';
  return listed;
}

// The options --help lists, sorted.
std::vector<std::string> listed_options(const std::string &help) {
  std::vector<std::string> options;
  for (const std::string &line : lines_of(help)) {
    if (const std::optional<ListedOption> listed = listed_option(line)) {
      options.push_back(option_name(listed->name));
    }
  }
  std::sort(options.begin(), options.end());
  return options;
}

struct PageCase {
  std::string name;
  std::string page;
  const char *tool; // the setting that names the command; null: no --help
};

std::ostream &operator<<(std::ostream &stream, const PageCase &item) {
  return stream << item.name;
}

class ManualPage : public testing::TestWithParam<PageCase> {};

TEST_P(ManualPage, RendersWithoutAWarning) {
  const std::string path = page_path(GetParam().page);
  const Result groff = run_command({"groff", "-man", "-ww", "-z", path});
  EXPECT_EQ(groff.exit_status, 0) << groff.describe();
  EXPECT_EQ(groff.err, "");
  EXPECT_EQ(groff.out, "");
  const Result man = run_command({"man", "--warnings", "-l", path});
  EXPECT_EQ(man.exit_status, 0) << man.describe();
  EXPECT_EQ(man.err, "");
  EXPECT_NE(man.out.find("EXIT STATUS"), std::string::npos) << man.out;
}

TEST_P(ManualPage, HasTheSectionsOfAManualPage) {
  const std::vector<std::string> expected{
      "NAME",        "SYNOPSIS", "DESCRIPTION", "OPTIONS",
      "EXIT STATUS", "EXAMPLES", "SEE ALSO"};
  EXPECT_EQ(headings(ScratchDirectory::read_file(page_path(GetParam().page))),
            expected);
}

// The program keeps its roles by its arguments: no option at all.
TEST_P(ManualPage, DocumentsTheOptionsThatHelpLists) {
  const std::vector<std::string> documented = documented_options(
      ScratchDirectory::read_file(page_path(GetParam().page)));
  if (GetParam().tool == nullptr) {
    EXPECT_EQ(documented, std::vector<std::string>{});
    return;
  }
  const Result help = run_command({setting(GetParam().tool), "--help"});
  EXPECT_EQ(help.exit_status, 0) << help.describe();
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(listed_options(help.out), documented) << help.out;
  EXPECT_NE(documented, std::vector<std::string>{});
}

const PageCase page_cases[] = {
    {"Program", "exec-tid-check", nullptr},
    {"ScenarioLauncher", "exec-tid-check-scenario", nullptr},
    {"Runner", "exec-tid-check-run", "EXEC_TID_CHECK_RUNNER"},
    {"KernelTool", "exec-tid-check-kernel", "EXEC_TID_CHECK_KERNEL_TOOL"},
    {"KernelFetch", "exec-tid-check-kernel-fetch",
     "EXEC_TID_CHECK_KERNEL_FETCH"},
};
INSTANTIATE_TEST_SUITE_P(ManualPages, ManualPage, testing::ValuesIn(page_cases),
                         CaseName());

struct ToolCase {
  std::string name;
  const char *tool; // the setting that names the command
  std::string command;
  size_t short_forms; // of the options --help lists
};

std::ostream &operator<<(std::ostream &stream, const ToolCase &item) {
  return stream << item.name;
}

class ToolConventions : public testing::TestWithParam<ToolCase> {};

TEST_P(ToolConventions, VersionPrintsTheNameAndTheProjectsVersion) {
  const Result result = run_command({setting(GetParam().tool), "--version"});
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(result.out, GetParam().command + " " +
                            setting("EXEC_TID_CHECK_VERSION") + "\n");
  EXPECT_EQ(result.err, "");
}

// The options --help lists are the ones the command takes: alone, one
// listed with a value wants the value, --help and --version answer, and
// any other flag is taken (the call then lacks what it acts on).
TEST_P(ToolConventions, EveryOptionThatHelpListsIsTaken) {
  const std::string tool = setting(GetParam().tool);
  const Result help = run_command({tool, "--help"});
  size_t short_forms = 0;
  for (const std::string &line : lines_of(help.out)) {
    const std::optional<ListedOption> listed = listed_option(line);
    if (!listed) {
      continue;
    }
    std::vector<std::string> forms{listed->name};
    if (!listed->short_form.empty()) {
      forms.push_back(listed->short_form);
      ++short_forms;
    }
    for (const std::string &option : forms) {
      const Result alone = run_command({tool, option});
      if (listed->takes_value) {
        EXPECT_EQ(alone.exit_status, 2) << alone.describe();
        EXPECT_EQ(alone.err.rfind(GetParam().command +
                                      ": a value must follow " + option + "\n",
                                  0),
                  0u)
            << alone.describe();
      } else if (listed->name == "--help" || listed->name == "--version" ||
                 listed->name == "--list") {
        EXPECT_EQ(alone.exit_status, 0) << option << alone.describe();
      } else {
        // A flag is taken: the call then fails on the file it names.
        const Result flagged = run_command({tool, option, "/nonexistent/file"});
        EXPECT_NE(flagged.exit_status, 0) << option << flagged.describe();
        EXPECT_NE(flagged.err.find("/nonexistent/file"), std::string::npos)
            << flagged.describe();
        EXPECT_EQ(flagged.err.find("unknown option"), std::string::npos)
            << flagged.describe();
        EXPECT_EQ(alone.err.find("unknown option"), std::string::npos)
            << alone.describe();
      }
    }
  }
  // -n, -j, -h and -V; the kernel fetch's -h and -V.
  EXPECT_EQ(short_forms, GetParam().short_forms) << help.out;
}

// --help and -h print the same; its first part, up to "Options:", the
// usage of the commonest forms, fits a terminal of 24 rows, and no line of
// the whole text is wider than 80 columns.
TEST_P(ToolConventions, HelpsCommonestFormsFitATerminal) {
  const std::string tool = setting(GetParam().tool);
  const Result help = run_command({tool, "--help"});
  EXPECT_EQ(help.exit_status, 0) << help.describe();
  const Result short_help = run_command({tool, "-h"});
  EXPECT_EQ(short_help.out, help.out);
  const std::vector<std::string> lines = lines_of(help.out);
  const auto options = std::find(lines.begin(), lines.end(), "Options:");
  ASSERT_NE(options, lines.end()) << help.out;
  EXPECT_LE(options - lines.begin(), 24) << help.out;
  for (const std::string &line : lines) {
    EXPECT_LE(line.size(), 80u) << line;
  }
  const Result version = run_command({tool, "-V"});
  EXPECT_EQ(version.exit_status, 0) << version.describe();
  EXPECT_EQ(version.out, GetParam().command + " " +
                             setting("EXEC_TID_CHECK_VERSION") + "\n");
}

const ToolCase tool_cases[] = {
    {"Runner", "EXEC_TID_CHECK_RUNNER", "exec-tid-check-run", 4},
    {"KernelTool", "EXEC_TID_CHECK_KERNEL_TOOL", "exec-tid-check-kernel", 4},
    {"KernelFetch", "EXEC_TID_CHECK_KERNEL_FETCH",
     "exec-tid-check-kernel-fetch", 2},
};
INSTANTIATE_TEST_SUITE_P(Tools, ToolConventions, testing::ValuesIn(tool_cases),
                         CaseName());

// "# ... N runs: N ok, N fail, ...; ": the names of the classes that the
// runner's totals line counts, in its order.
std::vector<std::string> counted_classes(const std::string &report) {
  const size_t from = report.rfind(" runs: ");
  const size_t to = report.find("; ", from);
  std::vector<std::string> names;
  std::istringstream counts(report.substr(from + 7, to - from - 7));
  for (std::string count; std::getline(counts, count, ',');) {
    names.push_back(count.substr(count.rfind(' ') + 1));
  }
  return names;
}

TEST(ManualPages, RunnerPageDescribesEveryClassItsReportCounts) {
  const std::string stand_in =
      setting("EXEC_TID_CHECK_STAND_INS") + "/stand-in-ok-own-pid";
  const Result report =
      run_command({setting("EXEC_TID_CHECK_RUNNER"), "--runs", "1", stand_in});
  ASSERT_EQ(report.exit_status, 0) << report.describe();
  const std::vector<std::string> classes = counted_classes(report.out);
  EXPECT_EQ(classes.size(), 6u) << report.out;
  EXPECT_EQ(
      tags_under(ScratchDirectory::read_file(page_path("exec-tid-check-run")),
                 ".SS Run classes"),
      classes);
}

// The words of a shell command line: blanks split them, quotes keep a
// word whole (and mark it as no option), a backslash before the line's
// end joins the next line.
std::vector<std::string> shell_words(const std::string &line) {
  std::vector<std::string> words;
  std::string word;
  char quote = 0;
  bool in_word = false;
  for (const char character : line) {
    if (quote != 0) {
      word += character;
      quote = character == quote ? 0 : quote;
    } else if (character == ' ' || character == '\t') {
      if (in_word) {
        words.push_back(word);
      }
      word.clear();
      in_word = false;
    } else {
      quote = character == '\'' || character == '"' ? character : 0;
      word += character;
      in_word = true;
    }
  }
  if (in_word) {
    words.push_back(word);
  }
  return words;
}

// "--runs" of "[--runs", "--runs=5", "--runs]" or "(--runs,".
std::string option_of(std::string word) {
  word.erase(0, word.find_first_not_of("[("));
  word = option_name(word);
  word.erase(word.find_last_not_of("]),.:;") + 1);
  return word;
}

// Where a guide calls a tool with an option: the tool's name, the option,
// and the line, for the message.
struct OptionUse {
  std::string tool;
  std::string option;
  std::string where;
};

// Each option after a tool's name in a command, up to the end of the
// command (a pipe, a list, a redirection, a comment).
void options_in(const std::string &command, const std::string &where,
                std::vector<OptionUse> &uses) {
  std::string tool;
  for (const std::string &word : shell_words(command)) {
    if (word == "|" || word == "||" || word == "&&" || word == ";" ||
        word.rfind('#', 0) == 0 || word.rfind('>', 0) == 0 ||
        word.rfind("2>", 0) == 0) {
      tool.clear();
      continue;
    }
    const std::string name = word.substr(word.rfind('/') + 1);
    if (name == "exec-tid-check-run" || name == "exec-tid-check-kernel") {
      tool = name;
    } else if (!tool.empty() && word.find_first_of("'\"") != 0) {
      const std::string option = option_of(word);
      if (option.rfind("--", 0) == 0 && option.size() > 2) {
        uses.push_back({tool, option, where});
      }
    }
  }
}

// The commands of a guide: its code blocks' lines (with a backslash's
// continuation) and its code spans.
std::vector<OptionUse> options_used(const std::filesystem::path &guide) {
  std::vector<OptionUse> uses;
  std::istringstream lines(ScratchDirectory::read_file(guide));
  bool in_block = false;
  std::string command;
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    const std::string where =
        guide.filename().string() + ":" + std::to_string(number);
    if (line.rfind("```", 0) == 0) {
      in_block = !in_block;
      continue;
    }
    if (in_block) {
      if (!line.empty() && line.back() == '\\') {
        command += line.substr(0, line.size() - 1) + " ";
        continue;
      }
      options_in(command + line, where, uses);
      command.clear();
      continue;
    }
    for (size_t open = line.find('`'); open != std::string::npos;) {
      const size_t close = line.find('`', open + 1);
      if (close == std::string::npos) {
        break;
      }
      options_in(line.substr(open + 1, close - open - 1), where, uses);
      open = line.find('`', close + 1);
    }
  }
  return uses;
}

// Every option that the front page and each guide give a tool is one that
// the tool's --help lists: a guide cannot teach an option that is gone.
TEST(Guides, EveryOptionTheyUseIsInTheToolsHelp) {
  const std::filesystem::path source = setting("EXEC_TID_CHECK_SOURCE_DIR");
  std::vector<std::filesystem::path> pages{source / "README.md"};
  for (const char *guide :
       {"kernel-engineers.md", "sandbox-engineers.md", "emulator-engineers.md",
        "libc-engineers.md", "performance.md", "contributing.md",
        "reading-a-report.md"}) {
    pages.push_back(source / "docs" / guide);
    ASSERT_TRUE(std::filesystem::exists(pages.back())) << pages.back();
  }
  std::map<std::string, std::vector<std::string>> listed;
  for (const auto &[tool, variable] :
       {std::pair{"exec-tid-check-run", "EXEC_TID_CHECK_RUNNER"},
        std::pair{"exec-tid-check-kernel", "EXEC_TID_CHECK_KERNEL_TOOL"}}) {
    const Result help = run_command({setting(variable), "--help"});
    ASSERT_EQ(help.exit_status, 0) << help.describe();
    listed[tool] = listed_options(help.out);
  }
  std::map<std::string, size_t> checked;
  for (const std::filesystem::path &page : pages) {
    for (const OptionUse &use : options_used(page)) {
      const std::vector<std::string> &options = listed.at(use.tool);
      EXPECT_TRUE(
          std::binary_search(options.begin(), options.end(), use.option))
          << use.where << ": " << use.tool << " " << use.option
          << " is not in its --help";
      ++checked[use.tool];
    }
  }
  // The guides do call both tools with options, and --bisect among them.
  EXPECT_GT(checked["exec-tid-check-run"], 10u);
  EXPECT_GT(checked["exec-tid-check-kernel"], 10u);
  const std::vector<OptionUse> kernel_guide =
      options_used(source / "docs" / "kernel-engineers.md");
  EXPECT_TRUE(std::any_of(
      kernel_guide.begin(), kernel_guide.end(),
      [](const OptionUse &use) { return use.option == "--bisect"; }));
}

// A script of docs/kernel-engineers.md for git bisect run: the code
// block that starts with its name.
std::string bisect_script(const std::filesystem::path &guide,
                          const std::string &name) {
  const std::string text = ScratchDirectory::read_file(guide);
  const std::string start = "```sh\n#!/bin/sh\n# " + name + ":";
  const size_t at = text.find(start);
  if (at == std::string::npos) {
    return {};
  }
  const size_t from = at + 6;
  return text.substr(from, text.find("```", from) - from);
}

// A stand-in kernel tree's history, by what each commit's build makes:
// "good", "bad!" (a guest with a point not ok), "panic" (a guest that
// stops without a report), "wedge" (a guest that falls silent once its
// report has begun) or "broken" (no image); and the guide's script that
// bisects it.
struct HistoryCase {
  const char *name;
  std::string script;
  std::vector<std::string> states;
  size_t first_bad;
  size_t skipped;
};

std::ostream &operator<<(std::ostream &stream, const HistoryCase &item) {
  return stream << item.name;
}

class GitBisect : public ScratchDirectory,
                  public testing::WithParamInterface<HistoryCase> {
protected:
  // git in the tree, its output kept; fails the test where git fails.
  std::string git(const std::vector<std::string> &arguments,
                  const std::vector<std::string> &settings = {}) {
    Invocation request;
    std::vector<std::string> argv{"git", "-C", (scratch / "tree").string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    request.argv = argv;
    request.search_path = true;
    request.env = environment_with(settings);
    const Result result = run(request);
    EXPECT_EQ(result.exit_status, 0) << result.describe();
    return result.out;
  }
  // One commit of the stand-in tree: what its build makes.
  std::string commit(const std::string &state) {
    write_file("tree/state", state);
    write_file("tree/commit", std::to_string(++commits_) + "\n");
    git({"add", "-A"});
    git({"commit", "-q", "-m", state});
    return git({"rev-parse", "HEAD"}).substr(0, 40);
  }

private:
  int commits_ = 0;
};

// The guide's script, as the guide has it, over a stand-in kernel tree
// whose Makefile builds a bzImage (in the tree, or in O=) that a stand-in
// qemu boots: a commit that does not build, or whose kernel gives no
// verdict, is skipped, and git names the first commit whose guest reports
// a point not ok or wedges in its report. The guest's run timeout of 1 s
// makes a silence of 4 s a wedge.
TEST_P(GitBisect, RunFindsTheFirstBadCommitAndSkipsWhatCannotBeJudged) {
  const HistoryCase &item = GetParam();
  if (run_command({"sh", "-c", "command -v git"}).exit_status != 0) {
    GTEST_SKIP() << "git is not installed";
  }
  const std::string script = bisect_script(
      std::filesystem::path(setting("EXEC_TID_CHECK_SOURCE_DIR")) / "docs" /
          "kernel-engineers.md",
      item.script);
  ASSERT_FALSE(script.empty());
  write_file("check-exec.sh", script, 0755);
  write_file("saved.config", "CONFIG_STAND_IN=y\n");
  std::filesystem::create_directories(scratch / "bin");
  std::filesystem::create_symlink(setting("EXEC_TID_CHECK_KERNEL_TOOL"),
                                  scratch / "bin" / "exec-tid-check-kernel");
  // The guest's verdict is the last word of the image its commit built.
  write_file(
      "bin/qemu-system-x86_64",
      "#!/bin/sh\n"
      "while [ $# -gt 0 ]; do [ \"$1\" = -kernel ] && kernel=$2; "
      "shift; done\n"
      "[ \"$(tail -c 5 \"$kernel\")\" = panic ] && exec printf "
      "'Kernel panic - not syncing: stand-in\\r\\n'\n"
      "printf 'exec-tid-check-run: guest report begins\\r\\n'\n"
      "printf 'TAP version 13\\r\\n1..1\\r\\n'\n"
      "[ \"$(tail -c 5 \"$kernel\")\" = wedge ] && exec sleep 600\n"
      "if [ \"$(tail -c 4 \"$kernel\")\" = good ]; then\n"
      "  printf 'ok 1 /bin/exec-tid-check 2 runs: 2 ok\\r\\n'; status=0\n"
      "else\n"
      "  printf 'not ok 1 /bin/exec-tid-check 2 runs: 2 fail\\r\\n'; "
      "status=1\n"
      "fi\n"
      "printf 'exec-tid-check-run: guest report ends, status "
      "%s\\r\\n' $status\n",
      0755);
  std::filesystem::create_directories(scratch / "tree");
  write_file("tree/Makefile", "O ?= .\n"
                              "olddefconfig:\n\t@test -f $(O)/.config\n"
                              "bzImage:\n\t@sh build.sh $(O)\n");
  // Each build notes make's flags: the job count the script gave it.
  write_file("tree/build.sh",
             "printf '%s\\n' \"$MAKEFLAGS\" >> '" +
                 (scratch / "make-flags").string() +
                 "'\n"
                 "state=$(cat state)\n"
                 "[ \"$state\" = broken ] && exit 2\n"
                 "mkdir -p \"$1/arch/x86/boot\"\n"
                 "cat image > \"$1/arch/x86/boot/bzImage\"\n"
                 "printf '%s' \"$state\" >> \"$1/arch/x86/boot/bzImage\"\n");
  write_file("tree/image", bzimage());
  write_file("tree/.gitignore", "/arch/\n/.config\n");
  git({"init", "-q"});
  git({"config", "user.email", "tests@exec-tid-check.org"});
  git({"config", "user.name", "tests"});
  std::vector<std::string> commits;
  for (const std::string &state : item.states) {
    commits.push_back(commit(state));
  }
  git({"bisect", "start", commits.back(), commits.front()});
  Invocation request;
  request.argv = std::vector<std::string>{
      "git",    "-C",  (scratch / "tree").string(),
      "bisect", "run", (scratch / "check-exec.sh").string()};
  request.search_path = true;
  request.env = environment_with(
      {"PATH=" + (scratch / "bin").string() + ":/usr/bin:/bin",
       "EXEC_CHECK_CONFIG=" + (scratch / "saved.config").string(),
       "EXEC_CHECK_BUILD=" + (scratch / "build").string(), "EXEC_CHECK_JOBS=3",
       "EXEC_CHECK_OPTIONS=--append exec_tid_check.timeout=1"});
  const Result bisected = run(request);
  EXPECT_EQ(bisected.exit_status, 0) << bisected.describe();
  EXPECT_NE(bisected.out.find(commits.at(item.first_bad) +
                              " is the first bad commit"),
            std::string::npos)
      << bisected.describe();
  const std::string log = git({"bisect", "log"});
  EXPECT_NE(log.find("# skip: [" + commits.at(item.skipped) + "]"),
            std::string::npos)
      << log;
  // Every build ran with the job count of EXEC_CHECK_JOBS.
  std::istringstream flags(read_file(scratch / "make-flags"));
  size_t builds = 0;
  for (std::string line; std::getline(flags, line); ++builds) {
    EXPECT_EQ(line.rfind(" -j3 ", 0), 0u) << line;
  }
  EXPECT_GT(builds, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Guides, GitBisect,
    testing::Values(
        HistoryCase{"ABuildThatFails",
                    "check-exec.sh",
                    {"good", "good", "good", "broken", "good", "bad!", "bad!"},
                    5,
                    3},
        HistoryCase{"AKernelThatPanics",
                    "check-exec.sh",
                    {"good", "good", "good", "panic", "good", "bad!", "bad!"},
                    5,
                    3},
        HistoryCase{"AKernelThatWedgesInItsReport",
                    "check-exec.sh",
                    {"good", "good", "good", "panic", "good", "wedge", "wedge"},
                    5,
                    3},
        HistoryCase{
            "AKernelThatWedgesBuiltInAnotherDirectory",
            "check-exec-o.sh",
            {"good", "good", "good", "broken", "good", "wedge", "wedge"},
            5,
            3}),
    CaseName());

} // namespace
} // namespace exec_tid_check_test
