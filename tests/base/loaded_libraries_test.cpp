// What a program loads: its interpreter read from ELF program headers made
// here (either word size and byte order, broken ones refused), and the
// libraries a loader lists, through stand-in loaders whose listing and end
// the test chooses, then through the real loader of the dynamic build.
#include "case_name.h"
#include "elf_file.h"
#include "program.h"
#include "scratch_directory.h"

#include "loaded_libraries.h"

#include <elf.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace exec_tid_check_test {
namespace {

namespace fs = std::filesystem;

// One program header of a made-up ELF file: its type, and where its bytes
// lie (the bytes are the file's own, written there when they fit).
struct MadeSegment {
  std::uint32_t type = PT_LOAD;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// A number of size bytes in the byte order asked for.
void put(std::string &bytes, std::size_t at, std::uint64_t value,
         std::size_t size, bool big_endian) {
  if (bytes.size() < at + size) {
    bytes.resize(at + size, '\0');
  }
  for (std::size_t index = 0; index < size; ++index) {
    const std::size_t shift = 8 * (big_endian ? size - 1 - index : index);
    bytes[at + index] = static_cast<char>((value >> shift) & 0xff);
  }
}

// An ELF file's header and program header table, then text at
// text_offset: what the reader sees, without any code.
std::string made_elf(bool wide, bool big_endian,
                     const std::vector<MadeSegment> &segments,
                     std::uint64_t table_offset, const std::string &text,
                     std::size_t text_offset) {
  const std::size_t header_size =
      wide ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
  const std::size_t entry_size = wide ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
  std::string bytes(header_size, '\0');
  std::memcpy(bytes.data(), ELFMAG, SELFMAG);
  bytes[EI_CLASS] = static_cast<char>(wide ? ELFCLASS64 : ELFCLASS32);
  bytes[EI_DATA] = static_cast<char>(big_endian ? ELFDATA2MSB : ELFDATA2LSB);
  bytes[EI_VERSION] = EV_CURRENT;
  // e_phoff, e_phentsize and e_phnum, at their places in each word size.
  put(bytes, wide ? 32 : 28, table_offset, wide ? 8 : 4, big_endian);
  put(bytes, wide ? 54 : 42, entry_size, 2, big_endian);
  put(bytes, wide ? 56 : 44, segments.size(), 2, big_endian);
  for (std::size_t index = 0; index < segments.size(); ++index) {
    if (table_offset > 1 << 16) {
      break; // a table the file does not hold
    }
    const std::size_t at = table_offset + index * entry_size;
    bytes.resize(std::max(bytes.size(), at + entry_size), '\0');
    const MadeSegment &segment = segments[index];
    put(bytes, at, segment.type, 4, big_endian);
    put(bytes, at + (wide ? 8 : 4), segment.offset, wide ? 8 : 4, big_endian);
    put(bytes, at + (wide ? 32 : 16), segment.size, wide ? 8 : 4, big_endian);
  }
  if (!text.empty()) {
    if (bytes.size() < text_offset) {
      bytes.resize(text_offset, '\0');
    }
    bytes.replace(text_offset, text.size(), text);
  }
  return bytes;
}

constexpr char fake_loader[] = "/lib/ld-fake.so.1";
// The interpreter's path as a PT_INTERP segment holds it: NUL-ended.
const std::string interp_bytes = std::string(fake_loader) + '\0';

struct InterpreterCase {
  std::string name;
  std::string bytes;
  std::string interpreter; // what is read; empty with an error
  int error = 0;           // the errno of the refusal, 0 where it is read
};

std::ostream &operator<<(std::ostream &stream, const InterpreterCase &item) {
  return stream << item.name;
}

const InterpreterCase interpreter_cases[] = {
    {"Wide",
     made_elf(true, false, {{PT_INTERP, 0x200, interp_bytes.size()}}, 64,
              interp_bytes, 0x200),
     fake_loader, 0},
    // s390x's order, and the interpreter after a segment of another kind.
    {"NarrowBigEndian",
     made_elf(false, true,
              {{PT_LOAD, 0, 0x100}, {PT_INTERP, 0x180, interp_bytes.size()}},
              52, interp_bytes, 0x180),
     fake_loader, 0},
    {"StaticHasNone",
     made_elf(true, false, {{PT_LOAD, 0, 0x40}, {PT_NOTE, 0, 8}}, 64, "", 0),
     "", 0},
    {"InterpreterPastTheEnd",
     made_elf(true, false, {{PT_INTERP, 0x10000, 18}}, 64, "", 0), "", ENOEXEC},
    {"InterpreterLongerThanAPath",
     made_elf(true, false, {{PT_INTERP, 0x100, 8192}}, 64,
              std::string(8192, 'x'), 0x100),
     "", ENOEXEC},
    {"TablePastTheEnd",
     made_elf(true, false, {{PT_INTERP, 0x100, 8}}, 1 << 20, "", 0), "",
     ENOEXEC},
    // Its offset near the top of 64 bits: no sum may wrap around.
    {"TableAtTheTopOfTheRange",
     made_elf(true, false, {{PT_INTERP, 0x100, 8}}, UINT64_MAX - 8, "", 0), "",
     ENOEXEC},
    {"Script", "#!/bin/sh\necho OK\n", "", ENOEXEC},
    {"CutInTheIdentity",
     "\x7f"
     "EL",
     "", ENOEXEC},
    {"CutInTheHeader", made_elf(true, false, {}, 64, "", 0).substr(0, 40), "",
     ENOEXEC},
    {"NoClass",
     [] {
       std::string bytes = made_elf(true, false, {}, 64, "", 0);
       bytes[EI_CLASS] = ELFCLASSNONE;
       return bytes;
     }(),
     "", ENOEXEC},
};

class ProgramInterpreter : public ScratchDirectory,
                           public testing::WithParamInterface<InterpreterCase> {
};

TEST_P(ProgramInterpreter, IsReadFromTheProgramHeadersOrRefused) {
  const InterpreterCase &row = GetParam();
  const std::string path = write_file("program", row.bytes, 0755);
  const base::result<std::string> found = base::program_interpreter(path);
  if (row.error == 0) {
    ASSERT_TRUE(found) << found.failure().describe();
    EXPECT_EQ(*found, row.interpreter);
  } else {
    ASSERT_FALSE(found) << *found;
    EXPECT_EQ(found.failure().number, row.error) << found.failure().describe();
    EXPECT_EQ(found.failure().describe(),
              "the ELF program headers: Exec format error");
  }
}

INSTANTIATE_TEST_SUITE_P(Made, ProgramInterpreter,
                         testing::ValuesIn(interpreter_cases), CaseName());

class ProgramInterpreterOf : public ScratchDirectory {};

TEST_F(ProgramInterpreterOf, AFileThatIsNotThereIsOpensError) {
  const base::result<std::string> found =
      base::program_interpreter((scratch / "none").string());
  ASSERT_FALSE(found);
  EXPECT_EQ(found.failure().number, ENOENT);
}

// The dynamic build's interpreter, as the suite's own ELF reader finds it.
TEST_F(ProgramInterpreterOf, TheDynamicBuildIsItsOwnLinkersChoice) {
  const ElfFacts facts = elf_facts(program_path());
  if (!facts.dynamic) {
    GTEST_SKIP() << program_path() << " is linked statically";
  }
  const base::result<std::string> found =
      base::program_interpreter(program_path());
  ASSERT_TRUE(found) << found.failure().describe();
  EXPECT_EQ(*found, facts.interpreter);
}

TEST(ListedLibraries, ArePathsOfTheArrowLinesEachOnceInOrder) {
  EXPECT_EQ(base::listed_libraries(
                "\tlinux-vdso.so.1 (0x00007ffd5a1f2000)\n"
                "\tlibm.so.6 => /lib/x86_64-linux-gnu/libm.so.6 "
                "(0x00007f0b1c000000)\n"
                "\tlibmissing.so => not found\n"
                "\tlibc.so.6 => /lib/x86_64-linux-gnu/libc.so.6 "
                "(0x00007f0b1be00000)\n"
                "\tlibm.so.6 => /lib/x86_64-linux-gnu/libm.so.6 "
                "(0x00007f0b1c000000)\n"
                "\t/lib64/ld-linux-x86-64.so.2 (0x00007f0b1c200000)\n"
                "\tlibodd.so => /opt/no address"),
            (std::vector<std::string>{"/lib/x86_64-linux-gnu/libm.so.6",
                                      "/lib/x86_64-linux-gnu/libc.so.6",
                                      "/opt/no address"}));
  EXPECT_EQ(base::listed_libraries(""), std::vector<std::string>{});
}

// A stand-in loader: a script that says what the test chooses for
// --list PROGRAM, and ends as the test chooses.
class LoadedBy : public ScratchDirectory {
protected:
  void SetUp() override {
    ScratchDirectory::SetUp();
    fs::create_directories(scratch / "lib");
    fs::create_directories(scratch / "other");
    for (const char *name : {"lib/libc.so.6", "lib/libgcc_s.so.1",
                             "lib/libm.so.6", "other/libc.so.6"}) {
      write_file(name, "a library\n");
    }
  }

  std::string loader(const std::string &script) {
    return write_file("ld.so", "#!/bin/sh\n" + script, 0755);
  }
  std::string at(const std::string &name) const {
    return (scratch / name).string();
  }
  // The listing's line of a library at the scratch path name.
  std::string line(const std::string &name) const {
    return "\t" + fs::path(name).filename().string() + " => " + at(name) +
           " (0x00007f0000000000)\n";
  }
};

TEST_F(LoadedBy, IsTheLoaderThenItsListingWithTheUnwinderBesideLibc) {
  const std::string listing = "\tlinux-vdso.so.1 (0x00007ffd00000000)\n" +
                              line("lib/libm.so.6") + line("lib/libc.so.6") +
                              "\t/lib/ld-fake.so.1 (0x00007f0000001000)\n";
  const std::string interpreter = loader(
      "[ \"$1 $2\" = \"--list /the/program\" ] || exit 9\nprintf '%s' '" +
      listing + "'\n");
  const base::loaded_files found =
      base::loaded_by("/the/program", interpreter, std::chrono::seconds(30));
  EXPECT_EQ(found.problem, "");
  EXPECT_EQ(found.paths, (std::vector<std::string>{
                             interpreter, at("lib/libm.so.6"),
                             at("lib/libc.so.6"), at("lib/libgcc_s.so.1")}));
}

// The unwinder is taken only where it is, and once where the program
// names it itself.
TEST_F(LoadedBy, TakesTheUnwinderOnlyWhereItIsAndOnce) {
  const std::string interpreter =
      loader("printf '%s' '" + line("other/libc.so.6") +
             line("lib/libgcc_s.so.1") + line("lib/libc.so.6") + "'\n");
  const base::loaded_files found =
      base::loaded_by("/the/program", interpreter, std::chrono::seconds(30));
  EXPECT_EQ(found.problem, "");
  EXPECT_EQ(found.paths, (std::vector<std::string>{
                             interpreter, at("other/libc.so.6"),
                             at("lib/libgcc_s.so.1"), at("lib/libc.so.6")}));
}

struct FailedListingCase {
  std::string name;
  std::string script; // empty: no loader at all
  std::string problem;
};

std::ostream &operator<<(std::ostream &stream, const FailedListingCase &item) {
  return stream << item.name;
}

class FailedListing : public LoadedBy,
                      public testing::WithParamInterface<FailedListingCase> {};

TEST_P(FailedListing, SaysWhyAndListsNothing) {
  const FailedListingCase &row = GetParam();
  const std::string interpreter =
      row.script.empty() ? at("no-loader") : loader(row.script);
  const auto started = std::chrono::steady_clock::now();
  const base::loaded_files found =
      base::loaded_by("/the/program", interpreter, std::chrono::seconds(1));
  EXPECT_EQ(found.problem, row.problem);
  EXPECT_EQ(found.paths, std::vector<std::string>{});
  // The hanging loader is killed at its bound; a wide margin.
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            std::chrono::seconds(30));
}

const FailedListingCase failed_listing_cases[] = {
    // As ld.so ends where a library is not found.
    {"LibraryMissing",
     "echo 'libf.so: cannot open shared object file' >&2\n"
     "exit 127\n",
     "status 127"},
    {"Killed", "kill -KILL $$\n", "signal 9"},
    {"NeverEnds", "exec sleep 600\n", "no end within 1 s"},
    {"NotThere", "", "execve: No such file or directory"},
};
INSTANTIATE_TEST_SUITE_P(Loader, FailedListing,
                         testing::ValuesIn(failed_listing_cases), CaseName());

// The real loader of the dynamic build: itself first, then libc and the
// unwinder, each a file that is there.
TEST(LoadedByTheRealLoader, IsTheInterpreterLibcAndTheUnwinder) {
  const ElfFacts facts = elf_facts(program_path());
  if (!facts.dynamic) {
    GTEST_SKIP() << program_path() << " is linked statically";
  }
  const base::loaded_files found = base::loaded_by(
      program_path(), facts.interpreter, std::chrono::seconds(60));
  EXPECT_EQ(found.problem, "");
  ASSERT_FALSE(found.paths.empty());
  EXPECT_EQ(found.paths.front(), facts.interpreter);
  std::vector<std::string> names;
  for (const std::string &path : found.paths) {
    EXPECT_EQ(access(path.c_str(), R_OK), 0) << path;
    names.push_back(fs::path(path).filename().string());
  }
  for (const char *name : {"libc.so.6", "libgcc_s.so.1"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  // Each library the program names (DT_NEEDED) is among them.
  for (const std::string &needed : facts.needed) {
    EXPECT_NE(std::find(names.begin(), names.end(), needed), names.end())
        << needed;
  }
}

} // namespace
} // namespace exec_tid_check_test
