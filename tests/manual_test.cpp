// The manual pages as built: each renders without a warning, has the
// sections a manual page has and documents the options its command's
// --help lists, and the runner's lists the classes its report counts. The
// tools' conventions: --version, and --help naming the options they take.
#include "case_name.h"
#include "program.h"
#include "scratch_directory.h"
#include "tool_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// The options --help lists, one a line, indented: "  --runs N  ...".
std::vector<std::string> listed_options(const std::string &help) {
  std::vector<std::string> options;
  for (const std::string &line : lines_of(help)) {
    if (line.rfind("  --", 0) == 0) {
      options.push_back(option_name(line.substr(2, line.find(' ', 2) - 2)));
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
    {"Runner", "exec-tid-check-run", "EXEC_TID_CHECK_RUNNER"},
    {"KernelTool", "exec-tid-check-kernel", "EXEC_TID_CHECK_KERNEL_TOOL"},
};
INSTANTIATE_TEST_SUITE_P(ManualPages, ManualPage, testing::ValuesIn(page_cases),
                         CaseName());

struct ToolCase {
  std::string name;
  const char *tool; // the setting that names the command
  std::string command;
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
  for (const std::string &line : lines_of(help.out)) {
    if (line.rfind("  --", 0) != 0) {
      continue;
    }
    // "  --runs N  text": one blank between the option and its value, more
    // before the text.
    const size_t blank = line.find(' ', 2);
    const std::string option = line.substr(2, blank - 2);
    const bool takes_value = line.at(blank + 1) != ' ';
    const Result alone = run_command({tool, option});
    if (takes_value) {
      EXPECT_EQ(alone.exit_status, 2) << alone.describe();
      EXPECT_EQ(alone.err.rfind(GetParam().command + ": a value must follow " +
                                    option + "\n",
                                0),
                0u)
          << alone.describe();
    } else if (option == "--help" || option == "--version") {
      EXPECT_EQ(alone.exit_status, 0) << option << alone.describe();
    } else {
      EXPECT_NE(alone.exit_status, 0) << option << alone.describe();
      EXPECT_EQ(alone.err.find("unknown option"), std::string::npos)
          << alone.describe();
    }
  }
}

const ToolCase tool_cases[] = {
    {"Runner", "EXEC_TID_CHECK_RUNNER", "exec-tid-check-run"},
    {"KernelTool", "EXEC_TID_CHECK_KERNEL_TOOL", "exec-tid-check-kernel"},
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

} // namespace
} // namespace exec_tid_check_test
