/*
 * Loads an ELF file whole into memory and gathers facts from its header, segments, dynamic section
 * and symbol tables. elf_facts takes word size and byte order from the identification bytes, then
 * runs read_elf with the matching Layout, so one set of templates serves both word sizes. ElfBytes
 * holds the contents and checks offsets against their size, so a file cut short ends in a
 * std::runtime_error, to which elf_facts adds the path. wrapped_symbols and host_machine work on
 * the facts gathered this way.
 */
#include "elf_file.h"

#include <elf.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace exec_tid_check_test {
namespace {

// The whole file, with reads of its records in its own byte order.
class ElfBytes {
public:
  // swapped is true where the file's byte order differs from the host's, not where the file is
  // big-endian.
  ElfBytes(std::string contents, bool swapped)
      : contents_(std::move(contents)), swapped_(swapped) {}

  // The record at offset, its fields in the host's byte order.
  template <typename Record> Record record(uint64_t offset) const {
    Record result{};
    // Subtracting after the first test keeps a huge offset from wrapping round, as offset + sizeof
    // result could.
    if (offset > contents_.size() ||
        contents_.size() - offset < sizeof result) {
      throw std::runtime_error("ELF record outside the file");
    }
    // A copy, since a record in the file need not be aligned for its type. The bytes stay as the
    // file has them: each multi-byte field must still go through value().
    memcpy(&result, contents_.data() + offset, sizeof result);
    return result;
  }

  // A field of a record read by record().
  template <typename Field> Field value(Field field) const {
    if (!swapped_) {
      return field;
    }
    // The field's own size picks the swap, and the casts to unsigned and back let signed fields
    // such as d_tag through with their bits intact.
    if constexpr (sizeof field == 2) {
      return static_cast<Field>(
          __builtin_bswap16(static_cast<uint16_t>(field)));
    } else if constexpr (sizeof field == 4) {
      return static_cast<Field>(
          __builtin_bswap32(static_cast<uint32_t>(field)));
    } else if constexpr (sizeof field == 8) {
      return static_cast<Field>(
          __builtin_bswap64(static_cast<uint64_t>(field)));
    } else {
      return field;
    }
  }

  std::string text(uint64_t offset) const {
    if (offset >= contents_.size()) {
      throw std::runtime_error("ELF string outside the file");
    }
    // The string ends at its NUL or, where there is none, at the end of the file.
    return std::string(
        contents_.c_str() + offset,
        strnlen(contents_.data() + offset, contents_.size() - offset));
  }

private:
  std::string contents_;
  bool swapped_;
};

// One word size's records.
template <typename Header, typename ProgramHeader, typename Dynamic,
          typename Section, typename Symbol>
struct Layout {
  using header = Header;
  using program_header = ProgramHeader;
  using dynamic = Dynamic;
  using section = Section;
  using symbol = Symbol;
};
using Layout32 =
    Layout<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn, Elf32_Shdr, Elf32_Sym>;
using Layout64 =
    Layout<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn, Elf64_Shdr, Elf64_Sym>;

// The file offset of a virtual address, through the loadable segments.
template <typename ProgramHeader>
uint64_t file_offset(const ElfBytes &file,
                     const std::vector<ProgramHeader> &segments,
                     uint64_t address) {
  for (const auto &segment : segments) {
    const uint64_t start = file.value(segment.p_vaddr);
    // Only the p_filesz bytes that the file holds count; an address in a segment's zero-filled
    // tail has no offset and throws below. With p_vaddr 0x400000 and p_offset 0x1000, address
    // 0x400200 is at 0x1200.
    if (file.value(segment.p_type) == PT_LOAD && address >= start &&
        address < start + file.value(segment.p_filesz)) {
      return address - start + file.value(segment.p_offset);
    }
  }
  throw std::runtime_error("address outside the loadable segments");
}

template <typename L>
void read_dynamic(const ElfBytes &file,
                  const std::vector<typename L::program_header> &segments,
                  uint64_t offset, ElfFacts &facts) {
  // Names are kept as offsets until the loop ends, because DT_STRTAB may come after the DT_NEEDED
  // entries that refer to it.
  std::vector<uint64_t> name_offsets;
  uint64_t strings = 0;
  // Without a DT_NULL entry the walk ends when record() throws at the end of the file.
  for (uint64_t at = offset;; at += sizeof(typename L::dynamic)) {
    const auto entry = file.template record<typename L::dynamic>(at);
    const auto tag = file.value(entry.d_tag);
    if (tag == DT_NULL) {
      break;
    }
    if (tag == DT_NEEDED) {
      name_offsets.push_back(file.value(entry.d_un.d_val));
    } else if (tag == DT_STRTAB) {
      // DT_STRTAB holds a virtual address, unlike p_offset and sh_offset, so it needs the segments
      // to find its place in the file.
      strings = file_offset(file, segments, file.value(entry.d_un.d_ptr));
    }
  }
  for (const uint64_t name : name_offsets) {
    facts.needed.push_back(file.text(strings + name));
  }
}

template <typename L>
void read_segments(const ElfBytes &file, const typename L::header &header,
                   ElfFacts &facts) {
  // All the segments are read before any is acted on, since resolving an address in PT_DYNAMIC may
  // need a PT_LOAD that is listed later.
  std::vector<typename L::program_header> segments;
  for (unsigned index = 0; index < file.value(header.e_phnum); ++index) {
    segments.push_back(file.template record<typename L::program_header>(
        file.value(header.e_phoff) + index * file.value(header.e_phentsize)));
  }
  for (const auto &segment : segments) {
    const uint32_t type = file.value(segment.p_type);
    // PT_DYNAMIC alone does not set dynamic: a static position-independent program has that
    // segment but no interpreter.
    if (type == PT_INTERP) {
      facts.dynamic = true;
      facts.interpreter = file.text(file.value(segment.p_offset));
    } else if (type == PT_DYNAMIC) {
      read_dynamic<L>(file, segments, file.value(segment.p_offset), facts);
    }
  }
}

template <typename L>
void read_symbols(const ElfBytes &file, const typename L::header &header,
                  ElfFacts &facts) {
  const auto section_at = [&](uint64_t index) {
    return file.template record<typename L::section>(
        file.value(header.e_shoff) + index * file.value(header.e_shentsize));
  };
  for (unsigned index = 0; index < file.value(header.e_shnum); ++index) {
    const auto table = section_at(index);
    const uint32_t type = file.value(table.sh_type);
    facts.symbol_table = facts.symbol_table || type == SHT_SYMTAB;
    // An entry size of zero is skipped here because it is the divisor below.
    if ((type != SHT_SYMTAB && type != SHT_DYNSYM) ||
        file.value(table.sh_entsize) == 0) {
      continue;
    }
    // A symbol table's sh_link is the index of the section that holds its names.
    const uint64_t strings =
        file.value(section_at(file.value(table.sh_link)).sh_offset);
    const uint64_t count =
        file.value(table.sh_size) / file.value(table.sh_entsize);
    // Entry 0 is the reserved null symbol. With sh_size 72 and sh_entsize 24 the count is 3, and
    // entries 1 and 2 are read.
    for (uint64_t number = 1; number < count; ++number) {
      const auto symbol = file.template record<typename L::symbol>(
          file.value(table.sh_offset) + number * file.value(table.sh_entsize));
      facts.symbols.push_back(file.text(strings + file.value(symbol.st_name)));
    }
  }
}

template <typename L> void read_elf(const ElfBytes &file, ElfFacts &facts) {
  const auto header = file.template record<typename L::header>(0);
  facts.machine = file.value(header.e_machine);
  read_segments<L>(file, header, facts);
  read_symbols<L>(file, header, facts);
}

std::string file_contents(const std::string &path) {
  // Opened at its end, so that tellg() gives the size to allocate.
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) {
    throw std::runtime_error("cannot open " + path);
  }
  std::string contents(static_cast<size_t>(file.tellg()), '\0');
  file.seekg(0);
  file.read(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!file) {
    throw std::runtime_error("cannot read " + path);
  }
  return contents;
}

} // namespace

ElfFacts elf_facts(const std::string &path) {
  std::string contents = file_contents(path);
  // The size is checked first so that EI_CLASS and EI_DATA below are within the contents.
  if (contents.size() < EI_NIDENT ||
      memcmp(contents.data(), ELFMAG, SELFMAG) != 0) {
    throw std::runtime_error(path + " is not an ELF file");
  }
  ElfFacts facts;
  facts.wide = contents[EI_CLASS] == ELFCLASS64;
  facts.big_endian = contents[EI_DATA] == ELFDATA2MSB;
  const bool host_big = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
  // contents is moved from here, so whatever is needed from it directly must be read above.
  const ElfBytes file(std::move(contents), facts.big_endian != host_big);
  try {
    if (facts.wide) {
      read_elf<Layout64>(file, facts);
    } else {
      read_elf<Layout32>(file, facts);
    }
  } catch (const std::runtime_error &error) {
    throw std::runtime_error(path + ": " + error.what());
  }
  return facts;
}

std::vector<std::string> wrapped_symbols(const ElfFacts &facts,
                                         const std::string &calls) {
  std::vector<std::string> wrapped_names;
  for (size_t start = 0; start <= calls.size();) {
    // Without a further comma, end is calls.size() and start then passes it, which ends the loop.
    // "read,write" gives __wrap_read and __wrap_write.
    const size_t end = std::min(calls.find(',', start), calls.size());
    wrapped_names.push_back("__wrap_" + calls.substr(start, end - start));
    start = end + 1;
  }
  std::vector<std::string> wrapped;
  for (const std::string &name : facts.symbols) {
    // Whole names are compared, and a symbol present in both .symtab and .dynsym is returned
    // twice.
    if (std::find(wrapped_names.begin(), wrapped_names.end(), name) !=
        wrapped_names.end()) {
      wrapped.push_back(name);
    }
  }
  return wrapped;
}

int host_machine() {
  // Read once, on the first call; if that throws, the next call tries again.
  static const int machine = elf_facts("/proc/self/exe").machine;
  return machine;
}

} // namespace exec_tid_check_test
