// A program's interpreter, read from its ELF program headers, and the
// libraries the interpreter lists for it.
#include "loaded_libraries.h"

#include "argument_vector.h"
#include "child_process.h"
#include "clock.h"
#include "file_descriptor.h"
#include "io.h"
#include "memory_file.h"
#include "spawn.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <span>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace base {
namespace {

// The verifier's pthread_exit loads the unwinder at run time: it is in no
// DT_NEEDED list, so it is taken from beside libc.
constexpr std::string_view unwinder = "libgcc_s.so.1";
constexpr std::string_view libc_name = "libc.so.6";
// A program interpreter's path longer than this is no sound ELF file.
constexpr std::uint64_t max_interpreter_size = 4096;

error not_elf() { return error{ENOEXEC, "the ELF program headers"}; }

// A field of an ELF file, in the file's own byte order (an s390x build's
// is big-endian).
class byte_order {
public:
  // Swapping is needed when exactly one of file and machine is big-endian: a big-endian file on a
  // little-endian machine gives true != false. A data byte other than ELFDATA2MSB is taken as
  // little-endian.
  explicit byte_order(unsigned char data)
      : swap_((data == ELFDATA2MSB) !=
              (std::endian::native == std::endian::big)) {}

  template <class T> [[nodiscard]] T operator()(T value) const {
    if (!swap_) {
      return value;
    }
    auto bytes = std::bit_cast<std::array<std::byte, sizeof(T)>>(value);
    std::reverse(bytes.begin(), bytes.end());
    return std::bit_cast<T>(bytes);
  }

private:
  bool swap_;
};

// One T at an offset that the caller has held to the file's size.
template <class T> result<T> value_at(int fd, std::uint64_t at) {
  T found{};
  // Reads straight into the object's bytes, so multi-byte fields are still in the file's order and
  // go through byte_order before use. A file that ends early is the EIO of read_at.
  if (result<void> read = read_at(fd, static_cast<off_t>(at),
                                  std::as_writable_bytes(std::span(&found, 1)));
      !read) {
    return read.failure();
  }
  return found;
}

// Whether the file of that size holds length bytes at an offset.
bool holds(std::uint64_t size, std::uint64_t at, std::uint64_t length) {
  // The first test keeps size - at from wrapping, and at + length, which could overflow, is never
  // formed. With size 100, at 90 and length 20, 20 <= 10 fails.
  return at <= size && length <= size - at;
}

// Walks the program header table to the first PT_INTERP segment and reads the path it points to.
// The two types set the field widths, 32 or 64 bits, and must be of the same ELF class.
template <class Header, class Segment>
result<std::string> interpreter_as(int fd, std::uint64_t size,
                                   const byte_order &field) {
  if (!holds(size, 0, sizeof(Header))) {
    return not_elf();
  }
  const result<Header> header = value_at<Header>(fd, 0);
  if (!header) {
    return header.failure();
  }
  const std::uint64_t table = field(header->e_phoff);
  for (unsigned index = 0; index < field(header->e_phnum); ++index) {
    // No overflow: the product of two 16-bit fields, held to the file
    // before it is added.
    const std::uint64_t step =
        std::uint64_t{index} * field(header->e_phentsize);
    // Entries lie e_phentsize apart, but sizeof(Segment) bytes are read of each, so both are
    // checked. With the table at 64 and entries of 56, index 2 gives step 112 and a read of bytes
    // 176 to 231.
    if (!holds(size, table, step) ||
        !holds(size, table + step, sizeof(Segment))) {
      return not_elf();
    }
    const result<Segment> segment = value_at<Segment>(fd, table + step);
    if (!segment) {
      return segment.failure();
    }
    if (field(segment->p_type) != PT_INTERP) {
      continue;
    }
    const std::uint64_t at = field(segment->p_offset);
    const std::uint64_t length = field(segment->p_filesz);
    // The length comes from the file, so it is bounded before a string of that size is allocated.
    if (length > max_interpreter_size || !holds(size, at, length)) {
      return not_elf();
    }
    std::string interpreter(static_cast<std::size_t>(length), '\0');
    if (result<void> read =
            read_at(fd, static_cast<off_t>(at),
                    std::as_writable_bytes(std::span(interpreter)));
        !read) {
      return read.failure();
    }
    // The segment's size counts the terminating null: 28 bytes for the 27 characters of
    // /lib64/ld-linux-x86-64.so.2. Cutting at the first null drops it; without one, the string's
    // own terminator ends the count.
    interpreter.resize(std::strlen(interpreter.c_str()));
    return interpreter;
  }
  // No PT_INTERP is a success with an empty path, not an error.
  return std::string();
}

} // namespace

result<std::string> program_interpreter(int fd) {
  struct stat facts {};
  if (::fstat(fd, &facts) != 0) {
    return last_error("fstat");
  }
  const auto size = static_cast<std::uint64_t>(facts.st_size);
  using identity = std::array<unsigned char, EI_NIDENT>;
  // The identity bytes have the same layout in both classes and no byte order, so they are read
  // first: they tell how to read the rest.
  if (!holds(size, 0, sizeof(identity))) {
    return not_elf();
  }
  const result<identity> ident = value_at<identity>(fd, 0);
  if (!ident) {
    return ident.failure();
  }
  if (std::memcmp(ident->data(), ELFMAG, SELFMAG) != 0) {
    return not_elf();
  }
  const byte_order field((*ident)[EI_DATA]);
  switch ((*ident)[EI_CLASS]) {
  case ELFCLASS64:
    return interpreter_as<Elf64_Ehdr, Elf64_Phdr>(fd, size, field);
  case ELFCLASS32:
    return interpreter_as<Elf32_Ehdr, Elf32_Phdr>(fd, size, field);
  default:
    return not_elf();
  }
}

result<std::string> program_interpreter(const std::string &path) {
  const result<file_descriptor> file = open_file(path, O_RDONLY);
  if (!file) {
    return file.failure();
  }
  return program_interpreter(file->get());
}

std::vector<std::string> listed_libraries(std::string_view listing) {
  std::vector<std::string> paths;
  while (!listing.empty()) {
    // A last line without a line feed gives npos, held here to the end of the text; the prefix
    // removed below is held likewise, so the loop ends.
    const std::size_t line_end = std::min(listing.find('\n'), listing.size());
    const std::string_view line = listing.substr(0, line_end);
    listing.remove_prefix(std::min(line_end + 1, listing.size()));
    const std::size_t arrow = line.find(" => /");
    if (arrow == std::string_view::npos) {
      continue;
    }
    // Skips the four characters of " => " and keeps the slash: "libc.so.6 => /lib/libc.so.6
    // (0x7f00)" gives "/lib/libc.so.6". Without an address the path runs to the line's end.
    std::string path(line.substr(arrow + 4));
    path.resize(std::min(path.find(" ("), path.size()));
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) {
      paths.push_back(std::move(path));
    }
  }
  return paths;
}

loaded_files loaded_by(const std::string &program,
                       const std::string &interpreter,
                       std::chrono::seconds bound) {
  result<file_descriptor> nothing = open_file("/dev/null", O_RDONLY);
  // A memory file takes the whole listing with no reader at work, so the wait below cannot stall
  // on a full pipe.
  result<file_descriptor> output =
      make_memory_file("loader-listing", MFD_CLOEXEC);
  if (!nothing || !output) {
    return {{}, (nothing ? output : nothing).failure().describe()};
  }
  argument_vector argv({interpreter, "--list", program});
  spawn_request request;
  request.path = interpreter.c_str();
  // The request holds bare pointers into interpreter and argv, so both must stay unchanged until
  // spawn has used them.
  request.argv = argv.data();
  request.input = nothing->get();
  request.output = output->get();
  request.keep_error = true;
  request.die_with_parent = true;
  result<child_process> loader = spawn(request);
  if (!loader) {
    return {{}, loader.failure().describe()};
  }
  const result<int> ended = loader->wait_until(deadline::after(bound));
  // Returning here drops loader, which kills and reaps a child still running at the deadline.
  if (!ended) {
    return {{},
            ended.failure().number == ETIMEDOUT
                ? "no end within " + std::to_string(bound.count()) + " s"
                : ended.failure().describe()};
  }
  const exit_state state = exit_state::from_wait_status(*ended);
  if (!state.exited || state.status != 0) {
    return {{},
            state.exited ? "status " + std::to_string(state.status)
                         : "signal " + std::to_string(state.signal)};
  }
  // The child's writes move the offset it shares with this descriptor, so reading starts only
  // after a rewind.
  if (::lseek(output->get(), 0, SEEK_SET) != 0) {
    return {{}, last_error("lseek").describe()};
  }
  const result<std::string> listing = read_to_end(output->get());
  if (!listing) {
    return {{}, listing.failure().describe()};
  }
  loaded_files found{{interpreter}, {}};
  const auto add = [&found](const std::string &path) {
    if (std::find(found.paths.begin(), found.paths.end(), path) ==
        found.paths.end()) {
      found.paths.push_back(path);
    }
  };
  for (const std::string &path : listed_libraries(*listing)) {
    add(path);
    // Each listed path starts with a slash, so rfind finds one, and slash + 1 splits directory
    // from file name.
    const std::size_t slash = path.rfind('/');
    if (std::string_view(path).substr(slash + 1) == libc_name) {
      const std::string beside =
          path.substr(0, slash + 1) + std::string(unwinder);
      // An unwinder that is absent or unreadable is left out without a problem being reported; one
      // the listing also names is kept once by add.
      if (::access(beside.c_str(), R_OK) == 0) {
        add(beside);
      }
    }
  }
  return found;
}

} // namespace base
