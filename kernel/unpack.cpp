// Under TCG most of an x86 boot is the bzImage decompressing itself in
// emulated code. The tool decompresses the payload here instead, natively,
// with the system's own decompressor, and qemu boots the vmlinux inside
// through its PVH entry point. Where any step cannot be taken (an old boot
// protocol, a decompressor that is not installed, a kernel built without
// CONFIG_PVH), the bzImage boots as it is.
#include "kernel_tool.h"

#include "io.h"
#include "memory_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <limits>
#include <vector>

namespace kernel {
namespace {

using namespace std::string_view_literals;

// The x86 boot protocol's fields, little-endian.
constexpr off_t setup_sects_at = 0x1f1;
constexpr off_t version_at = 0x206;
constexpr off_t payload_offset_at = 0x248;
constexpr off_t payload_length_at = 0x24c;
constexpr std::uint32_t first_version_with_payload = 0x208;
constexpr std::uint64_t sector_size = 512;
// Xen's ELF note that holds the PVH entry point, which qemu boots.
constexpr std::array<char, 4> pvh_note_name = {'X', 'e', 'n', '\0'};
constexpr std::uint32_t pvh_note_type = 18; // XEN_ELFNOTE_PHYS32_ENTRY
// An unpacked kernel is held in memory: a larger one boots as it is.
constexpr std::size_t max_unpacked_size = std::size_t{512} << 20;
// The compressed payload is copied into memory first: one larger than this
// (Debian's are below 10 MiB) boots as it is.
constexpr std::uint32_t max_payload_size = std::uint32_t{64} << 20;
constexpr std::size_t size_bytes = 4;
constexpr std::size_t chunk_size = 65536;

// The compression formats of a bzImage payload, by their first bytes, and
// the program that decompresses each. The payload's last 4 bytes are the
// uncompressed size: the kernel's build appends them to every format but
// gzip, whose own trailer ends with it.
struct decompressor {
  std::string_view magic;
  std::string_view program;
  std::string_view format; // an option that names the format, or empty
  bool size_appended;      // the 4 size bytes follow the compressed stream
};
constexpr std::array decompressors{
    decompressor{"\x1f\x8b"sv, "gzip", "", false},
    // "\xfd" "7zXZ" "\0"
    decompressor{"\xfd\x37\x7a\x58\x5a\x00"sv, "xz", "", true},
    decompressor{"\x28\xb5\x2f\xfd"sv, "zstd", "", true},
    decompressor{"\x5d\x00\x00"sv, "xz", "--format=lzma", true},
    decompressor{"BZh"sv, "bzip2", "", true},
    decompressor{"\x02\x21\x4c\x18"sv, "lz4", "", true},
};
constexpr std::size_t longest_magic = 6;

struct payload_place {
  off_t at = 0;
  std::size_t length = 0;
};

// Where the compressed kernel lies in the image, from its setup header;
// none where it would pass the end of the file.
std::optional<payload_place> find_payload(int image, std::uint64_t file_size) {
  const auto setup_sects = number_at(image, setup_sects_at, 1);
  const auto version = number_at(image, version_at, 2);
  if (!setup_sects || !version || *version < first_version_with_payload) {
    return std::nullopt;
  }
  const auto offset = number_at(image, payload_offset_at, 4);
  const auto length = number_at(image, payload_length_at, 4);
  if (!offset || !length || *length <= size_bytes) {
    return std::nullopt;
  }
  // An old field: 0 setup sectors means 4. No sum here overflows: each
  // term has at most 32 bits.
  const std::uint64_t sectors = *setup_sects == 0 ? 4 : *setup_sects;
  const std::uint64_t at = (sectors + 1) * sector_size + *offset;
  if (at > file_size || *length > file_size - at ||
      *length > max_payload_size) {
    return std::nullopt;
  }
  return payload_place{static_cast<off_t>(at), *length};
}

const decompressor *decompressor_of(int image, off_t at) {
  std::array<char, longest_magic> start{};
  if (!base::read_at(image, at, std::as_writable_bytes(std::span(start)))) {
    return nullptr;
  }
  const std::string_view bytes(start.data(), start.size());
  for (const decompressor &row : decompressors) {
    if (bytes.starts_with(row.magic)) {
      return &row;
    }
  }
  return nullptr;
}

// The payload alone, in a memory file a helper reads by /proc/self/fd (so
// inherited, not closed on exec).
std::optional<base::file_descriptor> copy_payload(int image,
                                                  payload_place payload) {
  base::result<base::file_descriptor> copy =
      base::make_memory_file("exec-tid-check-payload", 0);
  if (!copy ||
      !base::copy_range(image, payload.at, payload.length, copy->get())) {
    return std::nullopt;
  }
  return std::move(*copy);
}

// The decompressor's output, whole, in a memory file; none unless it ended
// with status 0 and wrote as many bytes as the payload says.
std::optional<base::file_descriptor>
decompress(const decompressor &row, const base::file_descriptor &payload,
           std::uint32_t expected_size, boot_watch &watch) {
  std::vector<std::string> words{std::string(row.program), "-dc"};
  if (!row.format.empty()) {
    words.emplace_back(row.format);
  }
  words.push_back(payload.proc_path());
  base::result<helper> unpacker = start_helper(words);
  if (!unpacker) {
    return std::nullopt;
  }
  base::result<base::file_descriptor> unpacked =
      base::make_memory_file("exec-tid-check-vmlinux", 0);
  if (!unpacked) {
    return std::nullopt;
  }
  std::vector<std::byte> buffer(chunk_size);
  std::size_t total = 0;
  for (;;) {
    if (!watch.wait_readable(unpacker->output.get())) {
      return std::nullopt;
    }
    base::result<std::size_t> got =
        base::read_some(unpacker->output.get(), buffer);
    // A decompressor closes its output before it exits: one left unread
    // is stopped when its owner is dropped.
    if (!got) {
      return std::nullopt;
    }
    if (*got == 0) {
      break;
    }
    total += *got;
    if (total > max_unpacked_size ||
        !base::write_all(unpacked->get(), std::span(buffer).first(*got))) {
      return std::nullopt;
    }
  }
  if (!ended_well(*unpacker) ||
      static_cast<std::uint32_t>(total) != expected_size) {
    return std::nullopt;
  }
  return std::move(*unpacked);
}

// The bytes of a part of the file, none where it passes the file's end.
std::optional<std::span<const std::byte>>
part_of(std::span<const std::byte> file, std::uint64_t at,
        std::uint64_t length) {
  if (at > file.size() || length > file.size() - at) {
    return std::nullopt;
  }
  return file.subspan(static_cast<std::size_t>(at),
                      static_cast<std::size_t>(length));
}

// Exactly the bytes of one T at an offset of the file.
template <class T>
bool struct_at(std::span<const std::byte> file, std::uint64_t at, T &value) {
  const auto bytes = part_of(file, at, sizeof value);
  if (!bytes) {
    return false;
  }
  std::memcpy(&value, bytes->data(), sizeof value);
  return true;
}

// Whether the notes hold the PVH entry point. A note's header is the same
// in both ELF classes.
bool notes_have_pvh_entry(std::span<const std::byte> notes) {
  Elf64_Nhdr note{};
  std::uint64_t at = 0;
  while (struct_at(notes, at, note)) {
    at += sizeof note;
    std::array<char, pvh_note_name.size()> name{};
    if (note.n_namesz == pvh_note_name.size() && note.n_type == pvh_note_type &&
        struct_at(notes, at, name) && name == pvh_note_name) {
      return true;
    }
    // Each size has 32 bits, the offset is within the notes: no overflow.
    at += ((std::uint64_t{note.n_namesz} + 3) & ~std::uint64_t{3}) +
          ((std::uint64_t{note.n_descsz} + 3) & ~std::uint64_t{3});
  }
  return false;
}

// The bytes of a kernel in memory, whose parts are its own subspans.
class mapped_kernel {
public:
  explicit mapped_kernel(std::span<const std::byte> file) : file_(file) {}
  [[nodiscard]] std::uint64_t size() const { return file_.size(); }
  [[nodiscard]] std::optional<std::span<const std::byte>>
  table(std::uint64_t at, std::uint64_t length) const {
    return part_of(file_, at, length);
  }
  [[nodiscard]] std::optional<std::span<const std::byte>>
  notes(std::uint64_t at, std::uint64_t length) const {
    return part_of(file_, at, length);
  }
  // All note segments together are read at most once over the file.
  [[nodiscard]] std::uint64_t note_budget() const { return file_.size(); }

private:
  std::span<const std::byte> file_;
};

// A kernel file a user named, read part by part: never mapped, so that a
// file cut by someone else while it is read is a short read, not SIGBUS.
class kernel_file {
public:
  kernel_file(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  [[nodiscard]] std::uint64_t size() const { return size_; }
  std::optional<std::span<const std::byte>> table(std::uint64_t at,
                                                  std::uint64_t length) {
    return read_into(table_, at, length);
  }
  std::optional<std::span<const std::byte>> notes(std::uint64_t at,
                                                  std::uint64_t length) {
    return read_into(notes_, at, length);
  }
  // A kernel's notes take a few hundred bytes: reading more than this
  // says the file is no kernel with a PVH entry, and bounds the memory.
  [[nodiscard]] std::uint64_t note_budget() const {
    return std::min<std::uint64_t>(size_, max_notes_read);
  }

private:
  static constexpr std::uint64_t max_notes_read = std::uint64_t{1} << 20;
  // A program header table holds at most 65535 entries of 56 bytes.
  static constexpr std::uint64_t max_table_read = std::uint64_t{4} << 20;

  std::optional<std::span<const std::byte>>
  read_into(std::vector<std::byte> &buffer, std::uint64_t at,
            std::uint64_t length) {
    if (at > size_ || length > size_ - at ||
        length > std::max(max_notes_read, max_table_read) ||
        at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
      return std::nullopt;
    }
    buffer.resize(static_cast<std::size_t>(length));
    if (!base::read_at(fd_, static_cast<off_t>(at), buffer).ok()) {
      return std::nullopt;
    }
    return std::span<const std::byte>(buffer);
  }

  int fd_;
  std::uint64_t size_;
  std::vector<std::byte> table_;
  std::vector<std::byte> notes_;
};

// An ELF kernel of that class and machine with a PVH entry point. The note
// segments together are read at most once over the source's budget: the
// scan stays linear however many program headers name the same bytes.
template <class Header, class Segment, class Source>
bool has_pvh_entry_as(Source &kernel, unsigned char elf_class,
                      unsigned elf_machine) {
  Header header{};
  const auto start = kernel.table(0, sizeof header);
  if (!start || !struct_at(*start, 0, header) ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != elf_class ||
      header.e_machine != elf_machine) {
    return false;
  }
  const auto table = kernel.table(
      header.e_phoff, std::uint64_t{header.e_phnum} * sizeof(Segment));
  if (!table) {
    return false;
  }
  std::uint64_t budget = kernel.note_budget();
  for (unsigned index = 0; index < header.e_phnum; ++index) {
    Segment segment{};
    if (!struct_at(*table, std::uint64_t{index} * sizeof segment, segment)) {
      return false;
    }
    if (segment.p_type != PT_NOTE) {
      continue;
    }
    if (segment.p_filesz > budget) {
      return false;
    }
    const auto notes = kernel.notes(segment.p_offset, segment.p_filesz);
    if (!notes) {
      return false;
    }
    budget -= notes->size();
    if (notes_have_pvh_entry(*notes)) {
      return true;
    }
  }
  return false;
}

template <class Source> bool has_pvh_entry_in(Source &kernel) {
  return has_pvh_entry_as<Elf64_Ehdr, Elf64_Phdr>(kernel, ELFCLASS64,
                                                  EM_X86_64) ||
         has_pvh_entry_as<Elf32_Ehdr, Elf32_Phdr>(kernel, ELFCLASS32, EM_386);
}

} // namespace

bool has_pvh_entry(std::span<const std::byte> vmlinux) {
  mapped_kernel kernel(vmlinux);
  return has_pvh_entry_in(kernel);
}

std::optional<payload_facts> payload_of(int image) {
  struct stat facts {};
  if (::fstat(image, &facts) != 0) {
    return std::nullopt;
  }
  const std::optional<payload_place> place =
      find_payload(image, static_cast<std::uint64_t>(facts.st_size));
  if (!place) {
    return std::nullopt;
  }
  const decompressor *row = decompressor_of(image, place->at);
  if (row == nullptr) {
    return std::nullopt;
  }
  const std::optional<std::uint32_t> size = number_at(
      image, place->at + static_cast<off_t>(place->length - size_bytes),
      size_bytes);
  if (!size) {
    return std::nullopt;
  }
  payload_facts found{place->at, place->length, row->program, *size};
  if (row->size_appended) {
    found.length -= size_bytes;
  }
  return found;
}

bool has_pvh_entry(int vmlinux, std::uint64_t size) {
  kernel_file kernel(vmlinux, size);
  return has_pvh_entry_in(kernel);
}

std::optional<base::file_descriptor> unpacked_kernel(int image,
                                                     boot_watch &watch) {
  const std::optional<payload_facts> found = payload_of(image);
  if (!found || !on_path(found->program)) {
    return std::nullopt;
  }
  const decompressor *row = decompressor_of(image, found->at);
  std::optional<base::file_descriptor> payload =
      copy_payload(image, payload_place{found->at, found->length});
  if (row == nullptr || !payload) {
    return std::nullopt;
  }
  std::optional<base::file_descriptor> vmlinux =
      decompress(*row, *payload, found->unpacked_size, watch);
  payload.reset();
  if (!vmlinux) {
    return std::nullopt;
  }
  // The memory file is the tool's own: nothing shortens it while mapped.
  base::result<base::file_mapping> mapped =
      base::file_mapping::of(vmlinux->get(), found->unpacked_size);
  if (!mapped || !has_pvh_entry(mapped->bytes())) {
    return std::nullopt;
  }
  return vmlinux;
}

} // namespace kernel
