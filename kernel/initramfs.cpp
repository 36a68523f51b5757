// The guest's initramfs: a cpio "newc" archive, written without root, that
// holds the runner as /init, the builds of one architecture in /bin, and
// what the dynamic builds load.
#include "kernel_tool.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Relative to the tool's own directory: beside it, then where builds that
// are not user commands are installed.
constexpr const char *search_directories[] = {".", "../libexec/exec-tid-check"};
// Without a leading slash it serves twice: as the runner's name in the archive and as the target
// of the "init" link, which resolves from the guest's root.
constexpr char guest_runner[] = "bin/exec-tid-check-run";
// The verifier's pthread_exit loads the unwinder at run time: it is in no
// DT_NEEDED list, so it is taken from beside libc.
constexpr char unwinder[] = "libgcc_s.so.1";
constexpr char libc_name[] = "libc.so.6";
constexpr size_t max_entries = 128;

// The state of one archive as it is written front to back. It must start zeroed, so that inode
// numbers begin at 1 and the list is empty. The entries are strdup copies, which make_initramfs
// frees at the end.
struct archive {
  int fd;
  unsigned inode;
  char *entries[max_entries]; // every path written, to write each once
  size_t entry_count;
};

// Zero bytes up to the next multiple of 4, which newc wants after the name and after the data. For
// 114 bytes written that is 2; for 112 the outer remainder turns 4 into 0, and write_all succeeds
// without writing.
bool pad(int fd, size_t written) {
  static const char zeros[4] = {};
  return write_all(fd, zeros, (4 - written % 4) % 4);
}

// Asking also records the name: a caller that gets false is expected to write the entry next,
// since a second question about the same name gets true.
bool already_written(archive &out, const char *name) {
  for (size_t index = 0; index < out.entry_count; ++index) {
    if (strcmp(out.entries[index], name) == 0) {
      return true;
    }
  }
  if (out.entry_count < max_entries) {
    out.entries[out.entry_count++] = strdup(name);
  }
  return false;
}

// One header and name; the data follows.
bool write_header(archive &out, const char *name, unsigned mode, size_t size) {
  // newc fields are 32 bits wide.
  if (size > UINT32_MAX) {
    fprintf(stderr, "exec-tid-check-kernel: %s is too large for the archive\n",
            name);
    return false;
  }
  // The magic's 6 characters and 13 fields of 8 hex digits make the 110 bytes written below; the
  // rest of the buffer leaves room for snprintf's terminator.
  char header[160];
  // The name's size counts its terminating zero, which is written too. For "dev" it is 4, so
  // header and name take 114 bytes and 2 bytes of padding follow.
  const size_t name_size = strlen(name) + 1;
  // Owner and group are 0, so the guest's files belong to root whoever runs the tool. Each entry
  // gets a new inode number and a link count of 1, so none is taken for a hard link to another.
  snprintf(header, sizeof header,
           "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X",
           ++out.inode, mode, 0u, 0u, 1u, 0u, static_cast<unsigned>(size), 0u,
           0u, 0u, 0u, static_cast<unsigned>(name_size), 0u);
  return write_all(out.fd, header, 110) && write_all(out.fd, name, name_size) &&
         pad(out.fd, 110 + name_size);
}

bool write_directory(archive &out, const char *name) {
  return already_written(out, name) ||
         write_header(out, name, S_IFDIR | 0755, 0);
}

// Each directory above name, from the top.
bool write_parents(archive &out, const char *name) {
  char parent[PATH_MAX];
  // The kernel unpacks entries in order and does not create missing directories, so these must
  // come before the file. For "lib/x86_64-linux-gnu/libc.so.6" the loop writes "lib", then
  // "lib/x86_64-linux-gnu"; already_written drops those an earlier file brought.
  for (const char *slash = strchr(name, '/'); slash != nullptr;
       slash = strchr(slash + 1, '/')) {
    const size_t length = static_cast<size_t>(slash - name);
    // A length of 0 comes from a slash at the start of the name, which names no directory to
    // write.
    if (length == 0 || length >= sizeof parent) {
      continue;
    }
    memcpy(parent, name, length);
    parent[length] = '\0';
    if (!write_directory(out, parent)) {
      return false;
    }
  }
  return true;
}

// The target text is the entry's data, without a terminating zero. The list of names is not
// consulted here, so a link must be written only once.
bool write_symlink(archive &out, const char *name, const char *target) {
  const size_t size = strlen(target);
  return write_header(out, name, S_IFLNK | 0777, size) &&
         write_all(out.fd, target, size) && pad(out.fd, size);
}

// The host file source (links followed) as the archive's name.
bool write_file(archive &out, const char *source, const char *name) {
  // Builds share their loader and libraries, so the same path comes here repeatedly; a repeat
  // counts as success.
  if (already_written(out, name)) {
    return true;
  }
  const int fd = open(source, O_RDONLY | O_CLOEXEC);
  struct stat facts {};
  if (fd < 0 || fstat(fd, &facts) != 0) {
    fprintf(stderr, "exec-tid-check-kernel: %s: %s\n", source, strerror(errno));
    if (fd >= 0) {
      close(fd);
    }
    return false;
  }
  const size_t size = static_cast<size_t>(facts.st_size);
  // The header fixes the data's length before any of it is copied. The mode keeps at most 0755:
  // 0775 becomes 0755, and set-user-ID bits are dropped.
  bool sound = write_parents(out, name) &&
               write_header(out, name, S_IFREG | (facts.st_mode & 0755), size);
  char buffer[65536];
  size_t left = size;
  while (sound && left > 0) {
    const ssize_t count = read(fd, buffer, sizeof buffer);
    // A read that returns 0 with bytes still left means the file ended before the size in its
    // header. That is a failure, as the entries after it would be misplaced.
    sound = count > 0 && write_all(out.fd, buffer, static_cast<size_t>(count));
    left -= sound ? static_cast<size_t>(count) : 0;
  }
  close(fd);
  return sound && pad(out.fd, size);
}

// A host path such as /lib64/ld-linux-x86-64.so.2 keeps its place.
bool write_host_file(archive &out, const char *path) {
  // Only the leading slash goes, since archive names are relative to the guest's root: the loader
  // is found there at the same path the ELF file names.
  return write_file(out, path, path + (path[0] == '/' ? 1 : 0));
}

bool write_trailer(archive &out) {
  return write_header(out, "TRAILER!!!", 0, 0);
}

// The program interpreter of an ELF file, or an empty text if static.
bool read_interpreter(const char *path, char *interpreter, size_t size) {
  // Set first, so that a file with no PT_INTERP segment returns true with an empty text. False
  // means the file could not be read as ELF.
  interpreter[0] = '\0';
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  Elf64_Ehdr header64{};
  // The identification bytes lie at the same place in both ELF classes, so a 64-bit header can be
  // read first to learn the class; a 32-bit file's header is then read again in its own layout.
  bool sound = pread(fd, &header64, sizeof header64, 0) == sizeof header64 &&
               memcmp(header64.e_ident, ELFMAG, SELFMAG) == 0;
  const bool wide = header64.e_ident[EI_CLASS] == ELFCLASS64;
  uint64_t table = 0;
  unsigned entries = 0;
  unsigned entry_size = 0;
  if (sound && wide) {
    table = header64.e_phoff;
    entries = header64.e_phnum;
    entry_size = header64.e_phentsize;
  } else if (sound) {
    Elf32_Ehdr header32{};
    sound = pread(fd, &header32, sizeof header32, 0) == sizeof header32;
    table = header32.e_phoff;
    entries = header32.e_phnum;
    entry_size = header32.e_phentsize;
  }
  for (unsigned index = 0; sound && index < entries; ++index) {
    // Entries are stepped by the size the header gives, not by the size of the struct read from
    // each.
    const off_t at = static_cast<off_t>(table + uint64_t{index} * entry_size);
    uint64_t offset = 0;
    uint64_t length = 0;
    uint32_t type = 0;
    if (wide) {
      Elf64_Phdr segment{};
      sound = pread(fd, &segment, sizeof segment, at) == sizeof segment;
      type = segment.p_type;
      offset = segment.p_offset;
      length = segment.p_filesz;
    } else {
      Elf32_Phdr segment{};
      sound = pread(fd, &segment, sizeof segment, at) == sizeof segment;
      type = segment.p_type;
      offset = segment.p_offset;
      length = segment.p_filesz;
    }
    // At most size - 1 bytes are taken, which leaves room for the terminator; a longer path is
    // cut. The search stops at the first PT_INTERP.
    if (sound && type == PT_INTERP) {
      const size_t taken =
          length < size ? static_cast<size_t>(length) : size - 1;
      sound = pread(fd, interpreter, taken, static_cast<off_t>(offset)) ==
              static_cast<ssize_t>(taken);
      interpreter[sound ? taken : 0] = '\0';
      break;
    }
  }
  close(fd);
  return sound;
}

// What the loader itself says the build loads: "NAME => PATH (ADDRESS)".
char *list_libraries(const char *interpreter, const char *build) {
  char *argv[] = {const_cast<char *>(interpreter), const_cast<char *>("--list"),
                  const_cast<char *>(build), nullptr};
  int output = -1;
  const int pid = start_with_output(interpreter, argv, &output);
  if (pid < 0) {
    return nullptr;
  }
  size_t capacity = 4096;
  size_t length = 0;
  char *text = static_cast<char *>(malloc(capacity));
  for (ssize_t count = 1; text != nullptr && count > 0;) {
    // One byte is always kept for the terminator: with 4095 bytes read into 4096, the buffer
    // doubles to 8192 before the next read.
    if (length + 1 == capacity) {
      capacity *= 2;
      char *larger = static_cast<char *>(realloc(text, capacity));
      if (larger == nullptr) {
        free(text);
        text = nullptr;
        break;
      }
      text = larger;
    }
    count = read(output, text + length, capacity - length - 1);
    length += count > 0 ? static_cast<size_t>(count) : 0;
  }
  // Closed before the wait: if reading stopped early, a child still writing gets an error instead
  // of blocking forever on a full pipe.
  close(output);
  int status = 0;
  waitpid(pid, &status, 0);
  if (text != nullptr && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
    free(text);
    text = nullptr;
  }
  if (text != nullptr) {
    text[length] = '\0';
  }
  return text;
}

// The loader, the libraries it lists, and the unwinder beside libc.
bool write_libraries(archive &out, const char *build, const char *interpreter) {
  char *listing = list_libraries(interpreter, build);
  if (listing == nullptr) {
    fprintf(stderr, "exec-tid-check-kernel: %s --list %s failed\n", interpreter,
            build);
    return false;
  }
  bool sound = write_host_file(out, interpreter);
  for (char *line = strtok(listing, "\n"); sound && line != nullptr;
       line = strtok(nullptr, "\n")) {
    // Lines without an absolute path after the arrow, such as the vDSO's, name no file to copy.
    // From "libc.so.6 => /lib/libc.so.6 (0x7f00)" the path starts 4 characters past the match, at
    // the slash, and is cut before " (".
    char *arrow = strstr(line, " => /");
    if (arrow == nullptr) {
      continue;
    }
    char *path = arrow + 4;
    char *end = strstr(path, " (");
    if (end != nullptr) {
      *end = '\0';
    }
    sound = write_host_file(out, path);
    // Never null, because the path starts with a slash. For "/lib/libc.so.6" the directory part is
    // the 4 characters "/lib", which gives "/lib/libgcc_s.so.1".
    const char *base = strrchr(path, '/');
    if (sound && strcmp(base + 1, libc_name) == 0) {
      char unwinder_path[PATH_MAX];
      snprintf(unwinder_path, sizeof unwinder_path, "%.*s/%s",
               static_cast<int>(base - path), path, unwinder);
      // An unwinder that is not there is no failure; one that is there must be copied.
      sound = access(unwinder_path, R_OK) != 0 ||
              write_host_file(out, unwinder_path);
    }
  }
  free(listing);
  return sound;
}

// Adds one build as bin/NAME. The interpreter is read first, so a file that is not ELF is refused
// before anything of it is written; a static build brings no libraries.
bool write_build(archive &out, const char *name, const char *path) {
  char interpreter[PATH_MAX];
  if (!read_interpreter(path, interpreter, sizeof interpreter)) {
    fprintf(stderr, "exec-tid-check-kernel: %s is not an ELF program\n", path);
    return false;
  }
  char guest_name[PATH_MAX];
  snprintf(guest_name, sizeof guest_name, "bin/%s", name);
  return write_file(out, path, guest_name) &&
         (interpreter[0] == '\0' || write_libraries(out, path, interpreter));
}

// A missing runner is fatal, while a missing build is only left out, as long as one remains. The
// trailer comes last because it ends the archive.
bool write_contents(archive &out, const machine &target) {
  char *runner = installed_file(target.runner);
  if (runner == nullptr) {
    fprintf(stderr,
            "exec-tid-check-kernel: the %s guest's runner %s is not "
            "installed beside this tool\n",
            target.arch, target.runner);
    return false;
  }
  // "dev" and "proc" are empty directories. The runner goes through write_file, not write_build,
  // so no libraries are gathered on its behalf.
  bool sound = write_directory(out, "dev") && write_directory(out, "proc") &&
               write_file(out, runner, guest_runner) &&
               write_symlink(out, "init", guest_runner);
  free(runner);
  size_t found = 0;
  for (const char *const *name = target.builds; sound && *name != nullptr;
       ++name) {
    char *path = installed_file(*name);
    if (path == nullptr) {
      fprintf(stderr, "exec-tid-check-kernel: %s is not installed, left out\n",
              *name);
      continue;
    }
    sound = write_build(out, *name, path);
    free(path);
    ++found;
  }
  if (sound && found == 0) {
    fprintf(stderr, "exec-tid-check-kernel: no build for %s is installed\n",
            target.arch);
    return false;
  }
  return sound && write_trailer(out);
}

char *own_directory() {
  char own[PATH_MAX];
  // readlink adds no terminator, so one byte is held back for it. Cutting at the last slash turns
  // "/usr/bin/tool" into "/usr/bin".
  const ssize_t length = readlink("/proc/self/exe", own, sizeof own - 1);
  if (length <= 0) {
    return nullptr;
  }
  own[length] = '\0';
  char *slash = strrchr(own, '/');
  if (slash != nullptr) {
    *slash = '\0';
  }
  return strdup(own);
}

} // namespace

// Returns a path the caller frees, or null. The first directory that has the file wins.
char *installed_file(const char *name) {
  char *own = own_directory();
  if (own == nullptr) {
    return nullptr;
  }
  char *found = nullptr;
  for (const char *directory : search_directories) {
    char *path = nullptr;
    if (found == nullptr &&
        asprintf(&path, "%s/%s/%s", own, directory, name) >= 0) {
      // realpath fails for a path that does not exist, so it is also the test for presence.
      found = realpath(path, nullptr);
      free(path);
    }
  }
  free(own);
  return found;
}

// Goes on after a short write or an interrupted one until all bytes are out. A size of 0 succeeds
// without a call, which pad relies on.
bool write_all(int fd, const void *bytes, size_t size) {
  const char *at = static_cast<const char *>(bytes);
  while (size > 0) {
    const ssize_t count = write(fd, at, size);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      return false;
    }
    at += count;
    size -= static_cast<size_t>(count);
  }
  return true;
}

// Returns a descriptor the caller owns, or -1 after closing it. Its offset is left at the
// archive's end, so reading from the start needs a seek or a fresh open.
int make_initramfs(const machine &target) {
  archive out{};
  // Without MFD_CLOEXEC the descriptor stays open across exec, so a program started later can
  // inherit it.
  out.fd = memfd_create("exec-tid-check-initramfs", 0);
  if (out.fd < 0) {
    perror("exec-tid-check-kernel: memfd_create");
    return -1;
  }
  const bool sound = write_contents(out, target);
  for (size_t index = 0; index < out.entry_count; ++index) {
    free(out.entries[index]);
  }
  if (!sound) {
    close(out.fd);
    return -1;
  }
  return out.fd;
}
