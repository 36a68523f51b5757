// The words of a command given as one text (the runner's --under), split
// as a shell splits them: a refusal names a byte of the text, and words
// written back with their quotes split into the same words again.
#include "shell_words.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  const base::shell_words split = base::split_shell_words(text);
  if (!split.refusal.empty()) {
    if (split.at >= text.size() || !split.words.empty()) {
      __builtin_trap();
    }
    return 0;
  }
  std::size_t bytes = 0;
  for (const std::string &word : split.words) {
    bytes += word.size();
    for (const char byte : word) {
      const auto value = static_cast<unsigned char>(byte);
      if ((value < 0x20 && byte != '\t') || value == 0x7f) {
        __builtin_trap();
      }
    }
  }
  // Quotes and escapes only take bytes away.
  if (bytes > text.size()) {
    __builtin_trap();
  }
  const base::shell_words again =
      base::split_shell_words(base::quoted_shell_words(split.words));
  if (!again.refusal.empty() || again.words != split.words) {
    __builtin_trap();
  }
  return 0;
}
