/*
 * Splitting is one pass over the bytes that carries the word being built and whether one has
 * begun. A branch may use up several bytes, such as a whole quoted stretch, and leaves the index
 * on the last of them for the loop to step past. The first refusal returns at once with a fresh
 * result, so words and a reason never come together. Writing words back as text is a separate
 * pass.
 */
#include "shell_words.h"

namespace base {
namespace {

constexpr std::string_view blanks = " \t";
// Outside quotes a shell ends the word there and reads an operator.
constexpr std::string_view operators = "|&;<>()";
// What a backslash escapes inside double quotes; before any other byte
// it is kept.
constexpr std::string_view escaped_in_double_quotes = "$`\"\\\n";
// The bytes a shell reads specially in a word, where they stand unquoted.
constexpr std::string_view special = " \t'\"\\|&;<>()$`*?[#~";

bool is_control(char byte) {
  // As a signed char, 0xc3 would be negative and count as below 0x20; the cast lets the bytes of
  // UTF-8 text through.
  const auto value = static_cast<unsigned char>(byte);
  return (value < 0x20 && byte != '\t') || value == 0x7f;
}

std::string control_reason(char byte) {
  constexpr std::string_view digits = "0123456789abcdef";
  const auto value = static_cast<unsigned char>(byte);
  std::string reason = "a control byte 0x";
  reason += digits[value >> 4U];
  reason += digits[value & 0xfU];
  return reason + ", which no report could show";
}

shell_words refused(std::size_t at, std::string reason) {
  shell_words split;
  split.refusal = std::move(reason);
  split.at = at;
  return split;
}

} // namespace

shell_words split_shell_words(std::string_view text) {
  shell_words split;
  std::string word;
  // Kept apart from word.empty(), since a pair of quotes with nothing between them begins a word
  // that must still be pushed.
  bool in_word = false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char byte = text[at];
    if (blanks.find(byte) != std::string_view::npos) {
      if (in_word) {
        split.words.push_back(std::move(word));
        word.clear();
        in_word = false;
      }
    } else if (byte == '\\') {
      if (at + 1 == text.size()) {
        return refused(at, "a backslash at the end, which escapes nothing");
      }
      ++at;
      // A backslash and a line feed join two lines: both go.
      if (text[at] == '\n') {
        // in_word stays as it was: a, backslash, line feed, b gives ab, while a join between
        // blanks starts no word.
        continue;
      }
      if (is_control(text[at])) {
        return refused(at, control_reason(text[at]));
      }
      word += text[at];
      in_word = true;
    } else if (byte == '\'') {
      const std::size_t end = text.find('\'', at + 1);
      if (end == std::string_view::npos) {
        return refused(at, "an unclosed single quote");
      }
      for (std::size_t inner = at + 1; inner < end; ++inner) {
        if (is_control(text[inner])) {
          return refused(inner, control_reason(text[inner]));
        }
      }
      // The word stays open after the closing quote, so a'b c'd gives the single word ab cd.
      word.append(text.substr(at + 1, end - at - 1));
      in_word = true;
      at = end;
    } else if (byte == '"') {
      std::size_t inner = at + 1;
      for (; inner < text.size() && text[inner] != '"'; ++inner) {
        char kept = text[inner];
        // Before a byte outside the set, as in "\x", the backslash itself is added, and the next
        // turn checks and adds the x.
        if (kept == '\\' && inner + 1 < text.size() &&
            escaped_in_double_quotes.find(text[inner + 1]) !=
                std::string_view::npos) {
          kept = text[++inner];
          if (kept == '\n') {
            continue;
          }
        } else if (is_control(kept)) {
          return refused(inner, control_reason(kept));
        }
        word += kept;
      }
      if (inner == text.size()) {
        return refused(at, "an unclosed double quote");
      }
      in_word = true;
      at = inner;
    } else if (byte == '\n') {
      // Tested ahead of is_control, which matches a line feed too and would give a less telling
      // reason.
      return refused(at, "a line feed outside quotes, which ends a command "
                         "in a shell");
    } else if (operators.find(byte) != std::string_view::npos) {
      return refused(at, std::string("an unquoted ") + byte +
                             ", which a shell takes for an operator");
    } else if (byte == '#' && !in_word) {
      return refused(at, "an unquoted # that starts a word, which begins a "
                         "comment in a shell");
    } else if (is_control(byte)) {
      return refused(at, control_reason(byte));
    } else {
      word += byte;
      in_word = true;
    }
  }
  if (in_word) {
    split.words.push_back(std::move(word));
  }
  return split;
}

std::string quoted_shell_words(const std::vector<std::string> &words) {
  std::string text;
  for (const std::string &word : words) {
    // An empty word still writes two quotes, so text is empty only before the first word.
    text += text.empty() ? "" : " ";
    if (!word.empty() && word.find_first_of(special) == std::string::npos) {
      text += word;
      continue;
    }
    text += '\'';
    for (const char byte : word) {
      // Nothing can be escaped inside single quotes, so the quote is closed, escaped and reopened:
      // it's becomes 'it'\''s'.
      text += byte == '\'' ? std::string("'\\''") : std::string(1, byte);
    }
    text += '\'';
  }
  return text;
}

} // namespace base
