/*
 * Builds the exec pointer array over the words in place: no text is copied.
 */
#include "argument_vector.h"

namespace base {

char *const *argument_vector::data() {
  pointers_.clear();
  pointers_.reserve(words_.size() + 1);
  for (std::string &word : words_) {
    pointers_.push_back(word.data());
  }
  pointers_.push_back(nullptr);
  return pointers_.data();
}

} // namespace base
