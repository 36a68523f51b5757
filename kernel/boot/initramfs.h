// The guest's initramfs: the guest runner as its init, each build the
// machine's row names with the libraries it loads, and with scenarios each
// build's scenario launcher.
#pragma once

#include "file_descriptor.h"
#include "machines.h"

#include <optional>

namespace kernel {

// The guest's initramfs in a new memory file; none after saying why. With
// scenarios, each build's scenario launcher goes in beside it.
std::optional<base::file_descriptor> make_initramfs(const machine &target,
                                                    bool scenarios);

} // namespace kernel
