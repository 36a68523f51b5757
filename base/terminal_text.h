// Bytes from an untrusted source made safe to print for a terminal and for
// a reader of lines: control characters other than tab (C0, DEL and the C1
// controls) shown as \xHH, and bytes that are no UTF-8 replaced by U+FFFD.
// Every other byte, backslashes included, shows as it is.
#pragma once

#include <string>
#include <string_view>

namespace base {

// A stream of such text: a UTF-8 sequence cut between two pieces is held
// back until the next one completes it, or end() replaces it.
class terminal_text {
public:
  // The piece as shown, after what the last piece held back.
  std::string shown(std::string_view bytes);
  // What is held back, replaced: the stream (or its line) ends here.
  std::string end();

private:
  std::string held_;
};

// A whole text as shown.
std::string shown_text(std::string_view bytes);

} // namespace base
