// The marks by which an image names its machine, each kind its own, and
// the machine an image is for.
#include "image/image.h"

#include "helper_programs.h"
#include "io.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

namespace kernel {
namespace {

using namespace std::string_view_literals;

// One thing an image carries: bytes at an offset, each compared under its
// mask (none: all of each byte).
struct mark {
  std::size_t at;
  std::string_view bytes;
  std::string_view mask = {};
};

// An image is of a kind when it carries all of the kind's marks.
struct signature {
  image_kind kind;
  std::span<const mark> marks;
};

// The boot protocol's "HdrS" at 0x202 marks a bzImage; bit 0 of its
// xloadflags (0x236, XLF_KERNEL_64) says it has the 64-bit entry.
constexpr std::array bzimage_marks{mark{0x202, "HdrS"},
                                   mark{0x236, "\x01", "\x01"}};
constexpr std::array bzimage_32_marks{mark{0x202, "HdrS"},
                                      mark{0x236, "\x00"sv, "\x01"}};
// The arm64 Image header carries "ARM\x64" (that is "ARMd") at 0x38.
constexpr std::array arm64_marks{mark{0x38, "ARMd"}};
// A zImage's magic, 0x016f2818, little-endian at 0x24.
constexpr std::array zimage_marks{mark{0x24, "\x18\x28\x6f\x01"}};
// ELF: the magic, the class (64-bit) and byte order (little-endian), and
// e_machine at 18 in that order: EM_PPC64 (21), EM_MIPS (8).
constexpr std::array ppc64le_marks{mark{0, "\x7f"
                                           "ELF\x02\x01"},
                                   mark{18, "\x15\x00"sv}};
constexpr std::array mips64el_marks{mark{0, "\x7f"
                                            "ELF\x02\x01"},
                                    mark{18, "\x08\x00"sv}};
// The RISC-V Image header carries its magic2, "RSC\x05", at 0x38, where
// arm64's has its own.
constexpr std::array riscv64_marks{mark{0x38, "RSC\x05"}};
// The s390x kernel's header says "S390EP" at 0x10008.
constexpr std::array s390x_marks{mark{0x10008, "S390EP"}};

constexpr std::array signatures{
    signature{image_kind::bzimage, bzimage_marks},
    signature{image_kind::bzimage_32, bzimage_32_marks},
    signature{image_kind::arm64, arm64_marks},
    signature{image_kind::zimage, zimage_marks},
    signature{image_kind::ppc64le, ppc64le_marks},
    signature{image_kind::s390x, s390x_marks},
    signature{image_kind::mips64el, mips64el_marks},
    signature{image_kind::riscv64, riscv64_marks}};

using header = std::vector<std::byte>;

std::string_view text_of(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
}

// As much of the header as the stream holds.
std::size_t read_head(int fd, header &head) {
  head.resize(header_size);
  std::size_t length = 0;
  while (length < head.size()) {
    base::result<std::size_t> count =
        base::read_some(fd, std::span(head).subspan(length));
    if (!count || *count == 0) {
      break;
    }
    length += *count;
  }
  return length;
}

// The start of a gzip-compressed image, through gzip itself, which reads
// the image through the tool's own descriptor.
std::size_t read_gzip_head(int image, header &head) {
  base::result<helper> gzip =
      start_helper({"gzip", "-dc", "/proc/self/fd/" + std::to_string(image)});
  return gzip ? read_head(gzip->output.get(), head) : 0;
}

bool carries(std::string_view start, const mark &wanted) {
  if (start.size() < wanted.at + wanted.bytes.size()) {
    return false;
  }
  for (std::size_t index = 0; index < wanted.bytes.size(); ++index) {
    const auto mask = static_cast<unsigned char>(
        wanted.mask.empty() ? '\xff' : wanted.mask[index]);
    if (((static_cast<unsigned char>(start[wanted.at + index]) ^
          static_cast<unsigned char>(wanted.bytes[index])) &
         mask) != 0) {
      return false;
    }
  }
  return true;
}

// "(an x86-64 bzImage, an arm64 Image, ...; plain or gzip-compressed)".
std::string kinds_known() {
  std::string list = "(";
  for (const machine &row : machines()) {
    if (list.size() > 1) {
      list += ", ";
    }
    list += row.image_name;
  }
  return list + "; plain or gzip-compressed)";
}

const machine *machine_of_kind(image_kind kind) {
  for (const machine &row : machines()) {
    if (row.kind == kind) {
      return &row;
    }
  }
  return nullptr;
}

} // namespace

image_match machine_of_image(const image_reader &image) {
  if (std::optional<image_match> elf = x86_64_elf_match(image)) {
    return *elf;
  }
  if (!text_of(image.head()).starts_with("\x1f\x8b")) {
    return machine_of_header(image.head(), false);
  }
  header head;
  const std::size_t length = read_gzip_head(image.descriptor(), head);
  return machine_of_header(std::span(head).first(length), true);
}

image_match machine_of_header(std::span<const std::byte> head,
                              bool compressed) {
  const std::string_view start =
      text_of(head.first(std::min(head.size(), header_size)));
  for (const signature &kind : signatures) {
    if (std::ranges::all_of(kind.marks, [start](const mark &wanted) {
          return carries(start, wanted);
        })) {
      return {machine_of_kind(kind.kind), {}, compressed};
    }
  }
  return {nullptr, "is not a kernel image this tool can boot " + kinds_known()};
}

} // namespace kernel
