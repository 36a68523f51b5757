// Several kernels in one call: each guest's report is kept aside while its
// guest runs, then passes on in the order the kernels were named, its test
// points numbered on and each one's description naming the kernel; a
// kernel that gave no verdict is a point of its own.
#include "report/combined_report.h"

#include "clock.h"
#include "exit_status.h"
#include "io.h"
#include "memory_file.h"
#include "point_line.h"
#include "report/kernel_report.h"
#include "report/verdict.h"
#include "result.h"

#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace kernel {
namespace {

// A report line is rewritten from its start, at most this long; the rest
// of a longer line passes on as it is.
constexpr std::size_t head_bound = 1024;
constexpr std::string_view version_line = "TAP version ";
constexpr std::string_view uname_line = "# kernel ";

constexpr std::size_t read_size = 4096;
// A guest's report waits in memory until the reports before it have passed
// on: past this many bytes its guest ends without a verdict.
constexpr std::size_t waiting_report_limit = std::size_t{64} << 20;

// A kept report, read from its start a byte at a time.
class report_reader {
public:
  explicit report_reader(const base::file_descriptor &report)
      : report_(report) {}

  // The next byte, or none at the end (or a failed read).
  std::optional<char> next() {
    if (at_ == size_) {
      base::result<std::size_t> count = base::read_some(report_.get(), buffer_);
      if (!count || *count == 0) {
        return std::nullopt;
      }
      at_ = 0;
      size_ = *count;
    }
    return static_cast<char>(buffer_.at(at_++));
  }

private:
  const base::file_descriptor &report_;
  std::array<std::byte, read_size> buffer_{};
  std::size_t at_ = 0;
  std::size_t size_ = 0;
};

bool is_plan(std::string_view line) {
  return line.starts_with("1..") && line.size() > 3 && line[3] >= '0' &&
         line[3] <= '9';
}

} // namespace

void combined_report::open_streams() {
  for (std::size_t index = 0; index < plans_.size(); ++index) {
    base::result<base::file_descriptor> report =
        base::make_memory_file("exec-tid-check-report", MFD_CLOEXEC);
    if (!report) {
      throw tool_fault(report.failure());
    }
    plans_[index]->streams.report = report->get();
    plans_[index]->streams.report_limit = waiting_report_limit;
    plans_[index]->streams.message_prefix =
        "console " + std::to_string(index + 1) + ": ";
    reports_.push_back(std::move(*report));
  }
}

void combined_report::ended(std::size_t index, const boot_outcome &outcome) {
  outcomes_.at(index) = outcome;
  failed_ = failed_ || (fail_fast_ && outcome.verdict() != status_ok);
  while (printed_ < outcomes_.size() && outcomes_[printed_]) {
    print_kernel(printed_);
    ++printed_;
  }
  std::fflush(stdout);
}

void combined_report::print_kernel(std::size_t index) {
  const report_plan &plan = *plans_[index];
  const boot_outcome &outcome = *outcomes_[index];
  std::printf("# image %zu of %zu: %s (%s)\n", index + 1, plans_.size(),
              plan.image.c_str(), std::string(plan.target->arch).c_str());
  std::string name = plan.image;
  pass_report(index, name);
  if (outcome.how == ending::reported) {
    std::printf("# %s\n", timing_text(outcome).c_str());
  }
  if (ended_in_report(outcome.how)) {
    print_broken(index, name, outcome);
  }
  const std::optional<int> verdict = outcome.verdict();
  if (!verdict) {
    print_failure(index, name, outcome);
    ++no_verdict_;
  } else if (*verdict == status_ok) {
    ++ok_;
  } else {
    if (outcome.how == ending::kernel_disagreed) {
      std::printf("# %s\n", outcome.kernel_ending.c_str());
    }
    ++not_ok_;
  }
  if (const guest_events *events = plan.streams.events.get();
      events != nullptr && !events->whole()) {
    std::printf("# %s: %s\n", plan.image.c_str(),
                events->incomplete_text().c_str());
    ++events_incomplete_;
  }
  reports_[index].reset();
}

// The guest's report, line by line; only each line's start is held.
void combined_report::pass_report(std::size_t index, std::string &name) {
  const base::file_descriptor &report = reports_[index];
  if (::lseek(report.get(), 0, SEEK_SET) != 0) {
    return;
  }
  report_reader reader(report);
  std::string head;
  for (std::optional<char> byte = reader.next(); byte; byte = reader.next()) {
    head.clear();
    while (byte && *byte != '\n' && head.size() < head_bound) {
      head += *byte;
      byte = reader.next();
    }
    const std::optional<std::string> start = rewritten(head, index, name);
    if (start) {
      std::fputs(start->c_str(), stdout);
    }
    for (; byte && *byte != '\n'; byte = reader.next()) {
      if (start) {
        std::putchar(*byte);
      }
    }
    if (start) {
      std::putchar('\n');
    }
    if (!byte) {
      break;
    }
  }
}

// A line of a guest's report as the whole report has it: the guest's own
// version and plan lines go, its points are numbered on and name the
// kernel by the release its runner found, a bail-out is only a comment.
std::optional<std::string> combined_report::rewritten(std::string_view head,
                                                      std::size_t index,
                                                      std::string &name) {
  if (head.starts_with(version_line) || is_plan(head)) {
    return std::nullopt;
  }
  if (head.starts_with("Bail out!")) {
    return "# " + std::string(head);
  }
  if (const std::optional<tap::point_line> point = tap::as_point(head)) {
    ++points_;
    std::string line =
        (point->ok ? "ok " : "not ok ") + std::to_string(points_) + " " + name;
    if (!point->rest.empty()) {
      line += ' ';
      line += point->rest;
    }
    return line;
  }
  if (head.starts_with(uname_line) && name == plans_[index]->image) {
    const std::string_view words = head.substr(uname_line.size());
    const std::string_view release = words.substr(0, words.find(' '));
    if (!release.empty()) {
      name = release;
    }
    const std::string &note = plans_[index]->header_note;
    return note.empty() ? std::string(head) : std::string(head) + "\n" + note;
  }
  return std::string(head);
}

// A kernel without a verdict: one point, with the console's last lines.
void combined_report::print_failure(std::size_t index, const std::string &name,
                                    const boot_outcome &outcome) {
  const report_plan &plan = *plans_[index];
  const std::string failure = failure_text(plan, outcome);
  ++points_;
  std::printf("not ok %zu %s: %s\n", points_, name.c_str(), failure.c_str());
  std::printf("  ---\n  image: %s\n  failure: %s\n",
              yaml_quoted(plan.image).c_str(), yaml_quoted(failure).c_str());
  std::vector<std::string> lines = outcome.last_lines;
  if (outcome.line_begun) {
    lines.push_back(*outcome.line_begun);
  }
  std::printf("  console:%s\n", lines.empty() ? " []" : "");
  for (const std::string &line : lines) {
    std::printf("    - %s\n", yaml_quoted(line).c_str());
  }
  std::printf("  ...\n");
}

// A kernel whose guest died or wedged in its report: the points it lacks,
// numbered on; one point where every one it planned had passed on.
void combined_report::print_broken(std::size_t index, const std::string &name,
                                   const boot_outcome &outcome) {
  std::vector<closing_point> points =
      closing_points(outcome, name, plans_[index]->most_points);
  if (points.empty()) {
    points.push_back({name + ": " + end_text(outcome, {}), {}});
  }
  for (const closing_point &point : points) {
    ++points_;
    std::printf("not ok %zu %s\n%s", points_, point.description.c_str(),
                point.yaml.c_str());
  }
}

int combined_report::finish() const {
  std::printf("1..%zu\n", points_);
  // Under --fail-fast, the kernels after the one not ok that never booted.
  const std::size_t not_booted = plans_.size() - printed_;
  std::printf("# %zu kernels: %zu ok, %zu not ok, %zu without a verdict%s; "
              "%.2f s\n",
              plans_.size(), ok_, not_ok_, no_verdict_,
              not_booted == 0
                  ? ""
                  : (", " + std::to_string(not_booted) + " not booted").c_str(),
              base::seconds_between(started_, base::clock::now()));
  if (not_booted > 0) {
    std::printf("Bail out! --fail-fast: a kernel was not ok; not booted:");
    for (std::size_t index = printed_; index < plans_.size(); ++index) {
      std::printf(" %s", plans_[index]->image.c_str());
    }
    std::printf("\n");
    std::fflush(stdout);
    return status_not_ok;
  }
  if (ok_ + not_ok_ == 0 || (bisect_ && not_ok_ == 0 && no_verdict_ > 0)) {
    return status_no_verdict;
  }
  if (not_ok_ + no_verdict_ == 0) {
    // A guest's event log that lacks lines leaves the call without a
    // verdict, as it leaves its kernel alone.
    return events_incomplete_ == 0 ? status_ok : status_no_verdict;
  }
  return status_not_ok;
}

// The kernels that ended pass on in their order; each other one is marked.
int combined_report::interrupted(int signal) {
  for (; printed_ < outcomes_.size(); ++printed_) {
    if (outcomes_[printed_]) {
      print_kernel(printed_);
    } else {
      ++points_;
      std::printf("not ok %zu %s # interrupted\n", points_,
                  plans_[printed_]->image.c_str());
    }
  }
  // Every kernel is a point by now: the plan closes the report whole.
  std::printf("1..%zu\n", points_);
  std::printf("Bail out! interrupted by %s\n", signal_text(signal).data());
  std::fflush(stdout);
  std::fprintf(stderr,
               "exec-tid-check-kernel: interrupted by %s; every qemu is "
               "stopped\n",
               signal_text(signal).data());
  return 128 + signal;
}

} // namespace kernel
