// The machines the tool boots, one row each, how an image names its
// machine, and the command lines built from a row.
#include "kernel_tool.h"

#include "io.h"

#include <array>
#include <cstddef>
#include <fcntl.h>

namespace kernel {
namespace {

using namespace std::string_view_literals;

constexpr std::array pc_options{"-M"sv, "pc"sv};
// pauth-impdef: pointer authentication stays on, with qemu's own cheap
// algorithm; the architected one makes a TCG boot three times slower.
constexpr std::array virt_options{"-M"sv, "virt"sv, "-cpu"sv,
                                  "max,pauth-impdef=on"sv};
constexpr std::array x86_64_builds{
    "exec-tid-check"sv, "exec-tid-check-static"sv, "exec-tid-check-musl"sv,
    "exec-tid-check-x86-32"sv, "exec-tid-check-x32"sv};
constexpr std::array aarch64_builds{"exec-tid-check-aarch64"sv};

constexpr std::array machine_table{
    // x32 programs run only where the kernel lets them; Debian's kernels
    // have the support built in but off until syscall.x32=y.
    machine{"x86_64", "qemu-system-x86_64", "qemu-system-x86", pc_options,
            "ttyS0", "syscall.x32=y", "exec-tid-check-run", x86_64_builds,
            image_kind::bzimage, "an x86 bzImage"},
    machine{"aarch64", "qemu-system-aarch64", "qemu-system-arm", virt_options,
            "ttyAMA0", "", "exec-tid-check-run-aarch64", aarch64_builds,
            image_kind::arm64, "an arm64 Image"},
};

// Two CPUs, as the race needs; no network, no disk, no display; the
// console on standard output; a reboot (a panic) ends qemu.
constexpr std::array fixed_options{
    "-smp"sv,     "2"sv,    "-m"sv,         "512M"sv,    "-nodefaults"sv,
    "-display"sv, "none"sv, "-no-reboot"sv, "-serial"sv, "stdio"sv};

constexpr std::size_t header_size = 0x240;
using header = std::array<std::byte, header_size>;

struct magic {
  std::size_t at;
  std::string_view bytes;
  image_kind kind;
};
// The boot protocol's "HdrS" at 0x202 marks a bzImage; the arm64 Image
// header carries "ARM\x64" (that is "ARMd") at 0x38.
constexpr std::array magics{magic{0x202, "HdrS", image_kind::bzimage},
                            magic{0x38, "ARMd", image_kind::arm64}};

std::string_view text_of(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
}

// As much of the header as the stream holds.
std::size_t read_head(int fd, header &head) {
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

// The start of a gzip-compressed image, through gzip itself.
std::size_t read_gzip_head(const std::string &path, header &head) {
  base::result<helper> gzip = start_helper({"gzip", "-dc", path});
  return gzip ? read_head(gzip->output.get(), head) : 0;
}

const machine *machine_of_kind(image_kind kind) {
  for (const machine &row : machine_table) {
    if (row.kind == kind) {
      return &row;
    }
  }
  return nullptr;
}

} // namespace

std::span<const machine> machines() { return machine_table; }

const machine *machine_named(std::string_view arch) {
  for (const machine &row : machine_table) {
    if (row.arch == arch) {
      return &row;
    }
  }
  return nullptr;
}

image_match machine_of_image(const std::string &path) {
  header head{};
  std::size_t length = 0;
  {
    base::result<base::file_descriptor> image = base::open_file(path, O_RDONLY);
    if (!image) {
      return {nullptr, "cannot be read"};
    }
    length = read_head(image->get(), head);
  }
  if (text_of(std::span(head).first(length)).starts_with("\x1f\x8b")) {
    length = read_gzip_head(path, head);
  }
  const std::string_view start = text_of(std::span(head).first(length));
  for (const magic &mark : magics) {
    if (start.size() >= mark.at + mark.bytes.size() &&
        start.substr(mark.at, mark.bytes.size()) == mark.bytes) {
      return {machine_of_kind(mark.kind), {}};
    }
  }
  return {nullptr,
          "is not a kernel image this tool can boot (an x86 bzImage or an "
          "arm64 Image, plain or gzip-compressed)"};
}

std::string kernel_command_line(const machine &target,
                                const boot_settings &chosen) {
  std::string line = "console=";
  line += target.console;
  line += " quiet panic=-1 exec_tid_check.runs=" + std::to_string(chosen.runs);
  // Under TCG every exec at a new random address has its code translated
  // anew: fixed addresses make a run two to three times cheaper there.
  if (chosen.emulated()) {
    line += " norandmaps";
  }
  line += ' ';
  line += target.append;
  line += ' ';
  line += chosen.append;
  return line;
}

std::vector<std::string> qemu_command(const machine &target,
                                      const std::string &kernel,
                                      const std::string &initrd,
                                      const boot_settings &chosen) {
  std::vector<std::string> words{std::string(target.qemu), "-accel",
                                 chosen.accel};
  words.insert(words.end(), target.machine_options.begin(),
               target.machine_options.end());
  words.insert(words.end(), fixed_options.begin(), fixed_options.end());
  words.insert(words.end(), {"-kernel", kernel, "-initrd", initrd, "-append",
                             kernel_command_line(target, chosen)});
  return words;
}

} // namespace kernel
