// qemu-system-ARCH, the way every machine boots but User-mode Linux: the
// row names its qemu and that qemu's Debian package, and qemu boots the
// kernel with the guest's initramfs, its serial console on a pipe.
#pragma once

#include "boot/booter.h"

#include <string>
#include <vector>

namespace kernel {

// The booter the qemu rows name.
const booter &qemu_system();

// qemu's words, its own name first, to boot kernel with the initrd (both
// paths qemu can open).
std::vector<std::string> qemu_command(const machine &target,
                                      const std::string &kernel,
                                      const std::string &initrd,
                                      const boot_settings &chosen);

} // namespace kernel
