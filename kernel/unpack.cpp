// Under TCG most of an x86 boot is the bzImage decompressing itself in
// emulated code. The tool decompresses the payload here instead, natively,
// with the system's own decompressor, and qemu boots the vmlinux inside
// through its PVH entry point. Where any step cannot be taken (an old boot
// protocol, a decompressor that is not installed, a kernel built without
// CONFIG_PVH), the bzImage boots as it is.
#include "kernel_tool.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The x86 boot protocol's fields, little-endian.
constexpr off_t setup_sects_at = 0x1f1;
constexpr off_t version_at = 0x206;
constexpr off_t payload_offset_at = 0x248;
constexpr off_t payload_length_at = 0x24c;
constexpr unsigned first_version_with_payload = 0x208;
constexpr off_t sector_size = 512;
// Xen's ELF note that holds the PVH entry point, which qemu boots.
constexpr char pvh_note_name[] = "Xen";
constexpr uint32_t pvh_note_type = 18; // XEN_ELFNOTE_PHYS32_ENTRY
// An unpacked kernel is held in memory: a larger one boots as it is.
constexpr size_t max_unpacked_size = size_t{512} << 20;

// The compression formats of a bzImage payload, by their first bytes, and
// the program that decompresses each. The payload's last 4 bytes are the
// uncompressed size: the kernel's build appends them to every format but
// gzip, whose own trailer ends with it.
struct decompressor {
  unsigned char magic[6];
  size_t magic_length;
  const char *program;
  const char *format; // an option that names the format, or null
  bool size_appended; // the 4 size bytes follow the compressed stream
};
constexpr decompressor decompressors[] = {
    {{0x1f, 0x8b}, 2, "gzip", nullptr, false},
    {{0xfd, '7', 'z', 'X', 'Z', 0x00}, 6, "xz", nullptr, true},
    {{0x28, 0xb5, 0x2f, 0xfd}, 4, "zstd", nullptr, true},
    {{0x5d, 0x00, 0x00}, 3, "xz", "--format=lzma", true},
    {{'B', 'Z', 'h'}, 3, "bzip2", nullptr, true},
    {{0x02, 0x21, 0x4c, 0x18}, 4, "lz4", nullptr, true},
};
constexpr size_t size_bytes = 4;

bool read_at(int fd, off_t at, void *buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t count = pread(fd, static_cast<char *>(buffer) + done,
                                size - done, at + static_cast<off_t>(done));
    if (count <= 0) {
      return false;
    }
    done += static_cast<size_t>(count);
  }
  return true;
}

uint32_t little_endian(const unsigned char *bytes, size_t size) {
  uint32_t value = 0;
  for (size_t index = size; index > 0; --index) {
    value = value << 8 | bytes[index - 1];
  }
  return value;
}

// Where the compressed kernel lies in the image, from its setup header.
bool find_payload(int image, off_t *at, size_t *length) {
  unsigned char setup_sects = 0;
  unsigned char version[2];
  unsigned char offset[4];
  unsigned char size[4];
  if (!read_at(image, setup_sects_at, &setup_sects, 1) ||
      !read_at(image, version_at, version, sizeof version) ||
      little_endian(version, 2) < first_version_with_payload ||
      !read_at(image, payload_offset_at, offset, sizeof offset) ||
      !read_at(image, payload_length_at, size, sizeof size)) {
    return false;
  }
  // An old field: 0 setup sectors means 4.
  const off_t sectors = setup_sects == 0 ? 4 : setup_sects;
  *at = (sectors + 1) * sector_size + little_endian(offset, 4);
  *length = little_endian(size, 4);
  return *length > size_bytes;
}

const decompressor *decompressor_of(int image, off_t at) {
  unsigned char start[6] = {};
  if (!read_at(image, at, start, sizeof start)) {
    return nullptr;
  }
  for (const decompressor &row : decompressors) {
    if (memcmp(start, row.magic, row.magic_length) == 0) {
      return &row;
    }
  }
  return nullptr;
}

// A memory file for a helper to read by /proc/self/fd: inherited, so not
// closed on exec.
int memory_file(const char *name) { return memfd_create(name, 0); }

int copy_payload(int image, off_t at, size_t length) {
  const int payload = memory_file("exec-tid-check-payload");
  if (payload < 0) {
    return -1;
  }
  char buffer[65536];
  while (length > 0) {
    const size_t chunk = length < sizeof buffer ? length : sizeof buffer;
    if (!read_at(image, at, buffer, chunk) ||
        !write_all(payload, buffer, chunk)) {
      close(payload);
      return -1;
    }
    at += static_cast<off_t>(chunk);
    length -= chunk;
  }
  return payload;
}

// The decompressor's output, whole, in a memory file; -1 unless it ended
// with status 0 and wrote as many bytes as the payload says.
int decompress(const decompressor &row, int payload, uint32_t expected_size) {
  char source[64];
  snprintf(source, sizeof source, "/proc/self/fd/%d", payload);
  char *argv[5] = {const_cast<char *>(row.program), const_cast<char *>("-dc")};
  size_t count = 2;
  if (row.format != nullptr) {
    argv[count++] = const_cast<char *>(row.format);
  }
  argv[count++] = source;
  argv[count] = nullptr;
  int output = -1;
  const int pid = start_with_output(row.program, argv, &output);
  if (pid < 0) {
    return -1;
  }
  int unpacked = memory_file("exec-tid-check-vmlinux");
  char buffer[65536];
  size_t total = 0;
  ssize_t got = 0;
  while (unpacked >= 0 && (got = read(output, buffer, sizeof buffer)) > 0) {
    total += static_cast<size_t>(got);
    if (total > max_unpacked_size ||
        !write_all(unpacked, buffer, static_cast<size_t>(got))) {
      close(unpacked);
      unpacked = -1;
    }
  }
  close(output);
  // A decompressor closes its output before it exits: only one left
  // unread is stopped.
  if (got != 0) {
    kill(pid, SIGKILL);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const bool whole = got == 0 && WIFEXITED(status) &&
                     WEXITSTATUS(status) == 0 &&
                     static_cast<uint32_t>(total) == expected_size;
  if (!whole && unpacked >= 0) {
    close(unpacked);
    unpacked = -1;
  }
  return unpacked;
}

// Whether a note segment holds the PVH entry point.
bool notes_have_pvh_entry(int vmlinux, const Elf64_Phdr &segment) {
  const off_t end = static_cast<off_t>(segment.p_offset + segment.p_filesz);
  off_t at = static_cast<off_t>(segment.p_offset);
  Elf64_Nhdr note{};
  while (at + static_cast<off_t>(sizeof note) <= end &&
         read_at(vmlinux, at, &note, sizeof note)) {
    char name[sizeof pvh_note_name] = {};
    const off_t name_at = at + static_cast<off_t>(sizeof note);
    if (note.n_namesz == sizeof pvh_note_name && note.n_type == pvh_note_type &&
        read_at(vmlinux, name_at, name, sizeof name) &&
        memcmp(name, pvh_note_name, sizeof name) == 0) {
      return true;
    }
    at = name_at + ((note.n_namesz + 3) & ~3u) + ((note.n_descsz + 3) & ~3u);
  }
  return false;
}

// An x86-64 ELF kernel with a PVH entry point.
bool has_pvh_entry(int vmlinux) {
  Elf64_Ehdr header{};
  if (!read_at(vmlinux, 0, &header, sizeof header) ||
      memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_machine != EM_X86_64) {
    return false;
  }
  for (unsigned index = 0; index < header.e_phnum; ++index) {
    Elf64_Phdr segment{};
    const off_t at =
        static_cast<off_t>(header.e_phoff + index * sizeof(Elf64_Phdr));
    if (!read_at(vmlinux, at, &segment, sizeof segment)) {
      return false;
    }
    if (segment.p_type == PT_NOTE && notes_have_pvh_entry(vmlinux, segment)) {
      return true;
    }
  }
  return false;
}

} // namespace

int unpacked_kernel(const char *path) {
  const int image = open(path, O_RDONLY | O_CLOEXEC);
  if (image < 0) {
    return -1;
  }
  off_t at = 0;
  size_t length = 0;
  const decompressor *row = nullptr;
  int payload = -1;
  unsigned char size[size_bytes];
  if (find_payload(image, &at, &length) &&
      (row = decompressor_of(image, at)) != nullptr && on_path(row->program) &&
      read_at(image, at + static_cast<off_t>(length - size_bytes), size,
              sizeof size)) {
    payload = copy_payload(image, at,
                           row->size_appended ? length - size_bytes : length);
  }
  close(image);
  if (payload < 0) {
    return -1;
  }
  int vmlinux = decompress(*row, payload, little_endian(size, size_bytes));
  close(payload);
  if (vmlinux >= 0 && !has_pvh_entry(vmlinux)) {
    close(vmlinux);
    vmlinux = -1;
  }
  return vmlinux;
}
