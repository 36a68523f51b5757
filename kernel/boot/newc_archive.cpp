// A newc archive is a run of entries, each a header of thirteen fields,
// eight hex digits each, after the magic; the entry's name with its NUL;
// and its data, each of name and data padded to four bytes. The entry
// named TRAILER!!! ends it.
#include "boot/newc_archive.h"

#include "io.h"
#include "tool_message.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <span>
#include <system_error>

namespace kernel {
namespace {

// Writes and reads the guest's archive with one set of layout constants. On the writing side,
// write_header emits the magic, fields and name, the caller adds the data, and pad keeps the next
// header on a four-byte boundary. On the reading side, unpack_newc walks the same layout by
// offset, checks each entry's sizes and name against the archive's length, and hands it to
// place_entry until the trailer ends the walk. The writer's fields array and the field indexes
// here must agree in order.
constexpr std::string_view magic = "070701";
constexpr std::size_t field_count = 13;
constexpr std::size_t field_size = 8;
constexpr std::size_t header_size = magic.size() + field_count * field_size;
static_assert(header_size == 110);
constexpr std::size_t mode_field = 1;
constexpr std::size_t size_field = 6;
constexpr std::size_t name_size_field = 11;
constexpr std::uint64_t alignment = 4;
constexpr std::string_view trailer = "TRAILER!!!";
// What the reader takes at the most: no entry this tool writes is near.
constexpr std::size_t max_name = 4096;
constexpr std::size_t max_entries = 100000;

// A field's eight upper-case hex digits.
std::string hex_text(unsigned value) {
  // Filled with zeros first, so the loop can stop at the last nonzero digit: 110 gives 0000006E.
  std::string text(field_size, '0');
  for (std::size_t index = field_size; index > 0 && value != 0; --index) {
    text[index - 1] = "0123456789ABCDEF"[value % 16];
    value /= 16;
  }
  return text;
}

off_t offset_of(std::uint64_t at) { return static_cast<off_t>(at); }

std::optional<std::uint64_t> hex_field(std::string_view header,
                                       std::size_t index) {
  // Field 6, the data size, starts at 6 + 6 * 8 = 54.
  const std::string_view text =
      header.substr(magic.size() + index * field_size, field_size);
  std::uint64_t value = 0;
  const auto [end, fault] =
      std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // Parsing must use up all eight characters; a field that is only partly hex would otherwise pass
  // with a shortened value.
  if (fault != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

std::uint64_t aligned(std::uint64_t at) {
  // Rounds up to a multiple of four and keeps one that already is: 115 becomes 116, and 116 stays.
  return (at + alignment - 1) & ~std::uint64_t{alignment - 1};
}

// A name the tree may hold: relative, with no "..".
bool safe_name(std::string_view name) {
  // An absolute name would replace root altogether when joined to it with the path operator.
  if (name.empty() || name.starts_with('/')) {
    return false;
  }
  for (std::string_view rest = name; !rest.empty();) {
    const std::size_t slash = std::min(rest.find('/'), rest.size());
    // Whole components are compared, so a/../b is refused while a..b is a plain name.
    if (rest.substr(0, slash) == "..") {
      return false;
    }
    rest.remove_prefix(std::min(slash + 1, rest.size()));
  }
  return true;
}

// One entry of the archive placed under root.
bool place_entry(int archive, const std::filesystem::path &root,
                 std::string_view name, unsigned mode, std::uint64_t at,
                 std::uint64_t size) {
  const std::filesystem::path path = root / name;
  std::error_code failure;
  // A failure here is not tested by itself: it shows when the entry below cannot be made under the
  // absent parent.
  std::filesystem::create_directories(path.parent_path(), failure);
  switch (mode & S_IFMT) {
  case S_IFDIR:
    std::filesystem::create_directories(path, failure);
    return !failure;
  case S_IFLNK: {
    // A link's data is its target path, so it is held to the name limit before memory is taken for
    // it.
    if (size > max_name) {
      return false;
    }
    std::string target(static_cast<std::size_t>(size), '\0');
    if (!base::read_at(archive, offset_of(at),
                       std::as_writable_bytes(std::span(target)))) {
      return false;
    }
    std::filesystem::create_symlink(target, path, failure);
    return !failure;
  }
  case S_IFREG: {
    // O_EXCL makes a second entry of the same name fail rather than overwrite the first.
    base::result<base::file_descriptor> file = base::open_file(
        path.string(), O_WRONLY | O_CREAT | O_EXCL, mode & 0755);
    return file &&
           base::copy_range(archive, offset_of(at),
                            static_cast<std::size_t>(size), file->get());
  }
  default:
    return false;
  }
}

} // namespace

bool unpack_newc(int archive, const std::filesystem::path &root) {
  struct stat facts {};
  if (::fstat(archive, &facts) != 0) {
    return false;
  }
  const auto size = static_cast<std::uint64_t>(facts.st_size);
  std::uint64_t at = 0;
  for (std::size_t entry = 0; entry < max_entries; ++entry) {
    std::array<char, header_size> header{};
    // The order matters: padding can carry at past the end, and the unsigned subtraction would
    // then wrap to a huge number.
    if (at > size || size - at < header.size() ||
        !base::read_at(archive, offset_of(at),
                       std::as_writable_bytes(std::span(header)))) {
      return false;
    }
    const std::string_view fields(header.data(), header.size());
    const auto mode = hex_field(fields, mode_field);
    const auto data_size = hex_field(fields, size_field);
    const auto name_size = hex_field(fields, name_size_field);
    // The name size is bounded before the string is allocated, and zero is refused because
    // pop_back needs a character to remove.
    if (!fields.starts_with(magic) || !mode || !data_size || !name_size ||
        *name_size == 0 || *name_size > max_name) {
      return false;
    }
    const std::uint64_t name_at = at + header.size();
    std::string name(static_cast<std::size_t>(*name_size), '\0');
    if (size - name_at < *name_size ||
        !base::read_at(archive, offset_of(name_at),
                       std::as_writable_bytes(std::span(name)))) {
      return false;
    }
    name.pop_back(); // its NUL
    const std::uint64_t data_at = aligned(name_at + *name_size);
    // Tested before the data checks, so nothing after the trailer's name is looked at.
    if (name == trailer) {
      return true;
    }
    if (data_at > size || size - data_at < *data_size || !safe_name(name) ||
        !place_entry(archive, root, name, static_cast<unsigned>(*mode), data_at,
                     *data_size)) {
      return false;
    }
    at = aligned(data_at + *data_size);
  }
  // Reached when max_entries entries went by without a trailer.
  return false;
}
bool newc_writer::write(std::string_view bytes) {
  return base::write_all(file_.get(), bytes).ok();
}

bool newc_writer::pad(std::size_t written) {
  // The length is given explicitly, since a view made from the literal alone would end at its
  // first NUL.
  constexpr std::string_view zeros("\0\0\0\0", alignment);
  // Counting only the bytes just written is enough because each part starts aligned: 115 needs one
  // zero, and the outer remainder turns four into none for 116.
  return write(zeros.substr(0, (alignment - written % alignment) % alignment));
}

bool newc_writer::write_trailer() {
  return write_header(std::string(trailer), 0, 0);
}

// One header and name; the data follows.
bool newc_writer::write_header(const std::string &name, unsigned mode,
                               std::size_t size) {
  // newc fields are 32 bits wide.
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    say(name + " is too large for the archive");
    return false;
  }
  // The stored name size counts the NUL, which is written from c_str() below.
  const std::size_t name_size = name.size() + 1;
  const std::array<unsigned, field_count> fields{
      ++inode_,
      mode,
      0U,
      0U,
      1U,
      0U,
      static_cast<unsigned>(size),
      0U,
      0U,
      0U,
      0U,
      static_cast<unsigned>(name_size),
      0U};
  std::string header(magic);
  for (const unsigned field : fields) {
    header += hex_text(field);
  }
  return write(header) && write(std::string_view(name.c_str(), name_size)) &&
         pad(header_size + name_size);
}

// Each directory above name, from the top.
bool newc_writer::write_parents(const std::string &name) {
  for (std::size_t slash = name.find('/'); slash != std::string::npos;
       slash = name.find('/', slash + 1)) {
    // For lib/x/y this writes lib, then lib/x; write_directory skips those already in the archive.
    // The kernel's own unpacking does not create absent parents.
    if (slash > 0 && !write_directory(name.substr(0, slash))) {
      return false;
    }
  }
  return true;
}

bool newc_writer::write_file(const std::string &source,
                             const std::string &name) {
  // The name alone decides: a second source under a name already taken is skipped and counts as
  // success.
  if (!first_time(name)) {
    return true;
  }
  base::result<base::file_descriptor> input = base::open_file(source, O_RDONLY);
  struct stat facts {};
  if (!input || ::fstat(input->get(), &facts) != 0) {
    say(source + ": " + std::strerror(input ? errno : input.failure().number));
    return false;
  }
  // The header precedes the data, so the size is settled here and the same number drives the
  // header, the copy and the padding.
  const auto size = static_cast<std::size_t>(facts.st_size);
  return write_parents(name) &&
         write_header(name, S_IFREG | (facts.st_mode & 0755), size) &&
         base::copy_range(input->get(), 0, size, file_.get()).ok() && pad(size);
}

} // namespace kernel
