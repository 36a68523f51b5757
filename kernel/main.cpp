// exec-tid-check-kernel [--arch x86_64|aarch64] [--runs N] [--timeout SECONDS]
//                       [--accel tcg|kvm] [--append TEXT] KERNEL
// exec-tid-check-kernel --help | --version
#include "kernel_tool.h"

#include "numbers.h"

#include <cstdio>
#include <exception>
#include <span>
#include <sys/stat.h>

namespace kernel {
namespace {

// Turns a command line into one guest boot and an exit status. The words are first read into a
// request, then the image is matched to a machine and checked for size, and then the initramfs is
// made and the guest booted. Helpers stop the run by throwing: a refusal for input that cannot be
// used, an answer for text the user asked for. Both unwind to main, which does the printing for
// them and picks the status. Cheap checks come first, so a bad option or image ends the run before
// the initramfs is built.
constexpr std::string_view usage_text =
    "usage: exec-tid-check-kernel [--arch x86_64|aarch64] [--runs N] "
    "[--timeout SECONDS] [--accel tcg|kvm] [--append TEXT] KERNEL\n";
constexpr std::string_view help_text =
    "Boots KERNEL under qemu-system with exec-tid-check-run as the guest's "
    "init and\npasses on its TAP report.\n"
    "  --arch x86_64|aarch64  the image's architecture, where its header "
    "cannot tell\n"
    "  --runs N               runs of each build in the guest (default 100)\n"
    "  --timeout SECONDS      how long to wait for the guest's report "
    "(default 300)\n"
    "  --accel tcg|kvm        qemu's accelerator (default tcg)\n"
    "  --append TEXT          more words for the kernel's command line\n"
    "  --help                 this text\n"
    "  --version              the name and the version\n";
// The version macro must expand to a string literal, since it is joined to its neighbours by
// literal concatenation.
constexpr std::string_view version_text =
    "exec-tid-check-kernel " EXEC_TID_CHECK_VERSION "\n";

// Input the tool refuses before any boot: said on standard error, with the
// usage where the command line was wrong; the tool ends with status 2.
struct refusal {
  // Carries neither the tool's name nor a final newline, as main adds both.
  std::string message;
  bool with_usage = false;
};

// Being noreturn, it lets callers such as positive go on to use a value that they have just
// checked.
[[noreturn]] void usage_error(std::string message) {
  throw refusal{std::move(message), true};
}

// What --help and --version ask for: said on standard output, and the tool
// ends with status 0.
struct answer {
  std::string text;
};

struct request {
  // Both views point into argv's own strings, so a request may be copied freely while main runs.
  std::optional<std::string_view> arch;
  std::optional<std::string_view> kernel;
  boot_settings chosen;
};

long positive(std::string_view option, std::string_view text) {
  const std::optional<long> value = base::parse_positive<long>(text);
  if (!value) {
    usage_error(std::string(option) +
                ": not a positive integer: " + std::string(text));
  }
  return *value;
}

// Every option but --help and --version takes a value, as "--runs N" or
// "--runs=N".
class arguments {
public:
  // Reading starts at index 1, past the program's name; an empty argv is done at once and ends as
  // a missing kernel.
  explicit arguments(std::span<char *const> words) : words_(words) {}

  [[nodiscard]] bool done() const { return index_ >= words_.size(); }
  [[nodiscard]] std::string_view current() const { return words_[index_]; }
  void next() { ++index_; }

  // Gives the option's value if the current word is that option. For "--runs", the word "--runs=5"
  // gives "5" and "--runs" takes the next word, while "--runsx" gives nullopt and moves nothing,
  // so the caller can try the next name.
  std::optional<std::string_view> value_of(std::string_view name) {
    const std::string_view argument = current();
    if (!argument.starts_with(name)) {
      return std::nullopt;
    }
    const std::string_view rest = argument.substr(name.size());
    if (rest.starts_with('=')) {
      return rest.substr(1);
    }
    if (!rest.empty()) {
      return std::nullopt;
    }
    if (index_ + 1 >= words_.size()) {
      usage_error("a value must follow " + std::string(name));
    }
    // Steps onto the value, so that the loop's next() then passes it. Whatever word follows is
    // taken, even one with a dash: "--append --help" appends "--help".
    return words_[++index_];
  }

private:
  std::span<char *const> words_;
  std::size_t index_ = 1;
};

request take_arguments(std::span<char *const> words) {
  request taken;
  // Words are handled left to right: a repeated option keeps its last value, and --help wins over
  // a missing kernel but not over an error in an earlier word.
  for (arguments given(words); !given.done(); given.next()) {
    if (given.current() == "--help") {
      throw answer{std::string(usage_text) + std::string(help_text)};
    }
    if (given.current() == "--version") {
      throw answer{std::string(version_text)};
    }
    if (const auto arch = given.value_of("--arch")) {
      // Kept unchecked here; named_machine looks the name up.
      taken.arch = arch;
    } else if (const auto runs = given.value_of("--runs")) {
      taken.chosen.runs = positive("--runs", *runs);
    } else if (const auto timeout = given.value_of("--timeout")) {
      taken.chosen.timeout_seconds = positive("--timeout", *timeout);
    } else if (const auto accel = given.value_of("--accel")) {
      if (*accel != "tcg" && *accel != "kvm") {
        usage_error("--accel is tcg or kvm, not " + std::string(*accel));
      }
      taken.chosen.accel = *accel;
    } else if (const auto append = given.value_of("--append")) {
      taken.chosen.append = *append;
    } else if (given.current().size() > 1 && given.current().starts_with('-')) {
      usage_error("unknown option: " + std::string(given.current()));
    } else if (taken.kernel) {
      usage_error("one kernel at a time, not also " +
                  std::string(given.current()));
    } else {
      taken.kernel = given.current();
    }
  }
  if (!taken.kernel) {
    usage_error("no kernel image named");
  }
  return taken;
}

// The machine named by --arch, else by the image's header. An image of one
// architecture never boots as another.
const machine &named_machine(const request &taken, const std::string &kernel) {
  // The header is read even when --arch is given, so that a contradiction between the two is
  // caught.
  const image_match match = machine_of_image(kernel);
  if (!taken.arch) {
    if (match.found == nullptr) {
      throw refusal{kernel + " " + std::string(match.reason)};
    }
    return *match.found;
  }
  const machine *named = machine_named(*taken.arch);
  if (named == nullptr) {
    usage_error("--arch is x86_64 or aarch64, not " + std::string(*taken.arch));
  }
  // Machines are compared by address, so both lookups must return the same object for one machine.
  // A header that tells nothing leaves --arch to decide.
  if (match.found != nullptr && match.found != named) {
    throw refusal{kernel + " is " + std::string(match.found->image_name) +
                  ", not an image for " + std::string(named->arch)};
  }
  return *named;
}

// The machine to boot, for an image that is whole as far as its header
// tells.
const machine &choose_machine(const request &taken) {
  const std::string kernel(*taken.kernel);
  struct stat facts {};
  if (::stat(kernel.c_str(), &facts) != 0) {
    throw refusal{"no such file: " + kernel};
  }
  if (!S_ISREG(facts.st_mode)) {
    throw refusal{"not a file: " + kernel};
  }
  const machine &target = named_machine(taken, kernel);
  const std::optional<std::uint64_t> declared =
      declared_size(kernel, target.kind);
  const auto actual = static_cast<std::uint64_t>(facts.st_size);
  // Only a shortfall is refused: with 1000 bytes declared, a file of 999 fails, while 1000 or more
  // pass. Without a declared size the check is skipped.
  if (declared && actual < *declared) {
    throw refusal{kernel + " is truncated: its header declares " +
                  std::to_string(*declared) + " bytes, the file has " +
                  std::to_string(actual)};
  }
  return target;
}

int check(std::span<char *const> words) {
  const request taken = take_arguments(words);
  const machine &target = choose_machine(taken);
  if (!on_path(target.qemu)) {
    throw refusal{std::string(target.qemu) +
                  " is not installed (Debian package " +
                  std::string(target.package) + ")"};
  }
  const std::optional<base::file_descriptor> initramfs = make_initramfs(target);
  // Returns rather than throws, so main prints nothing for this case.
  if (!initramfs) {
    return status_bad_input;
  }
  // Under TCG most of an x86 boot is the kernel decompressing itself.
  boot_settings chosen = taken.chosen;
  std::string kernel(*taken.kernel);
  // Declared outside the branch because kernel may come to hold this descriptor's path, which must
  // stay usable until boot returns.
  std::optional<base::file_descriptor> unpacked;
  if (target.kind == image_kind::bzimage && chosen.emulated()) {
    unpacked = unpacked_kernel(kernel);
  }
  // If nothing was unpacked, the image boots as it was named.
  if (unpacked) {
    kernel = unpacked->proc_path();
    chosen.unpacked = true;
  }
  return boot(target, kernel, *initramfs, chosen);
}

} // namespace
} // namespace kernel

int main(int argc, char **argv) {
  // Neither answer nor refusal derives from std::exception, so each needs its own handler.
  try {
    return kernel::check(
        std::span<char *const>(argv, static_cast<std::size_t>(argc)));
  } catch (const kernel::answer &answered) {
    std::fputs(answered.text.c_str(), stdout);
    return kernel::status_ok;
  } catch (const kernel::refusal &refused) {
    // Passing data() to %s works because usage_text views a whole literal, whose terminating null
    // follows it.
    std::fprintf(stderr, "exec-tid-check-kernel: %s\n%s",
                 refused.message.c_str(),
                 refused.with_usage ? kernel::usage_text.data() : "");
    return kernel::status_bad_input;
  } catch (const std::exception &failure) {
    std::fprintf(stderr, "exec-tid-check-kernel: %s\n", failure.what());
    return kernel::status_no_verdict;
  }
}
