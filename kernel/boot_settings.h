// How the guests boot and what their runner is asked to do, as the command
// line chose it: one set for every kernel of a call.
#pragma once

#include <optional>
#include <string>

namespace kernel {

// How the guest's tree reaches a User-mode Linux kernel (boot/uml.h): a
// memory file as its initrd, or a hostfs root.
enum class uml_tree { initrd, hostfs };

struct boot_settings {
  long runs = 100;
  long timeout_seconds = 300;
  // --timeout was given. Without it the timeout bounds only the wait for
  // the report to begin: a guest that is alive and reporting then goes on
  // until its report ends, or until it falls silent (silence_bound).
  bool timeout_given = false;
  std::string accel = "tcg";
  std::string append;   // added to the kernel's command line
  std::string contexts; // the guest runner's --context; empty: plain
  // The guest runner's --scenario; empty: the program's own arrangement.
  std::string scenarios;
  // The guest runner's --filter; empty: every point.
  std::string filter;
  bool fail_fast = false; // the guest runner's --fail-fast
  // The guest's runner writes its event log on the console (--events).
  bool events = false;
  bool unpacked = false; // an x86 kernel boots from its unpacked vmlinux
  // --uml-tree; none: the one the kernel's configuration offers.
  std::optional<uml_tree> tree;
  [[nodiscard]] bool emulated() const { return accel == "tcg"; }
};

} // namespace kernel
