// Under TCG most of an x86 boot is the bzImage decompressing itself in
// emulated code. The tool decompresses the payload here instead, natively,
// with the system's own decompressor, and qemu boots the vmlinux inside
// through its PVH entry point. Where any step cannot be taken (an old boot
// protocol, a decompressor that is not installed, a kernel built without
// CONFIG_PVH), the bzImage boots as it is.
#include "image/unpack.h"

#include "image/image.h"

#include "io.h"
#include "memory_file.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <elf.h>
#include <vector>

namespace kernel {
namespace {

using namespace std::string_view_literals;

// The x86 boot protocol's fields, little-endian.
constexpr std::uint64_t payload_offset_at = 0x248;
constexpr std::uint64_t payload_length_at = 0x24c;
constexpr std::uint32_t first_version_with_payload = 0x208;
// Xen's ELF note that holds the PVH entry point, which qemu boots.
constexpr std::array<char, 4> pvh_note_name = {'X', 'e', 'n', '\0'};
constexpr std::uint32_t pvh_note_type = 18; // XEN_ELFNOTE_PHYS32_ENTRY
// An unpacked kernel is held in memory: a larger one boots as it is.
constexpr std::size_t max_unpacked_size = std::size_t{512} << 20;
// The compressed payload is copied into memory first: one larger than this
// (Debian's are below 10 MiB) boots as it is.
constexpr std::uint32_t max_payload_size = std::uint32_t{64} << 20;
constexpr std::size_t size_bytes = 4;
// A kernel's notes take a few hundred bytes: reading more than this says
// the file is no kernel with a PVH entry, and bounds the memory.
constexpr std::uint64_t max_notes_read = std::uint64_t{1} << 20;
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
std::optional<payload_place> find_payload(const image_reader &image) {
  const std::optional<bzimage_setup> setup = setup_of(image);
  if (!setup || setup->version < first_version_with_payload) {
    return std::nullopt;
  }
  const auto offset = header_field(image, payload_offset_at, 4);
  const auto length = header_field(image, payload_length_at, 4);
  if (!offset || !length || *length <= size_bytes) {
    return std::nullopt;
  }
  // No sum here overflows: each term has at most 32 bits.
  const std::uint64_t at = setup->code_at + *offset;
  if (!image.holds(at, *length) || *length > max_payload_size) {
    return std::nullopt;
  }
  return payload_place{static_cast<off_t>(at), *length};
}

const decompressor *decompressor_of(const image_reader &image,
                                    std::uint64_t at) {
  const base::result<std::vector<std::byte>> start =
      image.bytes(at, longest_magic);
  if (!start) {
    return nullptr;
  }
  const std::string_view bytes(reinterpret_cast<const char *>(start->data()),
                               start->size());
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
decompress(const payload_facts &facts, const base::file_descriptor &payload,
           wait_limits &watch) {
  std::vector<std::string> words{std::string(facts.program), "-dc"};
  if (!facts.format.empty()) {
    words.emplace_back(facts.format);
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
  if (!exited_zero(*unpacker) ||
      static_cast<std::uint32_t>(total) != facts.unpacked_size) {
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

// An ELF kernel of that class and machine with a PVH entry point. The note
// segments together are read at most once over a budget: the scan stays
// linear however many program headers name the same bytes.
template <class Header, class Segment>
bool has_pvh_entry_as(const image_reader &kernel, unsigned char elf_class,
                      unsigned elf_machine) {
  const base::result<Header> header = kernel.value<Header>(0);
  if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
      header->e_ident[EI_CLASS] != elf_class ||
      header->e_machine != elf_machine) {
    return false;
  }
  const base::result<std::vector<Segment>> table =
      kernel.table<Segment>(header->e_phoff, header->e_phnum);
  if (!table) {
    return false;
  }
  std::uint64_t budget = std::min(kernel.size(), max_notes_read);
  for (const Segment &segment : *table) {
    if (segment.p_type != PT_NOTE) {
      continue;
    }
    if (segment.p_filesz > budget) {
      return false;
    }
    const base::result<std::vector<std::byte>> notes =
        kernel.bytes(segment.p_offset, segment.p_filesz);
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

} // namespace

bool has_pvh_entry(const image_reader &vmlinux) {
  return has_pvh_entry_as<Elf64_Ehdr, Elf64_Phdr>(vmlinux, ELFCLASS64,
                                                  EM_X86_64) ||
         has_pvh_entry_as<Elf32_Ehdr, Elf32_Phdr>(vmlinux, ELFCLASS32, EM_386);
}

std::optional<payload_facts> payload_of(const image_reader &image) {
  const std::optional<payload_place> place = find_payload(image);
  if (!place) {
    return std::nullopt;
  }
  const auto at = static_cast<std::uint64_t>(place->at);
  const decompressor *row = decompressor_of(image, at);
  if (row == nullptr) {
    return std::nullopt;
  }
  const std::optional<std::uint32_t> size =
      header_field(image, at + place->length - size_bytes, size_bytes);
  if (!size) {
    return std::nullopt;
  }
  payload_facts found{place->at, place->length, row->program, row->format,
                      *size};
  if (row->size_appended) {
    found.length -= size_bytes;
  }
  return found;
}

std::optional<base::file_descriptor>
unpacked_kernel(int image, const payload_facts &payload, wait_limits &watch) {
  if (!on_path(payload.program)) {
    return std::nullopt;
  }
  std::optional<base::file_descriptor> compressed =
      copy_payload(image, payload_place{payload.at, payload.length});
  if (!compressed) {
    return std::nullopt;
  }
  std::optional<base::file_descriptor> vmlinux =
      decompress(payload, *compressed, watch);
  compressed.reset();
  if (!vmlinux) {
    return std::nullopt;
  }
  // The memory file is the tool's own: it holds what the decompressor
  // wrote, and is read as any image is.
  const base::result<image_reader> unpacked = image_reader::of(vmlinux->get());
  if (!unpacked || !has_pvh_entry(*unpacked)) {
    return std::nullopt;
  }
  return vmlinux;
}

} // namespace kernel
