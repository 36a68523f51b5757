// The cpio "newc" format of the guest's initramfs: a writer, which builds
// the archive in a file without root, and a reader, which places such an
// archive's entries under a directory (a User-mode Linux guest's hostfs
// root).
#pragma once

#include "file_descriptor.h"

#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace kernel {

// Each entry is owned by root, whoever writes it; paths are written once,
// each directory above a file before it.
class newc_writer {
public:
  explicit newc_writer(base::file_descriptor file) : file_(std::move(file)) {}

  base::file_descriptor take() { return std::move(file_); }

  bool write_directory(const std::string &name) {
    return !first_time(name) || write_header(name, S_IFDIR | 0755, 0);
  }
  bool write_symlink(const std::string &name, std::string_view target) {
    return write_header(name, S_IFLNK | 0777, target.size()) && write(target) &&
           pad(target.size());
  }
  // The host file source (links followed) as the archive's name.
  bool write_file(const std::string &source, const std::string &name);
  // A host path such as /lib64/ld-linux-x86-64.so.2 keeps its place.
  bool write_host_file(std::string_view path) {
    const std::string name(path.starts_with('/') ? path.substr(1) : path);
    return write_file(std::string(path), name);
  }
  bool write_trailer();

private:
  bool write(std::string_view bytes);
  bool pad(std::size_t written);
  // Each path is written once; true the first time.
  bool first_time(const std::string &name) {
    return written_.insert(name).second;
  }
  bool write_header(const std::string &name, unsigned mode, std::size_t size);
  bool write_parents(const std::string &name);

  base::file_descriptor file_;
  unsigned inode_ = 0;
  std::set<std::string> written_;
};

// The archive (as newc_writer writes it) unpacked under root: its
// directories, files and symbolic links, each name relative and without
// "..". False where an entry is none of those, or the archive is broken.
bool unpack_newc(int archive, const std::filesystem::path &root);

} // namespace kernel
