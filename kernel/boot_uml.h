// User-mode Linux: a kernel built with ARCH=um is an x86-64 program that
// boots as a process of this host, with no emulator. This tool runs it as
// the leader of a process group of its own, with a private directory for
// its sockets and its memory file, and the guest's tree from a memory file
// (initrd=) or as a hostfs root in that directory.
#pragma once

#include "kernel_tool.h"
#include "process_group.h"

#include <optional>
#include <string>
#include <string_view>

namespace kernel {

// How the guest's tree reaches the kernel.
enum class uml_tree { initrd, hostfs };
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

// What a UML boot needs, found before any boot.
struct uml_setup {
  std::string tmpfs; // where the kernel's private directory is made
  uml_tree tree = uml_tree::initrd;
};

// The kernel's configuration and this host's tmpfs, checked for one
// kernel: the setup, or why it cannot boot here (a sentence after the
// kernel's path).
struct uml_check {
  std::optional<uml_setup> setup;
  std::string refused;
  bool of_image = false; // the file is no kernel that runs (for --bisect)
};
uml_check check_uml(const std::string &kernel, std::optional<uml_tree> asked);

// The guest's memory, and the tmpfs space the kernel's memory file takes.
constexpr std::string_view uml_memory = "256M";
constexpr unsigned long long uml_memory_bytes = 256ULL << 20;

// One kernel running: its process group, and its console (standard output
// and standard error, one pipe).
struct uml_guest {
  base::process_group group;
  base::file_descriptor console;
};

// Makes the private directory (and the hostfs tree in it), then starts the
// kernel; none after saying why in failure.
std::optional<uml_guest>
start_uml(const std::string &kernel, const uml_setup &setup,
          const machine &target, const boot_settings &chosen,
          const base::file_descriptor &initramfs, std::string &failure);

// The kernel's words after its own path, for one boot: its private
// directory, the tree and the guest's command line.
std::vector<std::string>
uml_command(const std::string &directory, const std::string &umid,
            const uml_setup &setup, const std::string &initrd,
            const machine &target, const boot_settings &chosen);

// Why the kernel's end does not confirm the status on its runner's end
// marker; none where it does. The runner writes its status to
// /proc/exitcode, which the kernel exits with.
std::optional<std::string>
uml_disagreement(const std::optional<base::group_ending> &end,
                 std::optional<int> reported);

// How the kernel ended, for a guest without a verdict.
std::string uml_ending_text(const std::optional<base::group_ending> &end);

// "linux.uml (User-mode Linux, initrd)".
std::string uml_boot_text(const std::string &kernel, const uml_setup &setup);

} // namespace kernel
