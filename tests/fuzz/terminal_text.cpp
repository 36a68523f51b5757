// Guest bytes as the kernel tool shows them: the text shown is UTF-8 with
// no control character but tab, and the same whether the bytes came whole
// or in two pieces (the first byte says where they are cut).
#include "terminal_text.h"
#include "fuzz_input.h"

namespace {

// Well-formed UTF-8 without C0, DEL or C1 controls other than tab.
bool is_safe(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 1;
    std::uint32_t point = lead;
    if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      point = lead & 0x07U;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      point = lead & 0x0fU;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
      point = lead & 0x1fU;
    } else if (lead >= 0x80) {
      return false;
    }
    if (at + length > text.size()) {
      return false;
    }
    for (std::size_t next = 1; next < length; ++next) {
      const auto byte = static_cast<unsigned char>(text[at + next]);
      if ((byte & 0xc0U) != 0x80) {
        return false;
      }
      point = point << 6U | (byte & 0x3fU);
    }
    const std::uint32_t least = length == 2   ? 0x80
                                : length == 3 ? 0x800
                                              : 0x10000;
    if ((length > 1 && point < least) || point > 0x10ffff ||
        (point >= 0xd800 && point <= 0xdfff) ||
        (point < 0x20 && point != '\t') || (point >= 0x7f && point < 0xa0)) {
      return false;
    }
    at += length;
  }
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string_view text = fuzz::text_of(data + 1, size - 1);
  const std::string whole = base::shown_text(text);
  const std::size_t cut = std::min<std::size_t>(data[0], text.size());
  base::terminal_text pieces;
  std::string shown = pieces.shown(text.substr(0, cut));
  shown += pieces.shown(text.substr(cut));
  shown += pieces.end();
  if (shown != whole || !is_safe(whole)) {
    __builtin_trap();
  }
  return 0;
}
