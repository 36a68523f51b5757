/*
 * Puts a custom stdio stream in stdout's place, so that what is printed there reaches write_cookie
 * once stdio flushes it. Without colour the bytes go straight to descriptor 1; with colour they
 * gather in line_, from which pass sends each complete line on through coloured. The stdio stream
 * holds a bare pointer to its report_stream, which therefore lives on the heap at one address
 * until it is dropped.
 */
#include "report_stream.h"

#include "io.h"

#include <cstdlib>
#include <unistd.h>

namespace tap {
namespace {

constexpr std::string_view green = "\033[32m";
constexpr std::string_view red = "\033[31m";
constexpr std::string_view yellow = "\033[33m";
constexpr std::string_view plain = "\033[0m";
constexpr std::string_view skip_directive = " # SKIP";
// A line held back this long for its colour passes on as it is: a point's
// line is shorter, and a long line goes on as it comes.
constexpr std::size_t held_bound = 4096;

// "ok" or "not ok" as a whole word at the start of the line.
bool starts_with_word(std::string_view line, std::string_view word) {
  // The size test comes first, so the index stays in range; "okay" is no match for "ok".
  return line.starts_with(word) &&
         (line.size() == word.size() || line[word.size()] == ' ');
}

} // namespace

bool colour_wanted(int fd) {
  const char *no_colour = std::getenv("NO_COLOR");
  return ::isatty(fd) != 0 && (no_colour == nullptr || *no_colour == '\0');
}

std::string coloured(std::string_view line) {
  std::string_view word;
  std::string_view colour;
  if (starts_with_word(line, "not ok")) {
    word = "not ok";
    colour = red;
  } else if (starts_with_word(line, "ok")) {
    word = "ok";
    colour = green;
  } else {
    return std::string(line);
  }
  std::string text =
      std::string(colour) + std::string(word) + std::string(plain);
  const std::string_view rest = line.substr(word.size());
  const std::size_t skip = rest.find(skip_directive);
  if (skip == std::string_view::npos) {
    return text + std::string(rest);
  }
  // Steps over " # " to the S: in " 3 - a # SKIP slow" the directive is at 6, so word_at is 6 + 7
  // - 4 = 9.
  const std::size_t word_at = skip + skip_directive.size() - 4;
  return text + std::string(rest.substr(0, word_at)) + std::string(yellow) +
         "SKIP" + std::string(plain) + std::string(rest.substr(word_at + 4));
}

base::result<std::unique_ptr<report_stream>>
report_stream::install(stream_settings chosen) {
  std::unique_ptr<report_stream> stream(new report_stream(chosen));
  // With no close function, closing the stream leaves descriptor 1 open.
  const cookie_io_functions_t functions{nullptr, write_cookie, nullptr,
                                        nullptr};
  stream->file_.reset(::fopencookie(stream.get(), "w", functions));
  if (!stream->file_) {
    return base::last_error("fopencookie");
  }
  // On a terminal each line shows as it is written.
  if (chosen.colour &&
      std::setvbuf(stream->file_.get(), nullptr, _IOLBF, 0) != 0) {
    return base::last_error("setvbuf");
  }
  (void)std::fflush(stdout);
  stream->former_ = stdout;
  stdout = stream->file_.get();
  return stream;
}

// The flush comes first: it moves stdio's buffered bytes into line_ when colouring, and pass(true)
// then sends even a last line without a line feed.
report_stream::~report_stream() {
  (void)std::fflush(file_.get());
  (void)pass(true);
  stdout = former_;
}

ssize_t report_stream::write_cookie(void *cookie, const char *bytes,
                                    std::size_t size) {
  report_stream &stream = *static_cast<report_stream *>(cookie);
  const std::string_view text(bytes, size);
  if (stream.chosen_.keep) {
    stream.kept_.append(text);
  }
  bool written = false;
  if (stream.chosen_.colour) {
    stream.line_.append(text);
    written = stream.pass(false);
  } else {
    written = base::write_all(STDOUT_FILENO, text).ok();
  }
  return written ? static_cast<ssize_t>(size) : -1;
}

bool report_stream::pass(bool whole) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t end = line_.find('\n'); end != std::string::npos;
       end = line_.find('\n', start)) {
    const std::string_view line =
        std::string_view(line_).substr(start, end - start);
    // The tail of a line already sent in part is not coloured, since an "ok" at its start would
    // not be the line's first word.
    out += (continued_ ? std::string(line) : coloured(line)) + "\n";
    continued_ = false;
    start = end + 1;
  }
  // Only the unfinished rest counts: 4096 bytes are still held, 4097 go on uncoloured.
  if (whole || line_.size() - start > held_bound) {
    out += line_.substr(start);
    continued_ = line_.size() > start;
    start = line_.size();
  }
  line_.erase(0, start);
  return base::write_all(STDOUT_FILENO, out).ok();
}

} // namespace tap
