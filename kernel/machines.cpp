#include "kernel_tool.h"

#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char *pc_options[] = {"-M", "pc", nullptr};
// pauth-impdef: pointer authentication stays on, with qemu's own cheap
// algorithm; the architected one makes a TCG boot three times slower.
constexpr const char *virt_options[] = {"-M", "virt", "-cpu",
                                        "max,pauth-impdef=on", nullptr};
constexpr const char *x86_64_builds[] = {
    "exec-tid-check",        "exec-tid-check-static", "exec-tid-check-musl",
    "exec-tid-check-x86-32", "exec-tid-check-x32",    nullptr};
constexpr const char *aarch64_builds[] = {"exec-tid-check-aarch64", nullptr};

constexpr machine machines[] = {
    // x32 programs run only where the kernel lets them; Debian's kernels
    // have the support built in but off until syscall.x32=y.
    {"x86_64", "qemu-system-x86_64", "qemu-system-x86", pc_options, "ttyS0",
     "syscall.x32=y", "exec-tid-check-run", x86_64_builds, image_bzimage,
     "an x86 bzImage"},
    {"aarch64", "qemu-system-aarch64", "qemu-system-arm", virt_options,
     "ttyAMA0", "", "exec-tid-check-run-aarch64", aarch64_builds, image_arm64,
     "an arm64 Image"},
};

constexpr size_t header_size = 0x240;
// The boot protocol's "HdrS" at 0x202 marks a bzImage.
constexpr size_t bzimage_magic_at = 0x202;
constexpr char bzimage_magic[] = "HdrS";
// The arm64 Image header carries "ARM\x64" at 0x38.
constexpr size_t arm64_magic_at = 0x38;
constexpr char arm64_magic[] = "ARM\x64";

bool has_magic(const unsigned char *header, size_t length, size_t at,
               const char *magic) {
  const size_t size = strlen(magic);
  return length >= at + size && memcmp(header + at, magic, size) == 0;
}

size_t read_head(int fd, unsigned char *header, size_t size) {
  size_t length = 0;
  while (length < size) {
    const ssize_t count = read(fd, header + length, size - length);
    if (count <= 0) {
      break;
    }
    length += static_cast<size_t>(count);
  }
  return length;
}

// The start of a gzip-compressed image, through gzip itself.
size_t read_gzip_head(const char *path, unsigned char *header, size_t size) {
  char *argv[] = {const_cast<char *>("gzip"), const_cast<char *>("-dc"),
                  const_cast<char *>(path), nullptr};
  int output = -1;
  const int pid = start_with_output("gzip", argv, &output);
  if (pid < 0) {
    return 0;
  }
  const size_t length = read_head(output, header, size);
  close(output);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  return length;
}

const machine *machine_of_kind(image_kind kind) {
  for (const machine &row : machines) {
    if (row.kind == kind) {
      return &row;
    }
  }
  return nullptr;
}

} // namespace

const machine *machine_named(const char *arch) {
  for (const machine &row : machines) {
    if (strcmp(row.arch, arch) == 0) {
      return &row;
    }
  }
  return nullptr;
}

const machine *machine_of_image(const char *path, const char **reason) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *reason = "cannot be read";
    return nullptr;
  }
  unsigned char header[header_size];
  size_t length = read_head(fd, header, sizeof header);
  close(fd);
  if (length >= 2 && header[0] == 0x1f && header[1] == 0x8b) {
    length = read_gzip_head(path, header, sizeof header);
  }
  if (has_magic(header, length, bzimage_magic_at, bzimage_magic)) {
    return machine_of_kind(image_bzimage);
  }
  if (has_magic(header, length, arm64_magic_at, arm64_magic)) {
    return machine_of_kind(image_arm64);
  }
  *reason = "is not a kernel image this tool can boot (an x86 bzImage or an "
            "arm64 Image, plain or gzip-compressed)";
  return nullptr;
}
