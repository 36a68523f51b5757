// An argument or environment vector for execve: owned words, and the
// null-terminated array of pointers to them that exec takes.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace base {

class argument_vector {
public:
  argument_vector() = default;
  argument_vector(std::initializer_list<std::string> words) : words_(words) {}
  explicit argument_vector(std::vector<std::string> words)
      : words_(std::move(words)) {}

  void push_back(std::string word) { words_.push_back(std::move(word)); }
  void append(const std::vector<std::string> &more) {
    words_.insert(words_.end(), more.begin(), more.end());
  }
  const std::vector<std::string> &words() const { return words_; }
  std::size_t size() const { return words_.size(); }
  bool empty() const { return words_.empty(); }

  // The pointer array, made anew at each call (the words may have moved):
  // valid until the vector next changes.
  char *const *data();

private:
  std::vector<std::string> words_;
  std::vector<char *> pointers_;
};

} // namespace base
