// Standard output as the tools write their TAP report on it: each line
// passes on at once, its ok, not ok and SKIP coloured where asked, and a
// copy of the whole report is kept where asked, for JUnit XML.
#pragma once

#include "result.h"

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace tap {

// Whether a report on fd is to be coloured: fd is a terminal and NO_COLOR
// is unset or empty.
bool colour_wanted(int fd);

// One line of a report, without its line feed, as a colour terminal shows
// it: "ok" green, "not ok" red, "SKIP" of a "# SKIP" directive yellow.
std::string coloured(std::string_view line);

struct stream_settings {
  bool colour = false;
  bool keep = false;
};

// While it lives, stdout is this stream: what the tool writes on it goes
// to descriptor 1 a line at a time, as it is flushed. Dropped, it flushes
// and puts the former stdout back.
class report_stream {
public:
  static base::result<std::unique_ptr<report_stream>>
  install(stream_settings chosen);
  report_stream(const report_stream &) = delete;
  report_stream &operator=(const report_stream &) = delete;
  report_stream(report_stream &&) = delete;
  report_stream &operator=(report_stream &&) = delete;
  ~report_stream();

  // The report so far (with keep).
  [[nodiscard]] const std::string &kept() const { return kept_; }

private:
  explicit report_stream(stream_settings chosen) : chosen_(chosen) {}
  static ssize_t write_cookie(void *cookie, const char *bytes,
                              std::size_t size);
  // Passes on the complete lines that line_ holds; with whole, the rest
  // too.
  bool pass(bool whole);

  struct file_closer {
    void operator()(std::FILE *file) const {
      // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): its unique_ptr owns it
      (void)std::fclose(file);
    }
  };
  stream_settings chosen_;
  std::unique_ptr<std::FILE, file_closer> file_;
  std::FILE *former_ = nullptr;
  std::string line_; // written, not yet passed on
  // The start of line_ is the rest of a line that passed on uncoloured.
  bool continued_ = false;
  std::string kept_;
};

} // namespace tap
