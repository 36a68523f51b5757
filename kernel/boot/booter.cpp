// Each way a machine boots, to its booter.
#include "boot/booter.h"

#include "boot/qemu.h"
#include "boot/uml.h"

namespace kernel {

const booter &booter_of(const machine &target) {
  switch (target.boots) {
  case boot_way::user_mode_linux:
    return user_mode_linux();
  case boot_way::qemu_system:
    break;
  }
  return qemu_system();
}

} // namespace kernel
