/*
 * Turns the parts of a report that vary from run to run into placeholders, so that tests can
 * compare the rest byte for byte, and makes a header for a program that cannot run. The PID pass
 * works block by block and ends with the general pass for numbers outside blocks. The TID pass
 * must come after it, as it knows the run's own PID only by the placeholder.
 */
#include "tool_paths.h"

#include <algorithm>

namespace exec_tid_check_test {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns at unchanged when no digit stands there, even past the end, so a result greater than at
// means a number.
size_t digits_from(const std::string &text, size_t at) {
  size_t end = at;
  while (end < text.size() && is_digit(text[end])) {
    ++end;
  }
  return end;
}

} // namespace

// std::regex is avoided: GCC 12 warns inside it under the sanitizers.
std::string without_varying_numbers(const std::string &text) {
  std::string result;
  for (size_t at = 0; at < text.size();) {
    bool replaced = false;
    for (const std::string prefix : {"pid: ", "PID "}) {
      const size_t end = digits_from(text, at + prefix.size());
      if (!replaced && text.compare(at, prefix.size(), prefix) == 0 &&
          end > at + prefix.size()) {
        result += prefix + "{pid}";
        at = end;
        replaced = true;
      }
    }
    // "12.34 s" after a blank or at a line's start.
    const size_t whole = digits_from(text, at);
    const bool word_start = at == 0 || text[at - 1] == ' ';
    if (!replaced && word_start && whole > at && whole < text.size() &&
        text[whole] == '.') {
      // For "12.34 s" at position 0, whole is 2 and fraction is 5; the blank and the s are copied
      // afterwards.
      const size_t fraction = digits_from(text, whole + 1);
      if (fraction > whole + 1 && text.compare(fraction, 2, " s") == 0) {
        result += "{seconds}";
        at = fraction;
        replaced = true;
      }
    }
    if (!replaced) {
      result += text[at++];
    }
  }
  return result;
}

std::string with_pid_placeholders(std::string text) {
  const std::string key = "    pid: ";
  for (size_t at = text.find(key); at != std::string::npos;
       at = text.find(key, at + 1)) {
    const size_t start = at + key.size();
    const size_t end = text.find('\n', start);
    const std::string pid = text.substr(start, end - start);
    const size_t block_end = std::min(text.find("  ...\n", at), text.size());
    std::string block = text.substr(at, block_end - at);
    for (size_t found = block.find(pid); found != std::string::npos;
         found = block.find(pid, found + 1)) {
      // PID 12 must not be replaced inside 3123, so the characters on both sides may not be
      // digits.
      const bool whole = (found == 0 || !is_digit(block[found - 1])) &&
                         (found + pid.size() == block.size() ||
                          !is_digit(block[found + pid.size()]));
      if (whole) {
        block.replace(found, pid.size(), "{pid}");
      }
    }
    text.replace(at, block_end - at, block);
  }
  return without_varying_numbers(text);
}

std::string with_tid_placeholders(std::string text) {
  const std::string item = "\n      - ";
  for (size_t at = text.find(item); at != std::string::npos;
       at = text.find(item, at + 1)) {
    const size_t start = at + item.size();
    const size_t end = text.find('\n', start);
    if (text.compare(start, end - start, "{pid}") != 0) {
      text.replace(start, end - start, "{tid}");
    }
  }
  return text;
}

std::string foreign_elf_header() {
  std::string header(64, '\0');
  // The literal is split after \x7f because E is a hex digit and would be read as part of the
  // escape.
  header.replace(0, 7,
                 "\x7f"
                 "ELF\x02\x01\x01",
                 7);
  header[16] = 2;  // ET_EXEC
  header[18] = 50; // EM_IA_64
  header[20] = 1;  // EV_CURRENT
  return header;
}

} // namespace exec_tid_check_test
