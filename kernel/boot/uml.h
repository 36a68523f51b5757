// User-mode Linux: a kernel built with ARCH=um is an x86-64 program that
// boots as a process of this host, with no emulator. This booter runs it as
// the leader of a process group of its own, with a private directory for
// its sockets and its memory file, and the guest's tree from a memory file
// (initrd=) or as a hostfs root in that directory. It needs the kernel to
// be executable, its configuration to offer one of those two trees, and an
// exec-able tmpfs that holds the guest's memory.
#pragma once

#include "boot/booter.h"
#include "boot_settings.h"

#include <optional>
#include <string>
#include <string_view>

namespace kernel {

// The names of the ways the guest's tree reaches the kernel
// (boot_settings.h), as --uml-tree takes them.
std::string_view tree_name(uml_tree tree);
std::optional<uml_tree> tree_named(std::string_view name);

// What a kernel's configuration (as `linux --showconfig` prints it) says
// it can take the tree from.
struct uml_config {
  bool initrd = false;  // CONFIG_BLK_DEV_INITRD=y
  bool hostfs = false;  // CONFIG_HOSTFS=y
  bool printed = false; // the text held any CONFIG_ line at all
};
uml_config parse_uml_config(std::string_view text);

// The booter the um row names.
const booter &user_mode_linux();

} // namespace kernel
