// The um row's booter: what a User-mode Linux kernel's configuration lets
// the guest's tree reach it by, the tmpfs its memory file needs, its boot as a
// process group, its end and its name in the report.
#include "boot/uml.h"

#include "boot/boot.h"
#include "boot/newc_archive.h"
#include "helper_programs.h"
#include "image/image.h"

#include "argument_vector.h"
#include "clock.h"
#include "io.h"
#include "process_group.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/magic.h>
#include <memory>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

extern char **environ;

namespace kernel {
namespace {

using namespace std::string_view_literals;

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

// The guest's memory, and the tmpfs space the kernel's memory file takes.
constexpr std::string_view uml_memory = "256M";
constexpr unsigned long long uml_memory_bytes = 256ULL << 20;

// One kernel running: its process group, and its console (standard output
// and standard error, one pipe).
struct uml_guest {
  base::process_group group;
  base::file_descriptor console;
};

// `--showconfig` prints some hundred kilobytes, at once.
constexpr std::size_t max_config_size = std::size_t{16} << 20;
constexpr std::chrono::seconds config_wait(30);
// After SIGTERM a UML kernel halts and ends its helpers at once; this is
// the most it gets before SIGKILL, and the most a kernel whose console has
// closed gets to exit by itself.
constexpr std::chrono::milliseconds end_grace(2000);

// The path the kernel runs by: a bare name would be looked up in $PATH.
std::string runnable_path(const std::string &kernel) {
  std::error_code failure;
  const std::filesystem::path whole =
      std::filesystem::absolute(kernel, failure);
  return failure ? kernel : whole.string();
}

// The kernel's whole standard output, within config_wait: the error of its
// start or its read, EFBIG where it passes max_config_size and ETIMEDOUT
// where it has not ended by then.
base::result<std::string> printed_config(const std::string &kernel) {
  base::result<helper> shown =
      start_helper({runnable_path(kernel), "--showconfig"});
  if (!shown) {
    return shown.failure();
  }
  return read_output(*shown, base::deadline::after(config_wait),
                     max_config_size);
}

// Why a configuration printed is not whole, as a refusal says it; empty
// where the kernel could not be started or read, which leaves no
// configuration at all.
std::string cut_config(const base::error &failure) {
  if (failure.number == EFBIG) {
    return " --showconfig printed more than " +
           std::to_string(max_config_size >> 20) + " MiB";
  }
  if (failure.number == ETIMEDOUT) {
    return " --showconfig had not ended its configuration after " +
           std::to_string(config_wait.count()) + " s";
  }
  return {};
}

// Why one place cannot hold the kernel's memory file; empty where it can.
std::string tmpfs_fault(const std::string &place) {
  struct statfs kind {};
  struct statvfs space {};
  if (::statfs(place.c_str(), &kind) != 0 ||
      ::statvfs(place.c_str(), &space) != 0) {
    return {std::strerror(errno)};
  }
  if (kind.f_type != TMPFS_MAGIC) {
    return "is not a tmpfs";
  }
  if ((space.f_flag & ST_NOEXEC) != 0) {
    return "is mounted noexec";
  }
  if (::access(place.c_str(), W_OK | X_OK) != 0) {
    return "is not writable";
  }
  const unsigned long long free =
      static_cast<unsigned long long>(space.f_bavail) * space.f_frsize;
  if (free < uml_memory_bytes) {
    return "has " + std::to_string(free >> 20) + " MiB free";
  }
  return {};
}

// $TMPDIR, /dev/shm and /tmp, in that order: the first that holds the
// memory file, or why none does.
uml_check find_tmpfs() {
  std::vector<std::string> places;
  const char *named = std::getenv("TMPDIR");
  if (named != nullptr && *named != '\0') {
    places.emplace_back(named);
  }
  for (const std::string_view place : {"/dev/shm"sv, "/tmp"sv}) {
    if (std::find(places.begin(), places.end(), place) == places.end()) {
      places.emplace_back(place);
    }
  }
  std::string faults;
  for (const std::string &place : places) {
    const std::string fault = tmpfs_fault(place);
    if (fault.empty()) {
      return {uml_setup{place}, {}};
    }
    faults += faults.empty() ? "" : "; ";
    faults += named != nullptr && place == named ? "TMPDIR " : "";
    faults += place;
    faults += ' ';
    faults += fault;
  }
  return {std::nullopt,
          "User-mode Linux needs an exec-able tmpfs of at least the guest's "
          "memory (" +
              std::to_string(uml_memory_bytes >> 20) +
              " MiB) for its memory file, and none is here: " + faults};
}

// The private directory until a process group takes it.
class private_directory {
public:
  explicit private_directory(std::string path) : path_(std::move(path)) {}
  ~private_directory() {
    if (!path_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(path_, ignored);
    }
  }
  private_directory(const private_directory &) = delete;
  private_directory &operator=(const private_directory &) = delete;
  private_directory(private_directory &&) = delete;
  private_directory &operator=(private_directory &&) = delete;
  [[nodiscard]] const std::string &path() const { return path_; }
  std::string release() { return std::exchange(path_, {}); }

private:
  std::string path_;
};

// This environment with TMPDIR set to directory.
base::argument_vector environment_with_tmpdir(const std::string &directory) {
  base::argument_vector words;
  for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("TMPDIR=")) {
      words.push_back(*entry);
    }
  }
  words.push_back("TMPDIR=" + directory);
  return words;
}

std::string ending_text(const base::exit_state &state) {
  if (state.exited) {
    return "the kernel exited with status " + std::to_string(state.status);
  }
  const char *name = ::sigabbrev_np(state.signal);
  return "the kernel ended by SIG" +
         std::string(name == nullptr ? std::to_string(state.signal) : name) +
         (state.signal == SIGABRT ? " (a panic)" : "");
}

} // namespace

std::string_view tree_name(uml_tree tree) {
  return tree == uml_tree::initrd ? "initrd" : "hostfs";
}

std::optional<uml_tree> tree_named(std::string_view name) {
  for (const uml_tree tree : {uml_tree::initrd, uml_tree::hostfs}) {
    if (name == tree_name(tree)) {
      return tree;
    }
  }
  return std::nullopt;
}

uml_config parse_uml_config(std::string_view text) {
  uml_config found;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    found.printed = found.printed || line.starts_with("CONFIG_") ||
                    line.starts_with("# CONFIG_");
    found.initrd = found.initrd || line == "CONFIG_BLK_DEV_INITRD=y";
    found.hostfs = found.hostfs || line == "CONFIG_HOSTFS=y";
  }
  return found;
}

namespace {

// The kernel's configuration and this host's tmpfs, checked for one
// kernel. Only a kernel whose own ELF sections make it one (recognised)
// is started: anything else that --arch um names (a script, a compressed
// kernel) would be run as a program, through the shell where it has no
// ELF header.
uml_check check_uml(const std::string &kernel, std::optional<uml_tree> asked,
                    bool recognised) {
  if (!recognised) {
    return {std::nullopt,
            kernel +
                " is not a User-mode Linux kernel (an x86-64 ELF "
                "program with a " +
                std::string(uml_section) + " section): it is not run",
            true};
  }
  if (::access(kernel.c_str(), X_OK) != 0) {
    return {std::nullopt,
            kernel + " is not executable, and a User-mode Linux kernel boots "
                     "by running it",
            true};
  }
  const base::result<std::string> printed = printed_config(kernel);
  if (const std::string cut =
          printed ? std::string() : cut_config(printed.failure());
      !cut.empty()) {
    return {std::nullopt, kernel + cut + ": no User-mode Linux kernel", true};
  }
  const uml_config config = parse_uml_config(printed ? *printed : "");
  if (!config.printed) {
    return {std::nullopt,
            kernel + " --showconfig printed no configuration: no User-mode "
                     "Linux kernel",
            true};
  }
  std::optional<uml_tree> tree = asked;
  if (!tree) {
    tree = config.initrd   ? std::optional(uml_tree::initrd)
           : config.hostfs ? std::optional(uml_tree::hostfs)
                           : std::nullopt;
  }
  if (!tree) {
    return {std::nullopt, kernel +
                              " takes the guest's tree neither from an initrd "
                              "(CONFIG_BLK_DEV_INITRD) nor as a hostfs root "
                              "(CONFIG_HOSTFS): build it with one of them"};
  }
  if ((*tree == uml_tree::initrd && !config.initrd) ||
      (*tree == uml_tree::hostfs && !config.hostfs)) {
    return {std::nullopt,
            kernel + " is built without " +
                (*tree == uml_tree::initrd ? "CONFIG_BLK_DEV_INITRD"
                                           : "CONFIG_HOSTFS") +
                ": --uml-tree " + std::string(tree_name(*tree)) +
                " cannot reach it"};
  }
  uml_check found = find_tmpfs();
  if (found.setup) {
    found.setup->tree = *tree;
  }
  return found;
}

// The kernel's words after its own path, for one boot: its private
// directory, the tree and the guest's command line.
std::vector<std::string>
uml_command(const std::string &directory, const std::string &umid,
            const uml_setup &setup, const std::string &initrd,
            const machine &target, const boot_settings &chosen) {
  // con0 is the console on standard output; con=null keeps the other
  // consoles (and ssl the serial lines) from parsing anything.
  std::vector<std::string> words{"uml_dir=" + directory,
                                 "umid=" + umid,
                                 "mem=" + std::string(uml_memory),
                                 "con=null",
                                 "con0=null,fd:1",
                                 "ssl=null"};
  if (setup.tree == uml_tree::initrd) {
    words.push_back("initrd=" + initrd);
  } else {
    words.insert(words.end(),
                 {"root=/dev/root", "rootfstype=hostfs",
                  "hostfs=" + directory + "/root", "rw", "init=/init"});
  }
  const std::string line =
      kernel_command_line(target, chosen, command_line_for::this_tool);
  for (std::string_view rest = line; !rest.empty();) {
    const std::size_t blank = std::min(rest.find(' '), rest.size());
    if (blank > 0) {
      words.emplace_back(rest.substr(0, blank));
    }
    rest.remove_prefix(std::min(blank + 1, rest.size()));
  }
  return words;
}

// Makes the private directory (and the hostfs tree in it), then starts the
// kernel; none after saying why in failure.
std::optional<uml_guest>
start_uml(const std::string &kernel, const uml_setup &setup,
          const machine &target, const boot_settings &chosen,
          const base::file_descriptor &initramfs, std::string &failure) {
  std::string pattern = setup.tmpfs + "/exec-tid-check-uml.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    failure = "mkdtemp " + pattern + ": " + std::strerror(errno);
    return std::nullopt;
  }
  private_directory directory(pattern);
  if (setup.tree == uml_tree::hostfs &&
      !unpack_newc(initramfs.get(), directory.path() + "/root")) {
    failure = "the guest's tree cannot be unpacked into " + directory.path();
    return std::nullopt;
  }
  static unsigned booted = 0;
  const std::string umid = "exec-tid-check-" + std::to_string(::getpid()) +
                           "-" + std::to_string(++booted);
  base::argument_vector argv{runnable_path(kernel)};
  argv.append(uml_command(directory.path(), umid, setup, initramfs.proc_path(),
                          target, chosen));
  base::argument_vector envp = environment_with_tmpdir(directory.path());
  base::result<base::file_descriptor> nothing =
      base::open_file("/dev/null", O_RDONLY);
  base::result<base::pipe_ends> console = base::make_pipe(O_CLOEXEC);
  if (!nothing || !console) {
    failure = (nothing ? console.failure() : nothing.failure()).describe();
    return std::nullopt;
  }
  base::spawn_request request;
  request.path = argv.words().front().c_str();
  request.argv = argv.data();
  request.envp = envp.data();
  request.input = nothing->get();
  request.output = console->write.get();
  request.error = console->write.get();
  base::result<base::process_group> group =
      base::process_group::start(request, end_grace, directory.release());
  if (!group) {
    failure = "starting " + kernel + ": " + group.failure().describe();
    return std::nullopt;
  }
  return uml_guest{std::move(*group), std::move(console->read)};
}

// Why the kernel's end does not confirm the status on its runner's end
// marker; none where it does. The runner writes its status to
// /proc/exitcode, which the kernel exits with.
std::optional<std::string>
uml_disagreement(const std::optional<base::group_ending> &end,
                 std::optional<int> reported) {
  if (!end) {
    return "the kernel's end was not seen";
  }
  if (!end->by_itself) {
    return "the kernel did not end by itself after its guest's runner "
           "reported, so its exit status does not confirm the report";
  }
  const base::exit_state state =
      base::exit_state::from_wait_status(end->wait_status);
  if (!state.exited) {
    return ending_text(state) + " after its guest's runner reported";
  }
  if (reported && state.status != *reported) {
    return ending_text(state) + ", but its guest's runner reported status " +
           std::to_string(*reported);
  }
  return std::nullopt;
}

// How the kernel ended, for a guest without a verdict.
std::string uml_ending_text(const std::optional<base::group_ending> &end) {
  if (!end || !end->by_itself) {
    return "the kernel was stopped";
  }
  return ending_text(base::exit_state::from_wait_status(end->wait_status));
}

// "linux.uml (User-mode Linux, initrd)".
std::string uml_boot_text(const std::string &kernel, const uml_setup &setup) {
  return std::filesystem::path(kernel).filename().string() +
         " (User-mode Linux, " + std::string(tree_name(setup.tree)) + ")";
}

// A kernel running: its end is kept once seen, for the report.
class uml_running final : public started_guest {
public:
  explicit uml_running(uml_guest guest)
      : console_(std::move(guest.console)), group_(std::move(guest.group)) {}
  [[nodiscard]] int console() const override { return console_.get(); }
  void end(bool console_closed) override {
    end_ = group_.end(console_closed);
    console_.reset();
  }
  [[nodiscard]] std::optional<std::string>
  disagreement(std::optional<int> reported) const override {
    return uml_disagreement(end_, reported);
  }
  [[nodiscard]] std::string ending() const override {
    return uml_ending_text(end_);
  }

private:
  // Before the group: dropped, the group is ended first, then its console
  // closed, as end() does.
  base::file_descriptor console_;
  base::process_group group_;
  std::optional<base::group_ending> end_;
};

class uml_kernel final : public kernel_boot {
public:
  explicit uml_kernel(uml_setup setup) : setup_(std::move(setup)) {}
  // The kernel runs from its own path, as named: never unpacked.
  [[nodiscard]] std::unique_ptr<started_guest>
  start(const boot_plan &plan, const std::string & /*kernel*/,
        std::string &failure) const override {
    std::optional<uml_guest> guest =
        start_uml(plan.image, setup_, *plan.target, plan.chosen,
                  *plan.initramfs, failure);
    if (!guest) {
      return nullptr;
    }
    return std::make_unique<uml_running>(std::move(*guest));
  }
  [[nodiscard]] std::string
  name(const boot_plan &plan, const boot_outcome & /*outcome*/) const override {
    return uml_boot_text(plan.image, setup_);
  }

private:
  uml_setup setup_;
};

class uml_booter final : public booter {
public:
  [[nodiscard]] boot_prepared prepare(const std::string &kernel,
                                      const machine & /*target*/,
                                      const boot_settings &chosen,
                                      bool recognised) const override {
    uml_check checked = check_uml(kernel, chosen.tree, recognised);
    if (!checked.setup) {
      return {nullptr, std::move(checked.refused), checked.of_image};
    }
    return {std::make_unique<uml_kernel>(std::move(*checked.setup)), {}, false};
  }
  // The kernel runs its guest's code natively.
  [[nodiscard]] bool emulates(const boot_settings & /*chosen*/) const override {
    return false;
  }
  [[nodiscard]] std::string_view timed_from() const override {
    return "the kernel, which";
  }
  [[nodiscard]] std::string_view guest_note() const override {
    return "the x86-32 and x32 builds are not in a User-mode Linux guest: its "
           "kernel has no IA32 or x32 support";
  }
  [[nodiscard]] std::optional<std::string>
  lab_refusal(const std::string &kernel) const override {
    return kernel + " is a User-mode Linux kernel, which runs as a process "
                    "here: a LAVA lab boots boards and qemu";
  }
  [[nodiscard]] std::string_view stopped() const override {
    return "the kernel is stopped";
  }
  [[nodiscard]] std::string
  stopped_without_report(const boot_outcome &outcome) const override {
    return "the guest stopped without a report: " + outcome.kernel_ending;
  }
};

const uml_booter uml_way{};

} // namespace

const booter &user_mode_linux() { return uml_way; }

} // namespace kernel
