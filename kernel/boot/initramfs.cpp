// The guest's initramfs: a cpio "newc" archive (newc_archive.h) that
// holds the runner as /init, the builds of one architecture in /bin, and
// what the dynamic builds load.
#include "boot/initramfs.h"

#include "boot/newc_archive.h"
#include "helper_programs.h"
#include "image/image_reader.h"
#include "io.h"
#include "memory_file.h"
#include "tool_message.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace kernel {
namespace {

constexpr std::string_view guest_runner = "bin/exec-tid-check-run";
// The verifier's pthread_exit loads the unwinder at run time: it is in no
// DT_NEEDED list, so it is taken from beside libc.
constexpr std::string_view unwinder = "libgcc_s.so.1";
constexpr std::string_view libc_name = "libc.so.6";
// A program interpreter's path longer than this is no sound ELF file.
constexpr std::uint64_t max_interpreter_size = 4096;
// The loader lists a build's libraries in milliseconds; this is a wide
// margin for a loaded machine.
constexpr std::chrono::seconds loader_listing_bound(60);
// For the test suite only: programs put into /bin in place of the
// machine's builds (paths separated by ':'), each named as a build,
// exec-tid-check-FILE-NAME, for the runner to find it.
constexpr const char *stand_ins_variable = "EXEC_TID_CHECK_KERNEL_STAND_INS";

// Where a program header table lies and what its entries hold.
struct segment_facts {
  std::uint32_t type = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// A field of an ELF file, in the file's own byte order (an s390x build's
// is big-endian).
class byte_order {
public:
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

template <class Header, class Segment>
std::optional<std::vector<segment_facts>> segments_of(const image_reader &file,
                                                      const byte_order &field) {
  const base::result<Header> header = file.value<Header>(0);
  if (!header) {
    return std::nullopt;
  }
  std::vector<segment_facts> found;
  for (unsigned index = 0; index < field(header->e_phnum); ++index) {
    // No overflow: a 64-bit offset and the product of two 16-bit fields,
    // the sum held to the file by the reader.
    const std::uint64_t offset = field(header->e_phoff);
    const std::uint64_t step =
        std::uint64_t{index} * field(header->e_phentsize);
    if (offset > file.size()) {
      return std::nullopt;
    }
    const base::result<Segment> segment = file.value<Segment>(offset + step);
    if (!segment) {
      return std::nullopt;
    }
    found.push_back({field(segment->p_type), field(segment->p_offset),
                     field(segment->p_filesz)});
  }
  return found;
}

// The program interpreter of an ELF file, empty if static; none if the
// file is no ELF program.
std::optional<std::string> read_interpreter(const std::string &path) {
  base::result<base::file_descriptor> file = base::open_file(path, O_RDONLY);
  if (!file) {
    return std::nullopt;
  }
  const base::result<image_reader> elf = image_reader::of(file->get());
  if (!elf) {
    return std::nullopt;
  }
  using identity = std::array<unsigned char, EI_NIDENT>;
  const base::result<identity> ident = elf->value<identity>(0);
  if (!ident || std::memcmp(ident->data(), ELFMAG, SELFMAG) != 0) {
    return std::nullopt;
  }
  const byte_order field((*ident)[EI_DATA]);
  const auto segments = (*ident)[EI_CLASS] == ELFCLASS64
                            ? segments_of<Elf64_Ehdr, Elf64_Phdr>(*elf, field)
                            : segments_of<Elf32_Ehdr, Elf32_Phdr>(*elf, field);
  if (!segments) {
    return std::nullopt;
  }
  for (const segment_facts &segment : *segments) {
    if (segment.type != PT_INTERP) {
      continue;
    }
    if (segment.size > max_interpreter_size) {
      return std::nullopt;
    }
    const base::result<std::vector<std::byte>> bytes =
        elf->bytes(segment.offset, segment.size);
    if (!bytes) {
      return std::nullopt;
    }
    std::string interpreter(reinterpret_cast<const char *>(bytes->data()),
                            bytes->size());
    interpreter.resize(std::strlen(interpreter.c_str()));
    return interpreter;
  }
  return std::string();
}

// What the loader itself says the build loads: "NAME => PATH (ADDRESS)".
std::optional<std::string> list_libraries(const std::string &interpreter,
                                          const std::string &build) {
  base::result<helper> loader = start_helper({interpreter, "--list", build});
  if (!loader) {
    return std::nullopt;
  }
  return whole_output(*loader, loader_listing_bound);
}

// The loader, the libraries it lists, and the unwinder beside libc.
bool write_libraries(newc_writer &out, const std::string &build,
                     const std::string &interpreter) {
  const std::optional<std::string> listing = list_libraries(interpreter, build);
  if (!listing) {
    say(interpreter + " --list " + build + " failed");
    return false;
  }
  if (!out.write_host_file(interpreter)) {
    return false;
  }
  std::string_view rest = *listing;
  while (!rest.empty()) {
    const std::size_t line_end = rest.find('\n');
    std::string_view line = rest.substr(0, line_end);
    rest.remove_prefix(line_end == std::string_view::npos ? rest.size()
                                                          : line_end + 1);
    const std::size_t arrow = line.find(" => /");
    if (arrow == std::string_view::npos) {
      continue;
    }
    std::string_view path = line.substr(arrow + 4);
    path = path.substr(0, path.find(" ("));
    if (!out.write_host_file(path)) {
      return false;
    }
    const std::size_t slash = path.rfind('/');
    if (path.substr(slash + 1) == libc_name) {
      std::string beside(path.substr(0, slash + 1));
      beside += unwinder;
      if (::access(beside.c_str(), R_OK) == 0 && !out.write_host_file(beside)) {
        return false;
      }
    }
  }
  return true;
}

bool write_build(newc_writer &out, std::string_view name,
                 const std::string &path) {
  const std::optional<std::string> interpreter = read_interpreter(path);
  if (!interpreter) {
    say(path + " is not an ELF program");
    return false;
  }
  return out.write_file(path, "bin/" + std::string(name)) &&
         (interpreter->empty() || write_libraries(out, path, *interpreter));
}

std::vector<std::string> stand_in_builds() {
  const char *value = std::getenv(stand_ins_variable);
  std::vector<std::string> paths;
  for (std::string_view list = value == nullptr ? "" : value; !list.empty();) {
    const std::size_t colon = std::min(list.find(':'), list.size());
    if (colon > 0) {
      paths.emplace_back(list.substr(0, colon));
    }
    list.remove_prefix(std::min(colon + 1, list.size()));
  }
  return paths;
}

// The scenario launcher of a build: exec-tid-check-scenario-SUFFIX beside
// exec-tid-check-SUFFIX, where the guest's runner looks for it.
std::string scenario_launcher_name(std::string_view build) {
  constexpr std::string_view program = "exec-tid-check";
  return "exec-tid-check-scenario" +
         std::string(build.substr(std::min(program.size(), build.size())));
}

// A launcher that is not installed is left out: the guest's runner then
// skips its scenarios, naming the file.
bool write_scenario_launcher(newc_writer &out, std::string_view build) {
  const std::string name = scenario_launcher_name(build);
  const std::optional<std::string> path = installed_file(name);
  if (!path) {
    say(name + " is not installed, left out");
    return true;
  }
  return write_build(out, name, *path);
}

bool write_builds(newc_writer &out, const machine &target, bool scenarios) {
  const std::vector<std::string> stand_ins = stand_in_builds();
  if (!stand_ins.empty()) {
    return std::ranges::all_of(stand_ins, [&out](const std::string &path) {
      return write_build(out,
                         "exec-tid-check-" +
                             std::filesystem::path(path).filename().string(),
                         path);
    });
  }
  std::size_t found = 0;
  for (const std::string_view name : target.builds) {
    const std::optional<std::string> path = installed_file(name);
    if (!path) {
      say(std::string(name) + " is not installed, left out");
      continue;
    }
    if (!write_build(out, name, *path) ||
        (scenarios && !write_scenario_launcher(out, name))) {
      return false;
    }
    ++found;
  }
  if (found == 0) {
    say("no build for " + std::string(target.arch) + " is installed");
    return false;
  }
  return true;
}

bool write_contents(newc_writer &out, const machine &target, bool scenarios) {
  const std::optional<std::string> runner = installed_file(target.runner);
  if (!runner) {
    say("the " + std::string(target.arch) + " guest's runner " +
        std::string(target.runner) + " is not installed beside this tool");
    return false;
  }
  if (!out.write_directory("dev") || !out.write_directory("proc") ||
      !out.write_file(*runner, std::string(guest_runner)) ||
      !out.write_symlink("init", guest_runner)) {
    return false;
  }
  return write_builds(out, target, scenarios) && out.write_trailer();
}

} // namespace

std::optional<base::file_descriptor> make_initramfs(const machine &target,
                                                    bool scenarios) {
  // Inherited by qemu, which reads it by its /proc/self/fd path.
  base::result<base::file_descriptor> file =
      base::make_memory_file("exec-tid-check-initramfs", 0);
  if (!file) {
    say(file.failure().call + ": " + std::strerror(file.failure().number));
    return std::nullopt;
  }
  newc_writer out(std::move(*file));
  if (!write_contents(out, target, scenarios)) {
    return std::nullopt;
  }
  return out.take();
}

} // namespace kernel
