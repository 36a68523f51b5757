// qemu-system-ARCH: its command line, its start as a helper that dies with
// the tool, its end, and its name in the report.
#include "boot/qemu.h"

#include "boot/boot.h"

#include "helper_programs.h"
#include "spawn.h"

#include <array>
#include <cstring>

namespace kernel {
namespace {

using namespace std::string_view_literals;

// No network, no disk, no display; the console on standard output.
constexpr std::array console_options{"-nodefaults"sv, "-display"sv, "none"sv,
                                     "-serial"sv, "stdio"sv};

// A qemu running: its console is its standard output.
class qemu_guest final : public started_guest {
public:
  explicit qemu_guest(helper qemu) : qemu_(std::move(qemu)) {}
  [[nodiscard]] int console() const override { return qemu_.output.get(); }
  void end(bool /*console_closed*/) override {
    qemu_.process.kill_and_reap();
    qemu_.output.reset();
  }
  // qemu's own status says nothing of its guest's report.
  [[nodiscard]] std::optional<std::string>
  disagreement(std::optional<int> /*reported*/) const override {
    return std::nullopt;
  }
  [[nodiscard]] std::string ending() const override { return {}; }

private:
  helper qemu_;
};

// A kernel that qemu boots: it needs nothing of its own but its qemu.
class qemu_kernel final : public kernel_boot {
public:
  [[nodiscard]] std::unique_ptr<started_guest>
  start(const boot_plan &plan, const std::string &kernel,
        std::string &failure) const override {
    base::result<helper> qemu = start_helper(qemu_command(
        *plan.target, kernel, plan.initramfs->proc_path(), plan.chosen));
    if (qemu) {
      return std::make_unique<qemu_guest>(std::move(*qemu));
    }
    // A failed exec is named already; its console is closed before it
    // says a word.
    if (!base::is_exec_failure(qemu.failure())) {
      failure =
          "starting qemu: " + std::string(std::strerror(qemu.failure().number));
    }
    return nullptr;
  }
  [[nodiscard]] std::string name(const boot_plan &plan,
                                 const boot_outcome &outcome) const override {
    return std::string(plan.target->qemu) + " (" + plan.chosen.accel +
           (outcome.unpacked ? ", the unpacked vmlinux through PVH" : "") + ")";
  }
};

class qemu_booter final : public booter {
public:
  [[nodiscard]] boot_prepared prepare(const std::string & /*kernel*/,
                                      const machine &target,
                                      const boot_settings & /*chosen*/,
                                      bool /*recognised*/) const override {
    if (!on_path(target.qemu)) {
      return {nullptr,
              std::string(target.qemu) + " is not installed (Debian package " +
                  std::string(target.package) + ")",
              false};
    }
    return {std::make_unique<qemu_kernel>(), {}, false};
  }
  [[nodiscard]] bool emulates(const boot_settings &chosen) const override {
    return chosen.emulated();
  }
  [[nodiscard]] std::string_view timed_from() const override {
    return "qemu, whose guest";
  }
  [[nodiscard]] std::string_view guest_note() const override { return {}; }
  [[nodiscard]] std::optional<std::string>
  lab_refusal(const std::string & /*kernel*/) const override {
    return std::nullopt;
  }
  [[nodiscard]] std::string_view stopped() const override {
    return "qemu is stopped";
  }
  [[nodiscard]] std::string
  stopped_without_report(const boot_outcome & /*outcome*/) const override {
    return "the guest stopped without a report (a panic, a wrong image, or "
           "qemu refused it)";
  }
};

const qemu_booter qemu_way{};

} // namespace

const booter &qemu_system() { return qemu_way; }

std::vector<std::string> qemu_command(const machine &target,
                                      const std::string &kernel,
                                      const std::string &initrd,
                                      const boot_settings &chosen) {
  std::vector<std::string> words{std::string(target.qemu), "-accel",
                                 chosen.accel};
  for (std::string &word : guest_machine_options(target)) {
    words.push_back(std::move(word));
  }
  words.insert(words.end(), console_options.begin(), console_options.end());
  words.insert(words.end(),
               {"-kernel", kernel, "-initrd", initrd, "-append",
                kernel_command_line(target, chosen,
                                    chosen.emulated()
                                        ? command_line_for::this_tool_emulating
                                        : command_line_for::this_tool)});
  return words;
}

} // namespace kernel
