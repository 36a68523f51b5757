#include "kernel_tool_run.h"

#include <elf.h>
#include <string.h>

#include <algorithm>

#include "tool_paths.h"

#include <sstream>

namespace exec_tid_check_test {

std::string kernel_tool() { return setting("EXEC_TID_CHECK_KERNEL_TOOL"); }

std::string without_builds_left_out(const std::string &err) {
  const std::string left_out = ", left out";
  std::string kept;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() < left_out.size() ||
        line.compare(line.size() - left_out.size(), left_out.size(),
                     left_out) != 0) {
      kept += line + "\n";
    }
  }
  return kept;
}

namespace {

// Whether the call names one of the real kernel images the suite was given.
// A suite given none has neither variable set.
bool names_a_real_kernel(const std::vector<std::string> &arguments) {
  std::vector<std::string> images;
  for (const char *name :
       {"EXEC_TID_CHECK_KERNEL_IMAGE", "EXEC_TID_CHECK_KERNEL_IMAGES"}) {
    const char *value = getenv(name);
    std::istringstream list(value == nullptr ? "" : value);
    for (std::string image; std::getline(list, image, ':');) {
      images.push_back(image);
    }
  }
  return std::any_of(arguments.begin(), arguments.end(),
                     [&images](const std::string &argument) {
                       return !argument.empty() &&
                              std::find(images.begin(), images.end(),
                                        argument) != images.end();
                     });
}

// A real kernel that panicked as it booted, or never came to its guest's
// runner within the timeout: the check never ran. Debian 13's amd64 kernel
// did the first now and then under TCG with two CPUs (an int3 oops in code
// that is being patched, an emulator's race), and its riscv64 kernel the
// second (qemu's boot hart in a page-fault loop before the kernel's first
// line), which no change of this project's can cause or cure.
bool never_reached_the_check(const Result &result) {
  const bool panicked =
      result.out.find("the guest stopped without a report") !=
          std::string::npos &&
      result.out.find("Kernel panic - not syncing") != std::string::npos;
  const std::string never_began = "no report from the guest within ";
  return panicked || result.out.find(never_began) != std::string::npos ||
         result.err.find(never_began) != std::string::npos;
}

} // namespace

Result run_kernel_tool(const std::vector<std::string> &arguments,
                       const std::vector<std::string> &settings) {
  Invocation request;
  std::vector<std::string> argv{kernel_tool()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  request.argv = argv;
  request.path = kernel_tool();
  request.env = environment_with(settings);
  Result result = run(request);
  // Once more, and only once, for a real kernel that never reached the
  // check: the second call's result is the one judged, whatever it is.
  if (never_reached_the_check(result) && names_a_real_kernel(arguments)) {
    result = run(request);
  }
  result.err = without_builds_left_out(result.err);
  return result;
}

bool lacks_guest_runner(const Result &result) {
  return result.exit_status == 2 &&
         result.err.find("guest's runner") != std::string::npos &&
         result.err.find("is not installed beside this tool") !=
             std::string::npos;
}

bool lacks_qemu(const Result &result) {
  return result.exit_status == 2 &&
         result.err.find("is not installed (Debian package") !=
             std::string::npos;
}

std::string image_with_magic(size_t at, const std::string &magic) {
  std::string image(std::max<size_t>(0x400, at + magic.size()), '\0');
  image.replace(at, magic.size(), magic);
  return image;
}

std::string bzimage() {
  std::string image = image_with_magic(0x202, "HdrS");
  image[0x1f1] = 1;
  image[0x236] = 1;
  return image;
}
std::string arm64_image() {
  return image_with_magic(0x38, std::string("ARM\x64", 4));
}

std::string riscv_image() {
  return image_with_magic(0x38, std::string("RSC\x05", 4));
}

std::string bzimage_32() {
  std::string image = image_with_magic(0x202, "HdrS");
  image[0x1f1] = 1;
  return image;
}

std::string zimage() { return image_with_magic(0x24, "\x18\x28\x6f\x01"); }

std::string s390x_image() { return image_with_magic(0x10008, "S390EP"); }

std::string elf_image(char elf_class, char data, const std::string &machine) {
  std::string image = image_with_magic(0, std::string("\x7f"
                                                      "ELF") +
                                              elf_class + data + '\x01');
  image.replace(18, machine.size(), machine);
  return image;
}

std::string ppc64le_vmlinux() {
  return elf_image('\x02', '\x01', std::string("\x15\0", 2));
}
std::string mips64el_vmlinux() {
  return elf_image('\x02', '\x01', std::string("\x08\0", 2));
}

std::string guest_report_script(int status) {
  return "printf 'exec-tid-check-run: guest report begins\\r\\n'\n"
         "printf 'TAP version 13\\r\\n1..1\\r\\n'\n"
         "printf 'ok 1 /bin/exec-tid-check 2 runs: 2 ok\\r\\n'\n"
         "printf 'exec-tid-check-run: guest report ends, status " +
         std::to_string(status) + "\\r\\n'\n";
}

void put_little_endian(std::string &bytes, size_t at, uint32_t value,
                       size_t size) {
  for (size_t index = 0; index < size; ++index) {
    bytes[at + index] = static_cast<char>(value >> (8 * index) & 0xff);
  }
}

namespace {

// An EFI stub's "MZ" and PE header at 0x40 (its offset at 0x3c) in the
// start of an image, whose one section's raw data ends at raw_end, and an
// image_size at 16.
std::string with_pe_header(std::string image, uint32_t raw_end,
                           uint32_t image_size) {
  image.replace(0, 2, "MZ");
  put_little_endian(image, 16, image_size, 4);
  put_little_endian(image, 0x3c, 0x40, 4);
  image.replace(0x40, 4, std::string("PE\0\0", 4));
  put_little_endian(image, 0x40 + 6, 1, 2);     // one section
  put_little_endian(image, 0x40 + 20, 0xa0, 2); // the optional header's size
  const size_t section = 0x40 + 24 + 0xa0;
  put_little_endian(image, section + 16, raw_end - 0x200, 4);
  put_little_endian(image, section + 20, 0x200, 4);
  return image;
}

} // namespace

std::string arm64_image_declaring(uint32_t raw_end, uint32_t image_size) {
  return with_pe_header(arm64_image(), raw_end, image_size);
}

std::string riscv_image_declaring(uint32_t raw_end, uint32_t image_size) {
  return with_pe_header(riscv_image(), raw_end, image_size);
}

std::string bzimage_with_payload(const std::string &payload) {
  std::string image = bzimage();
  image[0x1f1] = 1;
  put_little_endian(image, 0x206, 0x020f, 2);
  put_little_endian(image, 0x248, 0, 4);
  put_little_endian(image, 0x24c, static_cast<uint32_t>(payload.size()), 4);
  image.resize(2 * 512);
  return image + payload;
}

std::string
vmlinux_with_notes(const std::vector<std::pair<uint64_t, uint64_t>> &notes,
                   const std::string &body) {
  Elf64_Ehdr header{};
  memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_EXEC;
  header.e_machine = EM_X86_64;
  header.e_version = EV_CURRENT;
  header.e_phoff = sizeof header;
  header.e_ehsize = sizeof header;
  header.e_phentsize = sizeof(Elf64_Phdr);
  header.e_phnum = static_cast<Elf64_Half>(notes.size());
  std::string file(reinterpret_cast<const char *>(&header), sizeof header);
  for (const auto &[offset, size] : notes) {
    Elf64_Phdr segment{};
    segment.p_type = PT_NOTE;
    segment.p_offset = offset;
    segment.p_filesz = size;
    file.append(reinterpret_cast<const char *>(&segment), sizeof segment);
  }
  return file + body;
}

} // namespace exec_tid_check_test
