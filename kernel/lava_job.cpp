// What the tool hands a LAVA lab instead of booting: the initramfs it would
// boot, gzip-compressed; the kernel image as a lab boots it; and a job for
// a LAVA qemu device whose monitor makes one test case of each TAP line of
// the guest's report and one of the guest runner's status.
#include "lava_job.h"

#include "boot/booter.h"
#include "boot/initramfs.h"
#include "exit_status.h"
#include "guest_protocol.h"
#include "helper_programs.h"
#include "io.h"
#include "tool_message.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>

namespace kernel {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view job_file = "job.yaml";
// gzip -9 compresses the largest guest archive (tens of MiB) in seconds;
// this is a wide margin for a loaded machine.
constexpr std::chrono::seconds gzip_bound(300);
// LAVA's qemu device runs qemu-system-ARCH for a job whose arch is ARCH:
// the machine row's qemu names it (arm for armhf, ppc64 for ppc64le). A
// lab's stock qemu device type lists every one but mips64el, which a lab
// adds to its device's architectures.
constexpr std::string_view qemu_prefix = "qemu-system-";
// One test case a line. The result group stands at SKIP on a skipped
// test, at the status on the runner's end marker, else at the TAP line's
// start: a lookahead puts it there, as a group can be named only once. The
// case is the program's file name, or exec-tid-check-run for the status.
// A kernel's fault after the report began (a panic, an oops or BUG, its
// line stamped "[    5.123456] ") is a failed case of its own, named by
// the fault ("kernel_panic", "oops", "bug"), its result empty. The console
// ends lines in "\r\r\n" (the guest's and the pty's own \r). A TAP line is
// taken whole; of the end marker, only once the whole line is there, just
// the runner's name, so that the rest of the line stays at the start of
// LAVA's buffer for the monitor's end; of a panic, only its stamp, so that
// the monitor then ends at the panic itself.
constexpr std::string_view case_pattern =
    R"((?m)^(?=(?:ok [^\r\n]*# (?=SKIP)|exec-tid-check-run: guest report )"
    R"(ends, (?=status)|(?=(?:not )?ok \d)|\[[^\]\r\n]*\] (?=Kernel panic - )"
    R"(not syncing|Oops|BUG:|kernel BUG at|general protection fault|Unable )"
    R"(to handle kernel|Internal error: Oops))(?P<result>SKIP|not ok|ok|)"
    R"(status 0(?=\r*$)|status|))(?=(?:(?:not )?ok \d+ (?:\S*/)?|)"
    R"(\[[^\]\r\n]*\] )?(?P<test_case_id>Kernel panic(?= - not syncing)|)"
    R"(Oops|BUG(?=:)|kernel BUG(?= at)|general protection fault|Unable to )"
    R"(handle kernel|Internal error(?=: Oops)|exec-tid-check-run(?=: )|)"
    R"([^\s/]+(?=\s)))(?:\[[^\]\r\n]*\] (?=Kernel panic - not syncing)|)"
    R"(exec-tid-check-run(?=[^\r\n]*\r*\n)|[^\r\n]*\r*\n))";
// The monitor ends with the report: at what the status case left of the
// end marker. Not at the kernel's "reboot: Power down", which s390x's
// console never shows, the machine stopping before it is written out; or
// at a panic (the runner died, or could not power off), once its case is
// taken where its line is stamped. LAVA's monitor has no bound on the
// silence between two lines, and takes the end of qemu's output for an
// error of the connection: a guest that wedges or ends without a panic
// ends the job incomplete, at the test's timeout or at once, not with a
// failed case.
constexpr std::string_view monitor_end =
    R"(\A: guest report ends|Kernel panic - not syncing)";
struct lava_result {
  std::string_view found; // what the pattern's result group holds
  std::string_view result;
};
constexpr lava_result results[] = {{"ok", "pass"},     {"not ok", "fail"},
                                   {"SKIP", "skip"},   {"status 0", "pass"},
                                   {"status", "fail"}, {"", "fail"}};
// Downloads from the lab's server; the guest's own time is the tool's
// --timeout, for the boot (qemu's output waited for) and for the test.
constexpr long deploy_seconds = 300;
constexpr long finish_seconds = 120;

// A YAML scalar in single quotes, where only a quote is escaped, doubled.
// No control character reaches it: the writer refuses those first.
std::string quoted(std::string_view text) {
  std::string out = "'";
  for (const char letter : text) {
    out += letter;
    if (letter == '\'') {
      out += '\'';
    }
  }
  return out + "'";
}

// One word of the qemu command, which LAVA splits at blanks and quotes
// (pexpect's splitter): single-quoted, each quote closed, escaped, reopened.
std::string command_word(std::string_view text) {
  std::string out = "'";
  for (const char letter : text) {
    if (letter == '\'') {
      out += R"('\'')";
    } else {
      out += letter;
    }
  }
  return out + "'";
}

bool printable(std::string_view text) {
  return std::ranges::all_of(text, [](char letter) {
    const auto byte = static_cast<unsigned char>(letter);
    return byte >= 0x20 && byte < 0x7f;
  });
}

// A file name that LAVA downloads and then puts, as it is, into qemu's
// command.
bool plain_name(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char letter) {
    return (letter >= 'a' && letter <= 'z') ||
           (letter >= 'A' && letter <= 'Z') ||
           (letter >= '0' && letter <= '9') ||
           "._+-~,=@"sv.find(letter) != std::string_view::npos;
  });
}

// The job's YAML, a line at a time.
class yaml_writer {
public:
  void line(int depth, std::string_view text) {
    text_.append(static_cast<std::size_t>(depth) * 2, ' ');
    text_ += text;
    text_ += '\n';
  }
  void field(int depth, std::string_view key, std::string_view value) {
    line(depth, std::string(key) + ": " + std::string(value));
  }
  void text_field(int depth, std::string_view key, std::string_view value) {
    field(depth, key, quoted(value));
  }
  void timeout(int depth, long seconds) {
    line(depth, "timeout:");
    field(depth + 1, "seconds", std::to_string(seconds));
  }
  [[nodiscard]] const std::string &text() const { return text_; }

private:
  std::string text_;
};

struct job_files {
  std::string kernel_name;
  std::string initramfs_name;
  std::string url_base; // the URLs' start, up to the file names
};

// The qemu words after the device's own: the machine as the tool boots
// it, the kernel, and the tool's command line with every setting the
// guest's runner reads from it.
std::string kernel_arguments(const machine &target,
                             const boot_settings &chosen) {
  std::string words;
  for (const std::string_view word : guest_machine_options(target)) {
    words += word;
    words += ' ';
  }
  return words + "-kernel {kernel} -append " +
         command_word(
             kernel_command_line(target, chosen, command_line_for::lab));
}

void write_monitor(yaml_writer &job) {
  job.line(2, "monitors:");
  job.field(2, "- name", "exec-tid-check");
  job.text_field(3, "start", protocol::report_begins);
  job.text_field(3, "end", monitor_end);
  job.text_field(3, "pattern", case_pattern);
  job.line(3, "fixupdict:");
  for (const lava_result &entry : results) {
    job.field(4, quoted(entry.found), entry.result);
  }
}

std::string job_text(const machine &target, const boot_settings &chosen,
                     const job_files &files) {
  const std::string_view arch = target.qemu.substr(qemu_prefix.size());
  yaml_writer job;
  job.line(0, "# A LAVA job for a qemu device, written by "
              "exec-tid-check-kernel: one test");
  job.line(0, "# case for each program in the guest, and "
              "exec-tid-check-run for its status.");
  job.text_field(0, "job_name",
                 "exec-tid-check on " + files.kernel_name + " (" +
                     std::string(target.arch) + ")");
  job.field(0, "device_type", "qemu");
  job.field(0, "visibility", "public");
  job.field(0, "priority", "medium");
  job.line(0, "timeouts:");
  job.line(1, "job:");
  job.field(
      2, "seconds",
      std::to_string(deploy_seconds + chosen.timeout_seconds + finish_seconds));
  job.line(0, "context:");
  job.field(1, "arch", arch);
  job.line(0, "actions:");
  job.line(0, "- deploy:");
  job.field(2, "to", "tmpfs");
  job.timeout(2, deploy_seconds);
  job.line(2, "images:");
  job.line(3, "kernel:");
  job.text_field(4, "url", files.url_base + files.kernel_name);
  job.text_field(4, "image_arg", kernel_arguments(target, chosen));
  job.line(3, "ramdisk:");
  job.text_field(4, "url", files.url_base + files.initramfs_name);
  job.text_field(4, "image_arg", "-initrd {ramdisk}");
  job.line(0, "- boot:");
  job.field(2, "method", "qemu");
  job.field(2, "media", "tmpfs");
  job.timeout(2, chosen.timeout_seconds);
  job.line(0, "- test:");
  job.timeout(2, chosen.timeout_seconds);
  write_monitor(job);
  return job.text();
}

bool write_text(const std::string &path, std::string_view text) {
  base::result<base::file_descriptor> file =
      base::open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!file) {
    say(path + ": " + file.failure().describe());
    return false;
  }
  if (base::result<void> written = base::write_all(file->get(), text);
      !written) {
    say(path + ": " + written.failure().describe());
    return false;
  }
  return true;
}

// The archive through `gzip -9n`: no name or time in the header, so the
// same initramfs gives the same bytes.
std::optional<std::string> compressed(const base::file_descriptor &archive) {
  base::result<helper> gzip =
      start_helper({"gzip", "-9nc", archive.proc_path()});
  if (!gzip) {
    return std::nullopt;
  }
  std::optional<std::string> bytes = whole_output(*gzip, gzip_bound);
  if (!bytes) {
    say("gzip could not compress the initramfs");
  }
  return bytes;
}

std::optional<std::string> archive_bytes(const base::file_descriptor &archive,
                                         bool gzip) {
  if (gzip) {
    return compressed(archive);
  }
  base::result<base::file_descriptor> again =
      base::open_file(archive.proc_path(), O_RDONLY);
  if (!again) {
    say("initramfs: " + again.failure().describe());
    return std::nullopt;
  }
  base::result<std::string> bytes = base::read_to_end(again->get());
  if (!bytes) {
    say("initramfs: " + bytes.failure().describe());
    return std::nullopt;
  }
  return std::move(*bytes);
}

bool write_archive(const machine &target, const std::string &path, bool gzip,
                   bool scenarios) {
  const std::optional<base::file_descriptor> archive =
      make_initramfs(target, scenarios);
  if (!archive) {
    return false;
  }
  const std::optional<std::string> bytes = archive_bytes(*archive, gzip);
  return bytes && write_text(path, *bytes);
}

bool same_file(const struct stat &one, const struct stat &other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// The image as it is, from the descriptor it was checked through; a kernel
// already in the directory stays untouched.
bool copy_kernel(const std::string &from, int source, const std::string &to) {
  struct stat source_facts {};
  if (::fstat(source, &source_facts) != 0) {
    say(from + ": " + base::last_error("fstat").describe());
    return false;
  }
  struct stat target_facts {};
  if (::stat(to.c_str(), &target_facts) == 0 &&
      same_file(source_facts, target_facts)) {
    return true;
  }
  base::result<base::file_descriptor> target =
      base::open_file(to, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!target) {
    say(to + ": " + target.failure().describe());
    return false;
  }
  base::result<void> copied = base::copy_range(
      source, 0, static_cast<std::size_t>(source_facts.st_size), target->get());
  if (!copied) {
    say(to + ": " + copied.failure().describe());
  }
  return copied.ok();
}

// The directory as an absolute path, links kept: it need not be there yet.
std::optional<std::string> absolute_directory(const std::string &directory) {
  std::error_code failure;
  std::filesystem::path absolute =
      std::filesystem::absolute(directory, failure).lexically_normal();
  if (failure) {
    say(directory + ": " + failure.message());
    return std::nullopt;
  }
  if (!absolute.has_filename() && absolute.has_parent_path()) {
    absolute = absolute.parent_path();
  }
  return absolute.string();
}

bool make_directory(const std::string &directory) {
  std::error_code failure;
  std::filesystem::create_directory(directory, failure);
  if (failure) {
    say(directory + ": " + failure.message());
  }
  return !failure;
}

// Where the lab finds the files: the base URL given, or the directory.
std::optional<std::string> url_base(const std::string &directory,
                                    const lava_request &request) {
  if (!request.base_url.empty()) {
    std::string base = request.base_url;
    if (!base.ends_with('/')) {
      base += '/';
    }
    return base;
  }
  // LAVA opens a file:// URL's path as it stands, after splitting off a
  // query and a fragment.
  if (!printable(directory) ||
      directory.find_first_of("?#") != std::string::npos) {
    say(directory +
        ": no file:// URL names this directory (it holds '?', '#' or a "
        "control character); serve it and give --base-url");
    return std::nullopt;
  }
  return "file://" + directory + "/";
}

bool sound_request(const std::string &kernel_name, const boot_settings &chosen,
                   const lava_request &request) {
  if (!plain_name(kernel_name)) {
    say(kernel_name +
        ": a LAVA job cannot name this kernel file (letters, digits and "
        "._+-~,=@ only); copy it to a plainer name");
    return false;
  }
  if (!printable(chosen.append)) {
    say("--append: a LAVA job carries printable ASCII only");
    return false;
  }
  if (!request.base_url.empty() &&
      (!printable(request.base_url) ||
       request.base_url.find(' ') != std::string::npos)) {
    say("--base-url: not a URL (printable ASCII without blanks): " +
        request.base_url);
    return false;
  }
  return true;
}

} // namespace

int write_lava_job(const machine &target, const std::string &kernel, int image,
                   const boot_settings &chosen, const lava_request &request) {
  const std::string kernel_name =
      std::filesystem::path(kernel).filename().string();
  if (!sound_request(kernel_name, chosen, request)) {
    return status_bad_input;
  }
  const std::optional<std::string> directory =
      absolute_directory(request.directory);
  if (!directory) {
    return status_bad_input;
  }
  const std::optional<std::string> base = url_base(*directory, request);
  if (!base || !make_directory(*directory)) {
    return status_bad_input;
  }
  const job_files files{
      kernel_name, "initramfs-" + std::string(target.arch) + ".cpio.gz", *base};
  const std::string at = *directory + "/";
  const bool written =
      write_archive(target, at + files.initramfs_name, true,
                    !chosen.scenarios.empty()) &&
      copy_kernel(kernel, image, at + files.kernel_name) &&
      write_text(at + std::string(job_file), job_text(target, chosen, files));
  return written ? status_ok : status_bad_input;
}

int write_initramfs(const machine &target, const std::string &path,
                    bool scenarios) {
  return write_archive(target, path, path.ends_with(".gz"), scenarios)
             ? status_ok
             : status_bad_input;
}

} // namespace kernel
