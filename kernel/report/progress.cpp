#include "report/progress.h"

#include "io.h"

#include <algorithm>
#include <chrono>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kernel {
namespace {

constexpr std::string_view clear_to_end = "\033[K";

// The image's file name, each control byte shown as "?": nothing in it
// moves the cursor.
std::string shown_name(std::string_view image) {
  std::string name(image.substr(image.find_last_of('/') + 1));
  for (char &character : name) {
    const auto byte = static_cast<unsigned char>(character);
    if (byte < 0x20 || byte == 0x7f) {
      character = '?';
    }
  }
  return name;
}

// Whether both descriptors are the same terminal.
bool same_terminal(int one, int other) {
  struct stat first {};
  struct stat second {};
  return ::isatty(one) != 0 && ::fstat(one, &first) == 0 &&
         ::fstat(other, &second) == 0 && first.st_rdev == second.st_rdev;
}

} // namespace

bool progress_line::wanted() { return ::isatty(STDERR_FILENO) != 0; }

progress_line::progress_line(std::size_t kernels)
    : kernels_(kernels),
      output_shares_terminal_(same_terminal(STDOUT_FILENO, STDERR_FILENO)) {
  winsize size{};
  // One column is left free: a line that fills the last one wraps on some
  // terminals.
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) {
    width_ = size.ws_col - 1U;
  }
}

progress_line::~progress_line() { erase(); }

void progress_line::started(std::size_t index, std::string_view image,
                            base::clock::time_point at) {
  running_.push_back({index, shown_name(image), at});
}

void progress_line::report_begun(std::size_t index) {
  for (guest &running : running_) {
    if (running.index == index) {
      running.reporting = true;
    }
  }
}

void progress_line::ended(std::size_t index, std::optional<int> verdict) {
  std::erase_if(running_, [index](const guest &running) {
    return running.index == index;
  });
  ++done_;
  if (!verdict) {
    ++no_verdict_;
  } else if (*verdict == 0) {
    ++ok_;
  } else {
    ++not_ok_;
  }
}

void progress_line::before_output(int fd) {
  if (fd == STDERR_FILENO || (fd == STDOUT_FILENO && output_shares_terminal_)) {
    erase();
  }
}

void progress_line::erase() {
  if (shown_.empty()) {
    return;
  }
  shown_.clear();
  static_cast<void>(
      base::write_all(STDERR_FILENO, "\r" + std::string(clear_to_end)));
}

void progress_line::show(base::clock::time_point now) {
  std::string line = text(now);
  if (line == shown_) {
    return;
  }
  // The line is written whole, erasing what the last one left.
  static_cast<void>(
      base::write_all(STDERR_FILENO, "\r" + line + std::string(clear_to_end)));
  shown_ = std::move(line);
}

// The guests still booting, then those reporting, are named by their place
// in the call and their file name, or by their place alone where the names
// do not fit; what still does not fit is cut (the text is ASCII then).
std::string progress_line::text(base::clock::time_point now) const {
  const std::string counts =
      std::to_string(done_) + " of " + std::to_string(kernels_) +
      (kernels_ == 1 ? " kernel" : " kernels") +
      " done: " + std::to_string(ok_) + " ok, " + std::to_string(not_ok_) +
      " not ok, " + std::to_string(no_verdict_) + " without a verdict";
  std::string named = counts;
  std::string numbered = counts;
  for (const bool reporting : {false, true}) {
    const char *between = reporting ? "; reporting " : "; booting ";
    for (const guest &running : running_) {
      if (running.reporting != reporting) {
        continue;
      }
      const std::string place = between + std::to_string(running.index + 1);
      const auto seconds =
          std::chrono::duration_cast<std::chrono::seconds>(now - running.since);
      const std::string taken = " (" + std::to_string(seconds.count()) + " s)";
      named.append(place).append(" ").append(running.name).append(taken);
      numbered.append(place).append(taken);
      between = ", ";
    }
  }
  if (width_ == 0 || named.size() <= width_) {
    return named;
  }
  numbered.resize(std::min(numbered.size(), width_));
  return numbered;
}

} // namespace kernel
