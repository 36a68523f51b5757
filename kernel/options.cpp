// exec-tid-check-kernel [--arch ARCH] [--runs N] [--jobs J]
//                       [--timeout SECONDS] [--accel tcg|kvm] [--context LIST]
//                       [--scenario LIST] [--append TEXT]
//                       [--uml-tree initrd|hostfs] [--events FILE]
//                       [--bisect] KERNEL...
// exec-tid-check-kernel [--arch ARCH] [--runs N] [--context LIST]
//                       [--scenario LIST] [--append TEXT] --lava-job DIR
//                       [--base-url URL] KERNEL
// exec-tid-check-kernel [--arch ARCH] [--runs N] [--context LIST]
//                       [--scenario LIST] [--append TEXT]
//                       --write-initramfs FILE KERNEL
// Each also with [-n|--runs N] [--filter PATTERN] [--fail-fast]
// [--junit FILE]; -j is --jobs.
// exec-tid-check-kernel --list | -h|--help | -V|--version
#include "options.h"

#include "boot/uml.h"
#include "guest_protocol.h"
#include "machines.h"
#include "report/verdict.h"

#include "clock.h"
#include "file_descriptor.h"
#include "io.h"
#include "junit.h"
#include "numbers.h"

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

// Turns the command line into a request, or ends the parse with an exception: a refusal for bad
// usage, an answer for --help and --version. The words are walked one by one, and an option's
// value is checked before the next word is read; rules between options wait until all words are
// in, so their order does not matter. Lists of contexts and scenarios are checked and counted by
// the same code, which serves again later when the number of contexts or scenarios is needed. The
// usage and help texts are built here too, partly from the machine table.
std::string arch_names(std::string_view between, std::string_view last) {
  std::string names;
  const std::span<const machine> rows = machines();
  for (std::size_t index = 0; index < rows.size(); ++index) {
    if (index > 0) {
      // The last separator stands before the final name: with ", " and " or ", rows a, b and c
      // give "a, b or c". Two rows get the last separator alone, and a single row gets none.
      names += index + 1 == rows.size() ? last : between;
    }
    names += rows[index].arch;
  }
  return names;
}

void usage_error(std::string message) {
  // The true is the refusal's with_usage. This function does not return, and its callers count on
  // that: positive dereferences its value straight after the check.
  throw refusal{std::move(message), true};
}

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
  // This must stay the column at which the option texts in help_text begin, or the architecture
  // names no longer line up under them.
  constexpr std::size_t indent = 25;
  constexpr std::size_t columns = 80;
  std::string text;
  std::size_t column = 0;
  while (!words.empty()) {
    const std::string_view word = words.substr(0, words.find(' '));
    // The word and the blank after it go together. The last word has no blank, so its size plus
    // one is past the end, and remove_prefix may not be given more than the view holds.
    words.remove_prefix(std::min(words.size(), word.size() + 1));
    // The one is for the blank: from column 70 a word of 9 letters ends at 80 and stays, one of 10
    // would end at 81 and moves down. A word is not split, so one longer than the 55 columns after
    // the indent would stick out.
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
         std::to_string(silence_factor * guest_run_timeout_seconds) + " s; " +
         std::string(protocol::timeout_word) +
         "N in\n"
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
         "      --events FILE      with the events context: the guests' event "
         "logs as JSON\n"
         "                         lines, into FILE\n"
         "      --list             each machine, context, scenario and build, "
         "and whether\n"
         "                         it can boot or run here (and why not)\n"
         "  -h, --help             this text\n"
         "  -V, --version          the name and the version\n"
         "On a terminal ok, not ok and SKIP are coloured, unless NO_COLOR is "
         "set.\n";
}
// Adjacent string literals are joined, so EXEC_TID_CHECK_VERSION has to expand to a quoted string.
constexpr std::string_view version_text =
    "exec-tid-check-kernel " EXEC_TID_CHECK_VERSION "\n";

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
  // Digits that get this far are a number too large, either above the limit or not parsed at all,
  // and are told the limit. Other text goes on to positive for the same message that --runs and
  // --jobs give.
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
  // Valid only while done() is false: the index is not checked here.
  [[nodiscard]] std::string_view current() const { return words_[index_]; }
  void next() { ++index_; }

  // With a short form too: "-n 5" or "-n5".
  std::optional<std::string_view> value_of(std::string_view name,
                                           std::string_view short_form = {}) {
    const std::string_view argument = current();
    // Any word that begins with the short form is taken for it: "-n20" gives "20", and "-n" alone
    // takes the next word. "--runs" is not caught, as its second character is a dash.
    if (!short_form.empty() && argument.starts_with(short_form)) {
      if (argument.size() > short_form.size()) {
        return argument.substr(short_form.size());
      }
      if (index_ + 1 >= words_.size()) {
        usage_error("a value must follow " + std::string(short_form));
      }
      // The index moves onto the value, so that the caller's next() then steps past it. From here
      // on current() is the value and no longer the option. The value is taken whatever it looks
      // like, even if it begins with a dash.
      return words_[++index_];
    }
    if (!argument.starts_with(name)) {
      return std::nullopt;
    }
    // What follows the name decides: "--runs=5" gives "5", "--runs=" gives an empty value,
    // "--runs" takes the next word, and "--runsx" is not this option, so the search goes on.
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
  // Starts at the second word: the span is a whole argv, with the program's name first.
  std::size_t index_ = 1;
};

// The names in a list, known and each named once, as the runner takes its
// own --context and --scenario: the kind of name, an example list, the
// known names.
struct name_list {
  std::string_view kind;
  // Not for messages alone: check_names compares it with "--scenario" to decide whether to mention
  // "all".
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
  // kernel_command_line sets its words apart with blanks, so a blank in the list would cut it
  // short and leave the rest as a stray word for the kernel.
  if (list.find_first_of(" \t\n") != std::string_view::npos) {
    usage_error(std::string(rule.option) + " is a list such as " +
                std::string(rule.example) + ", not " + std::string(list));
  }
  std::vector<std::string_view> names;
  for (std::string_view rest = list; !rest.empty();) {
    const std::string_view name = rest.substr(0, rest.find(','));
    rest.remove_prefix(std::min(rest.size(), name.size() + 1));
    // Empty names are passed over, so "ptrace,,seccomp-notify" and a list with a comma at its end
    // are accepted.
    if (name.empty()) {
      continue;
    }
    if (std::find(rule.known.begin(), rule.known.end(), name) ==
        rule.known.end()) {
      // "all" as the whole value does not get here, because both callers with the scenario rule
      // look for it first. That is why the hint adds it to the known names by hand.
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
  // Refuses "" and ",". An accepted list thus holds at least one name, and an empty string in
  // boot_settings can stand for an option that was not given, as context_count and
  // kernel_command_line read it.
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
  // "all" is kept as that one word and goes so to the guest's runner; scenario_count is where it
  // becomes a number.
  if (list != "all") {
    check_names(list, scenario_rule);
  }
}

// Why the event log cannot be written at path, checked before any boot
// without touching a file that is there; empty where it can.
std::string events_path_problem(const std::string &path) {
  struct stat facts {};
  // Asked before the open, which may create the file: afterwards there would be no telling whether
  // the file was there already or is a leftover of this test to be removed.
  const bool exists = ::stat(path.c_str(), &facts) == 0;
  if (exists && S_ISDIR(facts.st_mode)) {
    return "the event log is a directory";
  }
  // Opening is the real test, as it meets missing directories, permissions and read-only file
  // systems alike. O_APPEND without O_TRUNC leaves the contents of an existing log as they are.
  const base::result<base::file_descriptor> file =
      base::open_file(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (!file) {
    return "cannot write the event log (" +
           std::string(std::strerror(file.failure().number)) + ")";
  }
  if (!exists) {
    (void)::unlink(path.c_str());
  }
  return {};
}

// Whether a list of contexts names the events context.
bool names_events(std::string_view list) {
  for (std::string_view rest = list; !rest.empty();) {
    const std::string_view name = rest.substr(0, rest.find(','));
    // Whole names are compared, so a longer name that merely contains this one does not count.
    if (name == protocol::events_context) {
      return true;
    }
    rest.remove_prefix(std::min(rest.size(), name.size() + 1));
  }
  return false;
}

// One option with its value, or one kernel.
void take_argument(arguments &given, request &taken) {
  if (given.current() == "--help" || given.current() == "-h") {
    // Thrown, not stored, so the words after it are left unread unless an earlier mistake makes
    // take_arguments go on.
    throw answer{usage_text() + help_text()};
  }
  if (given.current() == "--version" || given.current() == "-V") {
    throw answer{std::string(version_text)};
  }
  if (given.current() == "--bisect") {
    // Options without a value are compared whole, so "--bisect=1" does not match here and ends as
    // an unknown option.
    taken.bisect = true;
  } else if (given.current() == "--fail-fast") {
    taken.fail_fast = true;
  } else if (given.current() == "--list") {
    taken.list = true;
  } else if (const auto arch = given.value_of("--arch")) {
    // Kept as given: the name is not looked up in the machine table here.
    taken.arch = arch;
  } else if (const auto runs = given.value_of("--runs", "-n")) {
    // An option given twice keeps its last value, while kernels add up.
    taken.chosen.runs = positive("--runs", *runs);
  } else if (const auto jobs = given.value_of("--jobs", "-j")) {
    taken.jobs = static_cast<std::size_t>(positive("--jobs", *jobs));
  } else if (const auto timeout = given.value_of("--timeout")) {
    taken.chosen.timeout_seconds = timeout_seconds(*timeout);
    // Tells a timeout the user asked for from the default, which may be the same number.
    taken.chosen.timeout_given = true;
  } else if (const auto accel = given.value_of("--accel")) {
    if (*accel != "tcg" && *accel != "kvm") {
      usage_error("--accel is tcg or kvm, not " + std::string(*accel));
    }
    taken.chosen.accel = *accel;
  } else if (const auto contexts = given.value_of("--context")) {
    // Checked before it is stored, so a refused list does not reach the settings. The count is
    // dropped here; context_count works it out again from the stored list.
    check_names(*contexts, context_rule);
    taken.chosen.contexts = *contexts;
  } else if (const auto scenarios = given.value_of("--scenario")) {
    check_scenarios(*scenarios);
    taken.chosen.scenarios = *scenarios;
  } else if (const auto filter = given.value_of("--filter")) {
    // One word of the guest's command line.
    if (filter->empty() ||
        filter->find_first_of(" \t\n\"") != std::string_view::npos) {
      // A blank would end the word early, and a double quote would make the kernel read the blanks
      // after it as part of the word. An empty pattern is refused because kernel_command_line
      // takes an empty filter for none.
      usage_error("--filter is a pattern without blanks or quotes, not " +
                  std::string(*filter));
    }
    taken.chosen.filter = *filter;
  } else if (const auto junit = given.value_of("--junit")) {
    // An empty string means no problem. Asking during the parse refuses a bad path before any
    // guest has spent its time.
    if (const std::string problem =
            tap::junit_path_problem(std::string(*junit));
        !problem.empty()) {
      usage_error("--junit: " + problem + ": " + std::string(*junit));
    }
    taken.junit_path = junit;
  } else if (const auto events = given.value_of("--events")) {
    if (const std::string problem = events_path_problem(std::string(*events));
        !problem.empty()) {
      usage_error("--events: " + problem + ": " + std::string(*events));
    }
    taken.events_path = events;
    // This makes kernel_command_line add the events word and noirqdebug. Whether the events
    // context is named cannot be asked yet, since --context may still follow.
    taken.chosen.events = true;
  } else if (const auto append = given.value_of("--append")) {
    // Not checked for blanks, unlike the filter: it may hold several words, which
    // kernel_command_line puts at the very end, after the machine's own.
    taken.chosen.append = *append;
  } else if (const auto tree = given.value_of("--uml-tree")) {
    taken.chosen.tree = tree_named(*tree);
    if (!taken.chosen.tree) {
      usage_error("--uml-tree is initrd or hostfs, not " + std::string(*tree));
    }
  } else if (const auto directory = given.value_of("--lava-job")) {
    taken.lava_job = directory;
  } else if (const auto url = given.value_of("--base-url")) {
    taken.base_url = url;
  } else if (const auto file = given.value_of("--write-initramfs")) {
    taken.initramfs_file = file;
  } else if (given.current().size() > 1 && given.current().starts_with('-')) {
    // Must come after all the known options. A misspelt option is refused here and not taken for a
    // file; a lone "-" is too short for this test and counts as a kernel, while "--" is refused.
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
      // After a refusal the loop goes on with the next word. For "--accel foo" the index already
      // stands on foo, so foo is not read again as a kernel.
      take_argument(given, taken);
    } catch (refusal &refused) {
      if (!mistake) {
        mistake = std::move(refused);
      }
    } catch (const answer &) {
      // Help or version ends the parse only while all is well: "vmlinuz --help" prints the help,
      // but after "--runs 0" the mistake is kept and --help is passed over.
      if (!mistake) {
        throw;
      }
    }
  }
  // Set before anything below can throw: a refusal loses the request, and the caller still has to
  // know that --bisect was there to choose the exit status.
  bisect = taken.bisect;
  // --bisect brings fail-fast with it. Joined after the loop, so it does not matter which of the
  // two options comes first or whether only one is given.
  taken.chosen.fail_fast = taken.fail_fast || taken.bisect;
  if (mistake) {
    throw refusal{std::move(mistake->message), mistake->with_usage,
                  mistake->of_image};
  }
  // A listing needs no kernel, so it leaves before the rules below, which do not apply to it.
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
  // As the runner refuses it: only the events context writes the log.
  if (taken.events_path && !names_events(taken.chosen.contexts)) {
    // Without --context the message says plain, the context the guest's runner takes by default,
    // instead of ending in nothing.
    usage_error("--events goes with the events context only, not " +
                (taken.chosen.contexts.empty()
                     ? std::string(protocol::plain_context)
                     : taken.chosen.contexts));
  }
  if ((taken.lava_job || taken.initramfs_file) && taken.events_path) {
    usage_error("--events is written from the guests this tool boots: not "
                "with --lava-job or --write-initramfs");
  }
  if ((taken.lava_job || taken.initramfs_file) && taken.kernels.size() > 1) {
    usage_error("--lava-job and --write-initramfs take one kernel, not " +
                std::to_string(taken.kernels.size()));
  }
  // A request that gets here has at least one kernel, and exactly one if a job or an initramfs is
  // to be written. It does not ask for both of these, and neither goes with --bisect or --events.
  return taken;
}

// The contexts each build runs in: one where none is named.
std::size_t context_count(const boot_settings &chosen) {
  const std::string &list = chosen.contexts;
  // An empty list would be refused by check_names, so it is answered first. The list passed the
  // same check during the parse, so here it is merely counted: "ptrace,seccomp-notify" gives 2.
  return list.empty() ? 1 : check_names(list, context_rule);
}

// The scenarios each build runs in: one where none is named.
std::size_t scenario_count(const boot_settings &chosen) {
  const std::string &list = chosen.scenarios;
  if (list.empty()) {
    return 1;
  }
  // "all" has to be caught before check_names, which takes names only, and stands for as many
  // scenarios as the tool knows. "leader-exited,racing-execs" gives 2.
  return list == "all" ? scenario_names.size()
                       : check_names(list, scenario_rule);
}

} // namespace kernel
