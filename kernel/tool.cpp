// exec-tid-check-kernel [--arch ARCH] [--runs N] [--jobs J]
//                       [--timeout SECONDS] [--accel tcg|kvm] [--context LIST]
//                       [--scenario LIST] [--append TEXT]
//                       [--uml-tree initrd|hostfs] [--bisect] KERNEL...
// exec-tid-check-kernel [--arch ARCH] [--runs N] [--context LIST]
//                       [--scenario LIST] [--append TEXT] --lava-job DIR
//                       [--base-url URL] KERNEL
// exec-tid-check-kernel [--arch ARCH] [--runs N] [--context LIST]
//                       [--scenario LIST] [--append TEXT]
//                       --write-initramfs FILE KERNEL
// Each also with [-n|--runs N] [--filter PATTERN] [--fail-fast]
// [--junit FILE]; -j is --jobs.
// exec-tid-check-kernel --list | -h|--help | -V|--version
#include "tool.h"

#include "boot/boot.h"
#include "lava_job.h"
#include "report/verdict.h"

#include "clock.h"
#include "junit.h"
#include "numbers.h"
#include "report_stream.h"
#include "signals.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace kernel {
namespace {

using namespace std::string_view_literals;

// The architectures of the table, joined: "x86_64|aarch64|...".
std::string arch_names(std::string_view between, std::string_view last) {
  std::string names;
  const std::span<const machine> rows = machines();
  for (std::size_t index = 0; index < rows.size(); ++index) {
    if (index > 0) {
      names += index + 1 == rows.size() ? last : between;
    }
    names += rows[index].arch;
  }
  return names;
}

} // namespace

// A boot takes several kernels; a LAVA job or an initramfs is written for
// one, as the manual page's synopsis has it.
std::string usage_text() {
  return "usage: exec-tid-check-kernel [OPTION...] KERNEL...\n"
         "       exec-tid-check-kernel --lava-job DIR [--base-url URL] "
         "[OPTION...] KERNEL\n"
         "       exec-tid-check-kernel --write-initramfs FILE [--arch ARCH] "
         "KERNEL\n"
         "       exec-tid-check-kernel --list | --help | --version\n";
}

namespace {

// Words in lines of 80 columns at the most, each indented as the options'
// texts are.
std::string wrapped(std::string_view words) {
  constexpr std::size_t indent = 25;
  constexpr std::size_t columns = 80;
  std::string text;
  std::size_t column = 0;
  while (!words.empty()) {
    const std::string_view word = words.substr(0, words.find(' '));
    words.remove_prefix(std::min(words.size(), word.size() + 1));
    if (column > 0 && column + 1 + word.size() > columns) {
      text += '\n';
      column = 0;
    }
    if (column == 0) {
      text += std::string(indent, ' ');
      column = indent;
    } else {
      text += ' ';
      ++column;
    }
    text += word;
    column += word.size();
  }
  return text + "\n";
}

// The commonest forms first, in 24 rows of 80 columns; then every option.
std::string help_text() {
  return "Boots each KERNEL under qemu-system (a User-mode Linux kernel runs "
         "itself) with\nexec-tid-check-run as the guest's init and passes on "
         "its TAP report.\n"
         "\n"
         "  exec-tid-check-kernel vmlinuz          boot it and check it, 100 "
         "runs a build\n"
         "  exec-tid-check-kernel -n 20 -j 4 vmlinuz-1 vmlinuz-2 vmlinuz-3\n"
         "                                         several kernels, 4 guests "
         "at once\n"
         "  exec-tid-check-kernel --context ptrace,seccomp-notify vmlinuz\n"
         "  exec-tid-check-kernel --arch riscv64 Image\n"
         "                                         where the header cannot "
         "tell\n"
         "  exec-tid-check-kernel --bisect vmlinuz statuses for git bisect "
         "run\n"
         "  exec-tid-check-kernel --lava-job DIR vmlinuz\n"
         "                                         a LAVA job for a lab "
         "instead\n"
         "  exec-tid-check-kernel --list           what can boot here, and "
         "why not\n"
         "  exec-tid-check-kernel --junit FILE vmlinuz\n"
         "                                         JUnit XML for CI too\n"
         "\n"
         "Exit status: 0 ok, 1 not ok, 2 bad usage or image, 3 no verdict "
         "(--bisect: 0,\n1, 125, 128). The manual page holds everything: man "
         "exec-tid-check-kernel\n(in a build tree: man -l "
         "man/exec-tid-check-kernel.1).\n"
         "\n"
         "Options:\n"
         "      --arch ARCH        the image's architecture, where its header "
         "cannot tell:\n" +
         wrapped(arch_names(", ", " or ")) +
         "  -n, --runs N           runs of each build in the guest (default "
         "100)\n"
         "  -j, --jobs J           guests booted at once (default: half the "
         "online CPUs)\n"
         "      --timeout SECONDS  how long to wait for a guest's report "
         "(default 300);\n"
         "                         once begun, a guest whose runner is silent "
         "for " +
         std::to_string(silence_factor) +
         " times\n"
         "                         its run timeout (" +
         std::to_string(silence_factor * guest_run_timeout_seconds) +
         " s; exec_tid_check.timeout=N in\n"
         "                         --append) is wedged: not ok\n"
         "      --accel tcg|kvm    qemu's accelerator (default tcg)\n"
         "      --context LIST     the guest runner's contexts (default "
         "plain)\n"
         "      --scenario LIST    the guest runner's scenarios, or all "
         "(default\n"
         "                         main-waits); their launchers go into the "
         "initramfs\n"
         "      --filter PATTERN   the guest runner's points whose names "
         "PATTERN matches,\n"
         "                         as the shell matches a word (no blanks)\n"
         "      --fail-fast        the guest runner starts no point after one "
         "not ok, and\n"
         "                         no guest boots after a kernel not ok\n"
         "      --append TEXT      more words for the kernel's command line\n"
         "      --uml-tree initrd|hostfs\n"
         "                         how the guest's tree reaches a User-mode "
         "Linux kernel\n"
         "                         (default: initrd where it takes one, else "
         "hostfs)\n"
         "      --bisect           exit as git bisect run reads it: 0 good, 1 "
         "bad,\n"
         "                         125 no verdict (skip), 128 bad usage or "
         "interrupted\n"
         "      --lava-job DIR     write a LAVA job, its initramfs and kernel "
         "into DIR\n"
         "      --base-url URL     where a lab serves the job's files (default "
         "file://DIR)\n"
         "      --write-initramfs FILE\n"
         "                         write the guest's initramfs to FILE (.gz: "
         "compressed)\n"
         "      --junit FILE       the report as JUnit XML too, into FILE\n"
         "      --list             each machine, context, scenario and build, "
         "and whether\n"
         "                         it can boot or run here (and why not)\n"
         "  -h, --help             this text\n"
         "  -V, --version          the name and the version\n"
         "On a terminal ok, not ok and SKIP are coloured, unless NO_COLOR is "
         "set.\n";
}
constexpr std::string_view version_text =
    "exec-tid-check-kernel " EXEC_TID_CHECK_VERSION "\n";

[[noreturn]] void usage_error(std::string message) {
  throw refusal{std::move(message), true};
}

long positive(std::string_view option, std::string_view text) {
  const std::optional<long> value = base::parse_positive<long>(text);
  if (!value) {
    usage_error(std::string(option) +
                ": not a positive integer: " + std::string(text));
  }
  return *value;
}

// Above the longest, a deadline would overflow the clock.
long timeout_seconds(std::string_view text) {
  const std::optional<long> value = base::parse_positive<long>(text);
  if (value && *value <= base::longest_timeout_seconds) {
    return *value;
  }
  if (base::is_positive_digits(text)) {
    usage_error("--timeout: more seconds than the clock holds (at most " +
                std::to_string(base::longest_timeout_seconds) +
                "): " + std::string(text));
  }
  return positive("--timeout", text);
}

// Every option but --help and --version takes a value, as "--runs N" or
// "--runs=N".
class arguments {
public:
  explicit arguments(std::span<char *const> words) : words_(words) {}

  [[nodiscard]] bool done() const { return index_ >= words_.size(); }
  [[nodiscard]] std::string_view current() const { return words_[index_]; }
  void next() { ++index_; }

  // With a short form too: "-n 5" or "-n5".
  std::optional<std::string_view> value_of(std::string_view name,
                                           std::string_view short_form = {}) {
    const std::string_view argument = current();
    if (!short_form.empty() && argument.starts_with(short_form)) {
      if (argument.size() > short_form.size()) {
        return argument.substr(short_form.size());
      }
      if (index_ + 1 >= words_.size()) {
        usage_error("a value must follow " + std::string(short_form));
      }
      return words_[++index_];
    }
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
    return words_[++index_];
  }

private:
  std::span<char *const> words_;
  std::size_t index_ = 1;
};

// The contexts the guest's runner knows. Checked here, before any boot:
// the guest's runner would say no more than that it gave no verdict.
constexpr std::array context_names{"plain"sv, "ptrace"sv, "seccomp-notify"sv,
                                   "pid-namespace"sv, "events"sv};

// The scenarios the guest's runner knows, checked here for the same
// reason.
constexpr std::array scenario_names{"main-waits"sv, "leader-exited"sv,
                                    "many-threads"sv, "racing-execs"sv,
                                    "creating-threads"sv};

// The names in a list, known and each named once, as the runner takes its
// own --context and --scenario: the kind of name, an example list, the
// known names.
struct name_list {
  std::string_view kind;
  std::string_view option;
  std::string_view example;
  std::span<const std::string_view> known;
};

std::string joined(std::span<const std::string_view> names) {
  std::string text;
  for (const std::string_view name : names) {
    text += (text.empty() ? "" : ", ") + std::string(name);
  }
  return text;
}

// One word of the guest's command line: the number of names in it.
std::size_t check_names(std::string_view list, const name_list &rule) {
  if (list.find_first_of(" \t\n") != std::string_view::npos) {
    usage_error(std::string(rule.option) + " is a list such as " +
                std::string(rule.example) + ", not " + std::string(list));
  }
  std::vector<std::string_view> names;
  for (std::string_view rest = list; !rest.empty();) {
    const std::string_view name = rest.substr(0, rest.find(','));
    rest.remove_prefix(std::min(rest.size(), name.size() + 1));
    if (name.empty()) {
      continue;
    }
    if (std::find(rule.known.begin(), rule.known.end(), name) ==
        rule.known.end()) {
      const std::string listed =
          " (known: " + joined(rule.known) +
          (rule.option == "--scenario" ? ", or all)" : ")");
      usage_error(std::string(rule.option) + ": unknown " +
                  std::string(rule.kind) + " " + std::string(name) + listed +
                  " in " + std::string(list));
    }
    if (std::find(names.begin(), names.end(), name) != names.end()) {
      usage_error(std::string(rule.option) + ": " + std::string(rule.kind) +
                  " " + std::string(name) + " named twice in " +
                  std::string(list));
    }
    names.push_back(name);
  }
  if (names.empty()) {
    usage_error(std::string(rule.option) + ": no " + std::string(rule.kind) +
                " in the list: " + std::string(list));
  }
  return names.size();
}

constexpr name_list context_rule{"context", "--context",
                                 "ptrace,seccomp-notify", context_names};
constexpr name_list scenario_rule{"scenario", "--scenario",
                                  "leader-exited,racing-execs", scenario_names};

// "all", or a list of known scenarios.
void check_scenarios(std::string_view list) {
  if (list != "all") {
    check_names(list, scenario_rule);
  }
}

// One option with its value, or one kernel.
void take_argument(arguments &given, request &taken) {
  if (given.current() == "--help" || given.current() == "-h") {
    throw answer{usage_text() + help_text()};
  }
  if (given.current() == "--version" || given.current() == "-V") {
    throw answer{std::string(version_text)};
  }
  if (given.current() == "--bisect") {
    taken.bisect = true;
  } else if (given.current() == "--fail-fast") {
    taken.chosen.fail_fast = true;
  } else if (given.current() == "--list") {
    taken.list = true;
  } else if (const auto arch = given.value_of("--arch")) {
    taken.arch = arch;
  } else if (const auto runs = given.value_of("--runs", "-n")) {
    taken.chosen.runs = positive("--runs", *runs);
  } else if (const auto jobs = given.value_of("--jobs", "-j")) {
    taken.jobs = static_cast<std::size_t>(positive("--jobs", *jobs));
  } else if (const auto timeout = given.value_of("--timeout")) {
    taken.chosen.timeout_seconds = timeout_seconds(*timeout);
    taken.chosen.timeout_given = true;
  } else if (const auto accel = given.value_of("--accel")) {
    if (*accel != "tcg" && *accel != "kvm") {
      usage_error("--accel is tcg or kvm, not " + std::string(*accel));
    }
    taken.chosen.accel = *accel;
  } else if (const auto contexts = given.value_of("--context")) {
    check_names(*contexts, context_rule);
    taken.chosen.contexts = *contexts;
  } else if (const auto scenarios = given.value_of("--scenario")) {
    check_scenarios(*scenarios);
    taken.chosen.scenarios = *scenarios;
  } else if (const auto filter = given.value_of("--filter")) {
    // One word of the guest's command line.
    if (filter->empty() ||
        filter->find_first_of(" \t\n\"") != std::string_view::npos) {
      usage_error("--filter is a pattern without blanks or quotes, not " +
                  std::string(*filter));
    }
    taken.chosen.filter = *filter;
  } else if (const auto junit = given.value_of("--junit")) {
    if (const std::string problem =
            tap::junit_path_problem(std::string(*junit));
        !problem.empty()) {
      usage_error("--junit: " + problem + ": " + std::string(*junit));
    }
    taken.junit_path = junit;
  } else if (const auto append = given.value_of("--append")) {
    taken.chosen.append = *append;
  } else if (const auto tree = given.value_of("--uml-tree")) {
    taken.tree = tree_named(*tree);
    if (!taken.tree) {
      usage_error("--uml-tree is initrd or hostfs, not " + std::string(*tree));
    }
  } else if (const auto directory = given.value_of("--lava-job")) {
    taken.lava_job = directory;
  } else if (const auto url = given.value_of("--base-url")) {
    taken.base_url = url;
  } else if (const auto file = given.value_of("--write-initramfs")) {
    taken.initramfs_file = file;
  } else if (given.current().size() > 1 && given.current().starts_with('-')) {
    usage_error("unknown option: " + std::string(given.current()));
  } else {
    taken.kernels.emplace_back(given.current());
  }
}

} // namespace

// Every word is read, also after a mistake, for a --bisect that follows
// it: under --bisect bad usage stops a bisection wherever the mistake
// stands. The first mistake is the one said.
request take_arguments(std::span<char *const> words, bool &bisect) {
  request taken;
  std::optional<refusal> mistake;
  for (arguments given(words); !given.done(); given.next()) {
    try {
      take_argument(given, taken);
    } catch (refusal &refused) {
      if (!mistake) {
        mistake = std::move(refused);
      }
    } catch (const answer &) {
      if (!mistake) {
        throw;
      }
    }
  }
  bisect = taken.bisect;
  if (mistake) {
    throw refusal{std::move(mistake->message), mistake->with_usage,
                  mistake->of_image};
  }
  if (taken.list) {
    return taken;
  }
  if (taken.kernels.empty()) {
    usage_error("no kernel image named");
  }
  if (taken.lava_job && taken.initramfs_file) {
    usage_error("--lava-job or --write-initramfs, not both");
  }
  if (taken.base_url && !taken.lava_job) {
    usage_error("--base-url is where a lab serves a --lava-job's files");
  }
  if ((taken.lava_job || taken.initramfs_file) && taken.bisect) {
    usage_error("--bisect judges a boot: not with --lava-job or "
                "--write-initramfs");
  }
  if ((taken.lava_job || taken.initramfs_file) && taken.kernels.size() > 1) {
    usage_error("--lava-job and --write-initramfs take one kernel, not " +
                std::to_string(taken.kernels.size()));
  }
  return taken;
}

namespace {

// The contexts each build runs in: one where none is named.
std::size_t context_count(const request &taken) {
  const std::string &list = taken.chosen.contexts;
  return list.empty() ? 1 : check_names(list, context_rule);
}

// The scenarios each build runs in: one where none is named.
std::size_t scenario_count(const request &taken) {
  const std::string &list = taken.chosen.scenarios;
  if (list.empty()) {
    return 1;
  }
  return list == "all" ? scenario_names.size()
                       : check_names(list, scenario_rule);
}

// The machine named by --arch, else by the image's header. An image of one
// architecture never boots as another.
const machine &named_machine(const request &taken, const std::string &kernel,
                             const image_match &match) {
  if (match.never_boots) {
    throw refusal{kernel + " " + match.reason, false, true};
  }
  if (!taken.arch) {
    if (match.found == nullptr) {
      throw refusal{kernel + " " + match.reason};
    }
    return *match.found;
  }
  const machine *named = machine_named(*taken.arch);
  if (named == nullptr) {
    usage_error("--arch is " + arch_names(", ", " or ") + ", not " +
                std::string(*taken.arch));
  }
  if (match.found != nullptr && match.found != named) {
    throw refusal{kernel + " is " + std::string(match.found->image_name) +
                  ", not an image for " + std::string(named->arch)};
  }
  return *named;
}

// Only qemu's arm64 loader unpacks a gzip-compressed image; any other
// machine's qemu would take the compressed bytes for the kernel.
void require_bootable_as_it_is(const std::string &kernel, const machine &target,
                               const image_match &match) {
  if (target.kind == image_kind::arm64 || !match.compressed) {
    return;
  }
  throw refusal{kernel + " is gzip-compressed, and " +
                std::string(target.qemu) +
                " boots only an uncompressed image: gunzip it first"};
}

// A kernel image, opened once: every check reads it, and qemu boots it,
// through this descriptor, whatever the path names meanwhile.
struct opened_image {
  const machine *target = nullptr;
  // The image's own bytes name target: --arch did not have to.
  bool recognised = false;
  base::file_descriptor file;
  // An x86 bzImage's compressed payload, as its header places it.
  std::optional<payload_facts> payload;
  // What the machine's booter found the kernel needs.
  std::unique_ptr<const kernel_boot> boot;
};

// The image's file, inherited by qemu, which opens its /proc/self/fd path.
// Not blocking, so that a FIFO is refused at once instead of waited on.
base::file_descriptor open_image(const std::string &kernel,
                                 struct stat &facts) {
  base::result<base::file_descriptor> image =
      base::open_file(kernel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!image) {
    const int number = image.failure().number;
    if (number == ENOENT) {
      throw refusal{"no such file: " + kernel, false, true};
    }
    throw refusal{kernel + ": " + std::strerror(number)};
  }
  if (::fstat(image->get(), &facts) != 0) {
    throw refusal{kernel + ": " + std::strerror(errno)};
  }
  if (!S_ISREG(facts.st_mode)) {
    throw refusal{"not a file: " + kernel};
  }
  if (facts.st_size == 0) {
    throw refusal{kernel + " is empty", false, true};
  }
  if (::fcntl(image->get(), F_SETFD, 0) != 0) {
    throw refusal{kernel + ": " + std::strerror(errno)};
  }
  return std::move(*image);
}

// The machine to boot, for an image that is whole as far as its header
// tells.
opened_image choose_machine(const request &taken, const std::string &kernel) {
  struct stat facts {};
  opened_image opened{
      nullptr, false, open_image(kernel, facts), std::nullopt, {}};
  const base::result<image_reader> image = image_reader::of(
      opened.file.get(), static_cast<std::uint64_t>(facts.st_size));
  if (!image) {
    throw refusal{kernel + ": " + image.failure().describe()};
  }
  const image_match match = machine_of_image(*image);
  const machine &target = named_machine(taken, kernel, match);
  require_bootable_as_it_is(kernel, target, match);
  const size_claim claim = declared_size(*image, target.kind);
  if (!claim.contradiction.empty()) {
    throw refusal{kernel + " " + claim.contradiction, false, true};
  }
  if (claim.declared && image->size() < *claim.declared) {
    throw refusal{kernel + " is truncated: its header declares " +
                      std::to_string(*claim.declared) +
                      " bytes, the file has " + std::to_string(image->size()),
                  false, true};
  }
  if (target.is_bzimage() && target.boots().emulates(taken.chosen)) {
    opened.payload = payload_of(*image);
  }
  opened.target = &target;
  opened.recognised = match.found != nullptr;
  return opened;
}

// Every image is checked before any boots: each refused one is named. What
// its machine's booter needs is found with the machine.
std::vector<opened_image> choose_machines(const request &taken) {
  std::vector<opened_image> chosen;
  bool refused = false;
  bool each_of_an_image = true;
  for (const std::string &kernel : taken.kernels) {
    try {
      opened_image opened = choose_machine(taken, kernel);
      boot_prepared prepared = opened.target->boots().prepare(
          kernel, *opened.target, taken, opened.recognised);
      if (!prepared.boot) {
        throw refusal{std::move(prepared.refused), false, prepared.of_image};
      }
      opened.boot = std::move(prepared.boot);
      chosen.push_back(std::move(opened));
    } catch (const refusal &refusing) {
      if (refusing.with_usage || taken.kernels.size() == 1) {
        throw;
      }
      std::fprintf(stderr, "exec-tid-check-kernel: %s\n",
                   refusing.message.c_str());
      refused = true;
      each_of_an_image = each_of_an_image && refusing.of_image;
    }
  }
  if (refused) {
    throw refusal{{}, false, each_of_an_image};
  }
  return chosen;
}

// The report passes on through a stream of the tool's own where it is
// coloured or kept for JUnit XML; none where neither.
std::unique_ptr<tap::report_stream> report_stream_for(const request &taken) {
  const tap::stream_settings wanted{tap::colour_wanted(STDOUT_FILENO),
                                    taken.junit_path.has_value()};
  if (!wanted.colour && !wanted.keep) {
    return nullptr;
  }
  base::result<std::unique_ptr<tap::report_stream>> stream =
      tap::report_stream::install(wanted);
  if (!stream) {
    throw tool_fault(stream.failure());
  }
  return std::move(*stream);
}

// Once the report has ended: the JUnit file, or why it could not be
// written (no verdict then: the tool's own fault).
int write_junit(const request &taken, const tap::report_stream *stream,
                double seconds, int status) {
  if (stream == nullptr || !taken.junit_path) {
    return status;
  }
  const std::string path(*taken.junit_path);
  const base::result<void> written =
      tap::write_junit(path, stream->kept(), "exec-tid-check-kernel", seconds);
  if (!written) {
    std::fprintf(stderr, "exec-tid-check-kernel: --junit %s: %s\n",
                 path.c_str(), written.failure().describe().c_str());
    return status_no_verdict;
  }
  return status;
}

int check(std::span<char *const> words, bool &bisect) {
  const request taken = take_arguments(words, bisect);
  if (taken.list) {
    return list_machines(context_names, scenario_names);
  }
  if (taken.initramfs_file || taken.lava_job) {
    const opened_image opened = choose_machine(taken, taken.kernels.front());
    if (taken.initramfs_file) {
      return write_initramfs(*opened.target, std::string(*taken.initramfs_file),
                             !taken.chosen.scenarios.empty());
    }
    if (std::optional<std::string> refused =
            opened.target->boots().lab_refusal(taken.kernels.front())) {
      throw refusal{std::move(*refused)};
    }
    return write_lava_job(*opened.target, taken.kernels.front(),
                          opened.file.get(), taken.chosen,
                          {std::string(*taken.lava_job),
                           std::string(taken.base_url.value_or(""))});
  }
  // From here an interrupt is taken as data: the checks and the initramfs
  // before the first boot are short, and the boots then end the tool with
  // 128+N and a whole report.
  const base::result<base::file_descriptor> signals =
      base::take_signals({SIGINT, SIGTERM, SIGHUP});
  if (!signals) {
    throw std::runtime_error(signals.failure().describe());
  }
  std::vector<opened_image> images = choose_machines(taken);
  // One initramfs for each machine, whatever number of its kernels boot.
  std::map<const machine *, base::file_descriptor> initramfs;
  for (const opened_image &image : images) {
    if (initramfs.contains(image.target)) {
      continue;
    }
    std::optional<base::file_descriptor> made =
        make_initramfs(*image.target, !taken.chosen.scenarios.empty());
    if (!made) {
      return status_bad_input;
    }
    initramfs.emplace(image.target, std::move(*made));
  }
  std::vector<boot_plan> plans;
  for (std::size_t index = 0; index < images.size(); ++index) {
    boot_plan plan;
    plan.image = taken.kernels[index];
    plan.image_file = std::move(images[index].file);
    plan.target = images[index].target;
    plan.initramfs = &initramfs.at(plan.target);
    plan.chosen = taken.chosen;
    plan.payload = images[index].payload;
    plan.most_points = plan.target->builds.size() * context_count(taken) *
                       scenario_count(taken);
    plan.boot = std::move(images[index].boot);
    plans.push_back(std::move(plan));
  }
  const std::unique_ptr<tap::report_stream> stream = report_stream_for(taken);
  const base::clock::time_point start = base::clock::now();
  int status = status_no_verdict;
  if (plans.size() == 1) {
    plans.front().streams.header_note = header_note(*plans.front().target);
    status = check_one(std::move(plans.front()));
  } else {
    status = check_several(std::move(plans), taken.jobs, taken.bisect);
  }
  (void)std::fflush(stdout);
  return write_junit(taken, stream.get(),
                     base::seconds_between(start, base::clock::now()), status);
}

} // namespace

int call(std::span<char *const> words, bool &bisect, call_end &how) {
  try {
    return check(words, bisect);
  } catch (const answer &answered) {
    std::fputs(answered.text.c_str(), stdout);
    return status_ok;
  } catch (const refusal &refused) {
    // Several refused images are each named already.
    if (!refused.message.empty()) {
      std::fprintf(stderr, "exec-tid-check-kernel: %s\n%s",
                   refused.message.c_str(),
                   refused.with_usage ? usage_text().c_str() : "");
    }
    how = refused.of_image ? call_end::image_refused : call_end::refused;
    return status_bad_input;
  } catch (const std::exception &failure) {
    std::fprintf(stderr, "exec-tid-check-kernel: %s\n", failure.what());
    how = call_end::fault;
    return status_no_verdict;
  }
}

} // namespace kernel
