#include "report/console.h"

#include "guest_protocol.h"

#include "io.h"
#include "numbers.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <unistd.h>

namespace kernel {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view version_line = "TAP version ";

// A line of the kernel's own log, "[    2.615669] ...", which the quiet
// command line does not silence (warnings and worse).
bool is_kernel_log(std::string_view line) {
  if (!line.starts_with('[')) {
    return false;
  }
  const std::size_t end = line.find_first_not_of(" .0123456789", 1);
  return end != std::string_view::npos && end > 1 && line[end] == ']';
}

// The number after a point's "ok " or "not ok ", or the plan's N.
std::optional<std::size_t> leading_number(std::string_view text) {
  const std::size_t end = text.find_first_not_of("0123456789");
  return base::parse_number<std::size_t>(text.substr(0, end));
}

// The line without the kernel log's "[    2.615669] ".
std::string_view log_text(std::string_view line) {
  if (!is_kernel_log(line)) {
    return line;
  }
  line.remove_prefix(line.find(']') + 1);
  return line.substr(std::min(line.find_first_not_of(' '), line.size()));
}

// What a kernel line tells of a fault: the starts of the kernel's own
// messages for a panic, an oops or BUG on each architecture, a WARNING.
kernel_fault fault_of(std::string_view line) {
  const std::string_view text = log_text(line);
  if (text.starts_with("Kernel panic - not syncing")) {
    return kernel_fault::panic;
  }
  for (const std::string_view start :
       {"Oops"sv, "BUG:"sv, "kernel BUG at"sv, "general protection fault"sv,
        "Unable to handle kernel"sv, "Internal error: Oops"sv}) {
    if (text.starts_with(start)) {
      return kernel_fault::oops;
    }
  }
  return text.starts_with("WARNING:") ? kernel_fault::warning
                                      : kernel_fault::none;
}

// The functions that print a fault's report or end in a panic: their
// frames say how the report was printed, not what broke.
constexpr std::array helper_starts{
    "dump_stack"sv,     "__dump_stack"sv,   "show_stack"sv,
    "show_trace"sv,     "dump_backtrace"sv, "show_regs"sv,
    "__show_regs"sv,    "panic"sv,          "vpanic"sv,
    "nmi_panic"sv,      "__warn"sv,         "warn_slowpath"sv,
    "report_bug"sv,     "handle_bug"sv,     "die"sv,
    "__die"sv,          "oops_"sv,          "do_trap"sv,
    "do_error_trap"sv,  "exc_"sv,           "asm_exc_"sv,
    "bust_spinlocks"sv, "_printk"sv,        "printk"sv,
    "vprintk"sv,        "console_"sv,       "arch_stack_walk"sv,
    "kmsg_dump"sv,      "bug_handler"sv};
// The exec's own path through the kernel: its frames are kept even past
// the block's bound.
constexpr std::array exec_path{"begin_new_exec"sv,     "de_thread"sv,
                               "exec_binprm"sv,        "bprm_execve"sv,
                               "do_execveat_common"sv, "load_elf_binary"sv};
// Where a fault report names the function it stopped in.
constexpr std::array where_starts{"RIP: "sv,  "pc : "sv, "PC is at "sv,
                                  "epc : "sv, "NIP "sv,  "Krnl PSW : "sv};

// The function a call trace's frame line names: "[<addr>] name+0x1/0x2",
// "name+0x1/0x2", with any number of bracketed addresses before it. None
// for a frame the unwinder only guessed ("? name"), for one in a module
// ("name+0x1/0x2 [module]") and for any other line.
std::optional<std::string_view> frame_function(std::string_view text) {
  text.remove_prefix(std::min(text.find_first_not_of(' '), text.size()));
  while (text.starts_with('[')) {
    const std::size_t close = text.find("] ");
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    text.remove_prefix(close + 2);
  }
  const std::size_t offset = text.find("+0x");
  if (offset == 0 || offset == std::string_view::npos ||
      text.find_first_of(" ?") < offset ||
      text.find("/0x", offset) == std::string_view::npos ||
      text.find(' ', offset) != std::string_view::npos) {
    return std::nullopt;
  }
  return text.substr(0, offset);
}

bool is_helper(std::string_view function) {
  return std::any_of(helper_starts.begin(), helper_starts.end(),
                     [function](std::string_view start) {
                       return function.starts_with(start);
                     });
}

bool is_exec_frame(std::string_view line) {
  const std::optional<std::string_view> function =
      frame_function(log_text(line));
  return function && std::find(exec_path.begin(), exec_path.end(), *function) !=
                         exec_path.end();
}

// What a fault's block keeps of the kernel's lines: the fault lines (the
// report's first line among them), the line that names where it stopped,
// and the reliable frames of the kernel's own code but the helpers'.
bool says_what_broke(std::string_view line) {
  if (fault_of(line) != kernel_fault::none) {
    return true;
  }
  const std::string_view text = log_text(line);
  if (std::any_of(
          where_starts.begin(), where_starts.end(),
          [text](std::string_view start) { return text.starts_with(start); })) {
    return text.find("+0x") != std::string_view::npos;
  }
  const std::optional<std::string_view> function = frame_function(text);
  return function && !is_helper(*function);
}

// A line the report holds, whatever its place: after the end marker it
// is one too many.
bool is_report_line(std::string_view line) {
  return line.starts_with(version_line) || line.starts_with("1..") ||
         line.starts_with("ok ") || line.starts_with("not ok ") ||
         line.starts_with("Bail out!") ||
         line.starts_with(protocol::report_ends) ||
         line == protocol::report_begins;
}

bool is_point(std::string_view line) {
  for (const std::string_view point : {"ok "sv, "not ok "sv}) {
    if (line.starts_with(point) && leading_number(line.substr(point.size()))) {
      return true;
    }
  }
  return false;
}

// Where a kernel log line ("[    2.615669] ...") begins inside a text,
// other than at its start; none where none does.
std::optional<std::size_t> kernel_log_in(std::string_view text) {
  for (std::size_t at = text.find('[', 1); at != std::string_view::npos;
       at = text.find('[', at + 1)) {
    if (is_kernel_log(text.substr(at))) {
      return at;
    }
  }
  return std::nullopt;
}

} // namespace

std::string yaml_quoted(std::string_view text) {
  std::string quoted_text = "\"";
  for (const char character : text) {
    const auto byte = static_cast<unsigned char>(character);
    if (byte == '"' || byte == '\\') {
      quoted_text += '\\';
      quoted_text += character;
    } else if (byte < 0x20 || byte >= 0x7f) {
      std::array<char, 8> escaped{};
      std::snprintf(escaped.data(), escaped.size(), "\\x%02x", byte);
      quoted_text += escaped.data();
    } else {
      quoted_text += character;
    }
  }
  return quoted_text + '"';
}

std::string yaml_sequence(std::string_view key,
                          const std::vector<std::string> &lines) {
  std::string text =
      "  " + std::string(key) + ":" + (lines.empty() ? " []\n" : "\n");
  for (const std::string &line : lines) {
    text += "    - " + yaml_quoted(line) + "\n";
  }
  return text;
}

void console::note_progress(std::string_view line) {
  if (line.starts_with(version_line)) {
    progress_.version_seen = true;
  } else if (line.starts_with("1..")) {
    if (line.find_first_not_of("0123456789", 3) == std::string_view::npos) {
      progress_.planned = leading_number(line.substr(3));
    }
  } else {
    for (const std::string_view point : {"ok "sv, "not ok "sv}) {
      if (!line.starts_with(point)) {
        continue;
      }
      if (const auto number = leading_number(line.substr(point.size()))) {
        progress_.last_point = std::max(progress_.last_point, *number);
        progress_.not_ok_seen = progress_.not_ok_seen || point == "not ok "sv;
        point_started_ = base::clock::now();
      }
    }
  }
  if (streams_.progress != nullptr) {
    *streams_.progress = progress_;
  }
}

void console::put(int fd, std::string_view text) const {
  if (text.empty()) {
    return;
  }
  if (streams_.before_output) {
    streams_.before_output(fd);
  }
  // The tool's standard output goes through stdio: where the report is
  // coloured or kept for JUnit XML, stdout is the stream that does it.
  if (fd == STDOUT_FILENO) {
    (void)std::fwrite(text.data(), 1, text.size(), stdout);
    (void)std::fflush(stdout);
    return;
  }
  static_cast<void>(base::write_all(fd, text));
}

void console::write_to(int fd, std::string_view text) {
  if (fd == streams_.report && streams_.report_limit != 0) {
    if (text.size() > streams_.report_limit - report_bytes_) {
      text = text.substr(0, streams_.report_limit - report_bytes_);
      overflowed_ = true;
    }
    report_bytes_ += text.size();
  }
  put(fd, text);
}

void console::take(std::string_view bytes) {
  while (!bytes.empty() && !overflowed_ && malformed_.empty()) {
    // The rest of a long line passes on in one write, up to its end.
    if (passing_ >= 0) {
      const std::string_view run = bytes.substr(0, bytes.find_first_of("\r\n"));
      write_to(passing_, passing_text_.shown(run));
      length_ += run.size();
      bytes.remove_prefix(run.size());
      if (bytes.empty()) {
        return;
      }
    }
    take_byte(bytes.front());
    bytes.remove_prefix(1);
  }
}

void console::take_byte(char byte) {
  if (byte == '\r') {
    return;
  }
  if (byte == '\n') {
    end_line();
    return;
  }
  ++length_;
  if (passing_ >= 0) {
    write_to(passing_, passing_text_.shown(std::string_view(&byte, 1)));
  } else if (line_.size() < line_bound) {
    line_.push_back(byte);
  } else if (line_.starts_with(protocol::event_line)) {
    // Held whole for its check, up to its bound; past it only counted.
    if (line_.size() < event_line_bound) {
      line_.push_back(byte);
    }
  } else if (state_ == phase::reporting &&
             !line_.starts_with(protocol::report_ends)) {
    start_passing(byte);
  }
}

// A report line longer than the bound goes on as it comes, whole, and only
// its start is kept.
void console::start_passing(char byte) {
  if (is_kernel_log(line_)) {
    passing_ = streams_.messages;
    put(passing_, streams_.message_prefix);
  } else {
    passing_ = streams_.report;
    progress_.mid_line = true;
    if (streams_.progress != nullptr) {
      streams_.progress->mid_line = true;
    }
    last_life_ = base::clock::now();
  }
  write_to(passing_, passing_text_.shown(line_) +
                         passing_text_.shown(std::string_view(&byte, 1)));
}

std::string console::kept_line() const {
  if (length_ <= std::min(line_.size(), line_bound)) {
    return line_;
  }
  const std::string kept = line_.substr(0, line_bound);
  return kept + " [line cut at " + std::to_string(kept.size()) + " of " +
         std::to_string(length_) + " bytes]";
}

bool console::take_event_line() {
  if (state_ == phase::booting || passing_ >= 0) {
    return false;
  }
  if (line_.starts_with(protocol::event_line)) {
    take_frame();
    return true;
  }
  if (line_.starts_with(protocol::event_log_ends) && length_ == line_.size()) {
    if (streams_.events) {
      streams_.events->take_end(
          std::string_view(line_).substr(protocol::event_log_ends.size()));
    }
    return true;
  }
  return false;
}

// A damaged line of the log may hold a kernel message that the kernel
// wrote into it on the console: the line ends there, and the message is
// the kernel's line, whose faults count as any other's. The rest of the
// log's line may come after the message's lines.
void console::take_frame() {
  const std::string_view rest =
      std::string_view(line_).substr(protocol::event_line.size());
  std::size_t whole = length_ - protocol::event_line.size();
  std::optional<std::size_t> message;
  frame_tail_ = check_frame(rest, whole).fault != frame_fault::none;
  if (frame_tail_) {
    message = kernel_log_in(rest);
  }
  std::string kernel_line;
  if (message) {
    kernel_line = rest.substr(*message);
    whole = *message;
  }
  if (streams_.events) {
    streams_.events->take_line(rest.substr(0, whole), whole);
  }
  if (message) {
    line_ = std::move(kernel_line);
    length_ = line_.size();
    last_.at(line_count_ % kept_lines) = kept_line();
    ++line_count_;
    take_kernel_line();
    put(streams_.messages,
        streams_.message_prefix + base::shown_text(line_) + "\n");
  }
}

// The rest of a damaged line of the log: JSON's end, no line of the
// report's, of the runner's or of the kernel's.
bool console::is_frame_tail() const {
  return frame_tail_ && length_ == line_.size() && line_.ends_with('}') &&
         line_.size() <= protocol::event_json_bound &&
         !line_.starts_with("exec-tid-check-run: ") &&
         !line_.starts_with('#') && !line_.starts_with(' ') &&
         !is_report_line(line_) && !is_kernel_log(line_) &&
         fault_of(line_) == kernel_fault::none;
}

void console::end_line() {
  // The guest runner's protocol::heartbeat is only a sign of life: not kept,
  // where it would crowd out the lines worth keeping, and not passed on.
  if (passing_ < 0 && length_ == line_.size() && line_ == protocol::heartbeat) {
    if (state_ == phase::reporting) {
      last_life_ = base::clock::now();
    }
  } else if (take_event_line()) {
    // A line of the event log is a sign of life, and no line of the report.
    last_life_ = base::clock::now();
  } else if (passing_ < 0 && is_frame_tail()) {
    // Counted with its line already.
    frame_tail_ = false;
  } else {
    // Only the kernel's lines come between a damaged line and its rest.
    frame_tail_ = frame_tail_ && is_kernel_log(line_);
    last_.at(line_count_ % kept_lines) = kept_line();
    ++line_count_;
    if (passing_ >= 0) {
      write_to(passing_, passing_text_.end() + "\n");
      progress_.mid_line = false;
      if (streams_.progress != nullptr) {
        streams_.progress->mid_line = false;
      }
    } else {
      take_line();
    }
  }
  passing_ = -1;
  line_.clear();
  length_ = 0;
}

void console::take_line() {
  const bool cut = length_ > line_.size();
  if (state_ == phase::booting && !cut && line_ == protocol::report_begins) {
    state_ = phase::reporting;
    const base::clock::time_point now = base::clock::now();
    begun_ = now - started_;
    last_life_ = now;
    point_started_ = now;
    begin_line_ = line_count_;
    return;
  }
  if (state_ == phase::reported && is_report_line(line_)) {
    malformed_ = "a report line came after its end marker";
    return;
  }
  if (state_ != phase::reporting) {
    return;
  }
  if (!cut && line_ == protocol::report_begins) {
    malformed_ = "its begin marker came twice";
  } else if (line_.starts_with(protocol::report_ends)) {
    take_report_end();
    status_text_ = line_.substr(protocol::report_ends.size());
    // A status cut at the bound is no whole number either.
    status_ = cut ? std::nullopt : base::parse_number<int>(status_text_);
    state_ = phase::reported;
  } else if (is_kernel_log(line_) || fault_of(line_) != kernel_fault::none) {
    take_kernel_line();
    put(streams_.messages,
        streams_.message_prefix + base::shown_text(line_) + "\n");
  } else {
    pass_line();
  }
}

// Kernel lines after the report began: the faults they tell of, and from
// the first oops, BUG or panic on, the lines themselves.
void console::take_kernel_line() {
  const kernel_fault fault = fault_of(line_);
  if (log_text(line_).starts_with("---[ end Kernel panic")) {
    faults_.panic_over = true;
  }
  faults_.worst = std::max(faults_.worst, fault);
  point_worst_ = std::max(point_worst_, fault);
  collecting_ = collecting_ || fault >= kernel_fault::oops;
  if (!says_what_broke(line_)) {
    return;
  }
  // The exec's frames go in even past the bound.
  const bool exec_frame = is_exec_frame(line_);
  const auto room = [exec_frame](const std::vector<std::string> &lines) {
    return lines.size() < kept_lines ||
           (exec_frame && lines.size() < kept_lines + exec_path.size());
  };
  if (collecting_ && room(faults_.lines)) {
    faults_.lines.push_back(kept_line());
  }
  if ((fault != kernel_fault::none || !point_faults_.empty()) &&
      room(point_faults_)) {
    point_faults_.push_back(kept_line());
  }
}

// The end marker: the kernel's faults since the last point have no point
// to go with, and go as comments.
void console::take_report_end() {
  std::string text = due_yaml({});
  if (point_worst_ != kernel_fault::none) {
    text += point_worst_ >= kernel_fault::oops
                ? "# the kernel oopsed after the last point:\n"
                : "# the kernel warned after the last point:\n";
    for (const std::string &line : point_faults_) {
      text += "#   " + base::shown_text(line) + "\n";
    }
    point_worst_ = kernel_fault::none;
    point_faults_.clear();
  }
  write_to(streams_.report, text);
}

std::string console::due_yaml(std::string_view next_line) {
  if (yaml_due_.empty()) {
    return {};
  }
  std::string text;
  if (next_line == "  ---") {
    // The runner's own block: the fields join it.
    text = "  ---\n" + yaml_due_;
  } else {
    text = "  ---\n" + yaml_due_ + "  ...\n";
  }
  yaml_due_.clear();
  return text;
}

// A point during which the kernel oopsed is not ok, whatever its runs; a
// WARNING leaves it as it is, with a comment before it. Either way the
// kernel's lines go into the point's YAML.
std::string console::point_text(std::string_view line) {
  if (point_worst_ == kernel_fault::none) {
    return base::shown_text(line) + "\n";
  }
  std::string text;
  std::string shown = base::shown_text(line);
  if (point_worst_ == kernel_fault::warning) {
    text = "# the kernel warned while this point ran: " +
           base::shown_text(log_text(point_faults_.front())) + "\n";
  } else if (shown.starts_with("ok ")) {
    shown = "not " + shown + "; the kernel oopsed while this point ran";
  }
  text += shown + "\n";
  yaml_due_ = yaml_sequence("kernel", point_faults_);
  point_worst_ = kernel_fault::none;
  point_faults_.clear();
  return text;
}

void console::close() {
  const std::string text = due_yaml({});
  write_to(streams_.report, text);
  // An event log's line that the guest's end cut.
  if (streams_.events && state_ != phase::booting && passing_ < 0 &&
      line_.starts_with(protocol::event_line)) {
    streams_.events->take_unended();
  }
}

std::vector<std::string> console::report_lines() const {
  if (state_ == phase::booting) {
    return {};
  }
  std::vector<std::string> lines = last_lines();
  const std::size_t since = line_count_ - begin_line_;
  if (since < lines.size()) {
    lines.erase(lines.begin(),
                lines.end() - static_cast<std::ptrdiff_t>(since));
  }
  return lines;
}

void console::pass_line() {
  last_life_ = base::clock::now();
  std::string text = due_yaml(line_);
  const bool joins_yaml = line_ == "  ---" && !text.empty();
  // The note closes the header: the comments after the version line.
  if (note_due_ && !line_.starts_with('#')) {
    note_due_ = false;
    text += streams_.header_note + "\n";
  }
  if (joins_yaml) {
    // The runner's "  ---" is written already, with the kernel's fields.
  } else if (is_point(line_)) {
    text += point_text(line_);
  } else {
    text += base::shown_text(line_) + "\n";
  }
  if (!version_seen_ && line_.starts_with(version_line)) {
    version_seen_ = true;
    note_due_ = !streams_.header_note.empty();
  }
  write_to(streams_.report, text);
  note_progress(line_);
}

std::vector<std::string> console::last_lines() const {
  const std::size_t shown = std::min(line_count_, kept_lines);
  std::vector<std::string> lines;
  for (std::size_t index = line_count_ - shown; index < line_count_; ++index) {
    lines.push_back(last_.at(index % kept_lines));
  }
  return lines;
}

std::optional<std::string> console::line_begun() const {
  if (length_ == 0) {
    return std::nullopt;
  }
  return kept_line();
}

} // namespace kernel
