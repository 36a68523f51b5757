// What the program file is: the word size and linkage its build promises,
// and no library beyond libc (the program must load as fast as a C one).
#include "elf_file.h"
#include "program.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>

namespace exec_tid_check_test {
namespace {

std::vector<std::string> split(const std::string &list) {
  std::vector<std::string> items;
  std::istringstream stream(list);
  for (std::string item; std::getline(stream, item, ',');) {
    items.push_back(item);
  }
  return items;
}

// EXEC_TID_CHECK_LINKED: "static", or the libraries the program needs.
TEST(ProgramFile, NeedsOnlyTheLibrariesItsBuildPromises) {
  const char *linked = getenv("EXEC_TID_CHECK_LINKED");
  if (linked == nullptr) {
    GTEST_SKIP() << "this build promises no list of libraries "
                    "(an instrumented build brings its sanitizer runtimes)";
  }
  const ElfFacts facts = elf_facts(program_path());
  if (std::string(linked) == "static") {
    EXPECT_FALSE(facts.dynamic) << "interpreter " << facts.interpreter;
    EXPECT_TRUE(facts.needed.empty()) << testing::PrintToString(facts.needed);
  } else {
    EXPECT_TRUE(facts.dynamic);
    EXPECT_EQ(facts.needed, split(linked));
  }
}

// EXEC_TID_CHECK_ELF_CLASS: 32 or 64.
TEST(ProgramFile, HasTheWordSizeItsBuildPromises) {
  const char *word_size = getenv("EXEC_TID_CHECK_ELF_CLASS");
  if (word_size == nullptr) {
    GTEST_SKIP() << "this build promises no word size";
  }
  EXPECT_EQ(elf_facts(program_path()).wide, std::string(word_size) == "64");
}

} // namespace
} // namespace exec_tid_check_test
