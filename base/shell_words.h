// The words of a command given as one text, split as POSIX sh splits the
// words of a simple command, and nothing expanded: no shell is started,
// and no variable, command, tilde or pattern is replaced. The text is the
// user's; every byte of it is read, and what a shell would read otherwise
// (an unclosed quote, an operator) is refused with the byte where it is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace base {

struct shell_words {
  std::vector<std::string> words;
  // Why the text is refused; empty when it is not.
  std::string refusal;
  // The byte of the text where the refused part begins, from 0.
  std::size_t at = 0;
};

// Blanks (space, tab) separate words. Within a word:
// - a single quote keeps every byte to the next single quote;
// - a double quote keeps every byte to the next unescaped double quote,
//   where a backslash escapes only $, `, ", \ and a line feed;
// - a backslash outside quotes keeps the byte after it as it is;
// - a backslash before a line feed, outside single quotes, removes both.
// Refused: an unclosed quote; a backslash that ends the text; outside
// quotes, what a shell takes for an operator (| & ; < > ( ) and a line
// feed), and # at a word's start, which begins a comment; and any control
// byte but tab and that line feed, which no report could show.
shell_words split_shell_words(std::string_view text);

// The words as a shell would read them back: each word that holds a byte
// a shell reads specially (or is empty) in single quotes, blanks between.
std::string quoted_shell_words(const std::vector<std::string> &words);

} // namespace base
