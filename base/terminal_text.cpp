#include "terminal_text.h"

#include <array>
#include <cstddef>
#include <cstdio>

namespace base {
namespace {

constexpr std::string_view replacement = "\xef\xbf\xbd"; // U+FFFD

void append_escaped(std::string &out, unsigned char byte) {
  std::array<char, 5> escaped{};
  std::snprintf(escaped.data(), escaped.size(), "\\x%02x", byte);
  out += escaped.data();
}

// The length of the UTF-8 sequence a lead byte starts, and the range its
// second byte must be in (the later ones are 0x80 to 0xbf); 0: no lead.
struct sequence_rule {
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
};

sequence_rule rule_of(unsigned char lead) {
  if (lead >= 0xc2 && lead <= 0xdf) {
    return {2};
  }
  if (lead == 0xe0) {
    return {3, 0xa0, 0xbf};
  }
  if (lead == 0xed) {
    return {3, 0x80, 0x9f};
  }
  if (lead >= 0xe1 && lead <= 0xef) {
    return {3};
  }
  if (lead == 0xf0) {
    return {4, 0x90, 0xbf};
  }
  if (lead >= 0xf1 && lead <= 0xf3) {
    return {4};
  }
  if (lead == 0xf4) {
    return {4, 0x80, 0x8f};
  }
  return {};
}

// How many bytes from the start of bytes form a valid beginning of the
// sequence its first byte leads (all of it when complete).
std::size_t valid_prefix(std::string_view bytes, const sequence_rule &rule) {
  std::size_t count = 1;
  while (count < rule.length && count < bytes.size()) {
    const auto byte = static_cast<unsigned char>(bytes[count]);
    const unsigned char low = count == 1 ? rule.low : 0x80;
    const unsigned char high = count == 1 ? rule.high : 0xbf;
    if (byte < low || byte > high) {
      break;
    }
    ++count;
  }
  return count;
}

} // namespace

std::string terminal_text::shown(std::string_view piece) {
  std::string bytes = std::move(held_);
  held_.clear();
  bytes += piece;
  std::string out;
  out.reserve(bytes.size());
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const auto lead = static_cast<unsigned char>(rest.front());
    if (lead < 0x80) {
      if ((lead < 0x20 && lead != '\t') || lead == 0x7f) {
        append_escaped(out, lead);
      } else {
        out += rest.front();
      }
      rest.remove_prefix(1);
      continue;
    }
    const sequence_rule rule = rule_of(lead);
    if (rule.length == 0) {
      out += replacement;
      rest.remove_prefix(1);
      continue;
    }
    const std::size_t valid = valid_prefix(rest, rule);
    if (valid == rule.length) {
      // U+0080 to U+009F: the C1 controls, which terminals obey too.
      if (lead == 0xc2 && static_cast<unsigned char>(rest[1]) < 0xa0) {
        append_escaped(out, lead);
        append_escaped(out, static_cast<unsigned char>(rest[1]));
      } else {
        out += rest.substr(0, valid);
      }
    } else if (valid == rest.size()) {
      // Cut by the end of the piece: the next one may complete it.
      held_ = rest;
    } else {
      out += replacement;
    }
    rest.remove_prefix(valid);
  }
  return out;
}

std::string terminal_text::end() {
  std::string out = held_.empty() ? std::string() : std::string(replacement);
  held_.clear();
  return out;
}

std::string shown_text(std::string_view bytes) {
  terminal_text text;
  std::string out = text.shown(bytes);
  return out + text.end();
}

} // namespace base
