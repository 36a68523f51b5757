// The kernel tool's command line: its options, what they ask for, and
// how a wrong one is refused.
#pragma once

#include "boot_settings.h"
#include "guest_protocol.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace kernel {

// Input the tool refuses before any boot: said on standard error, with the
// usage where the command line was wrong; the tool ends with status 2.
struct refusal {
  std::string message;
  bool with_usage = false;
  // The image named is missing, empty or truncated: under --bisect, a
  // commit whose build made no image to boot.
  bool of_image = false;
};

// What --help and --version ask for: said on standard output, and the tool
// ends with status 0.
struct answer {
  std::string text;
};

struct request {
  std::optional<std::string_view> arch;
  std::vector<std::string> kernels;
  // Guests booted at once: as many as the online CPUs hold at two each.
  std::size_t jobs = static_cast<std::size_t>(
      std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN) / 2));
  boot_settings chosen;
  bool bisect = false; // exit statuses for git bisect run
  // --fail-fast: no guest boots after a kernel not ok. Its guests' runners
  // stop at their first not ok point (chosen.fail_fast), under --bisect as
  // well: a bisection needs the first bad point alone.
  bool fail_fast = false;
  // Instead of booting: a LAVA job into this directory, or the initramfs.
  std::optional<std::string_view> lava_job;
  std::optional<std::string_view> base_url;
  std::optional<std::string_view> initramfs_file;
  // --junit FILE: the report as JUnit XML too.
  std::optional<std::string_view> junit_path;
  // --events FILE: the guests' event logs, into one file.
  std::optional<std::string_view> events_path;
  bool list = false; // --list: what can boot here, instead of a boot
};

std::string usage_text();

// The request of a command line (words[0] is the tool's name); throws a
// refusal for a wrong one, an answer for --help and --version. bisect says
// whether --bisect was among the words, even when they are refused.
request take_arguments(std::span<char *const> words, bool &bisect);

// Bad usage: a refusal with the usage.
[[noreturn]] void usage_error(std::string message);

// The architectures of the machines' table, joined: "x86_64|aarch64|...".
std::string arch_names(std::string_view between, std::string_view last);

// The contexts and the scenarios the guest's runner knows
// (guest_protocol.h). Checked here, before any boot: the guest's runner
// would say no more than that it gave no verdict.
using protocol::context_names;
using protocol::scenario_names;

// How many contexts, and how many scenarios, each build runs in: one where
// none is named.
std::size_t context_count(const boot_settings &chosen);
std::size_t scenario_count(const boot_settings &chosen);

} // namespace kernel
