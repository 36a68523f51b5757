// Errors as values: a call that can fail returns either its value or the
// errno of the system call that failed, with that call's name.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace base {

struct error {
  int number = 0;   // the errno value
  std::string call; // the call that failed, for messages: "pipe2", "fork"
  // "CALL: the system's text for the number".
  std::string describe() const;
};

// The current errno, as an error of that call.
error last_error(std::string call);

template <class T> class [[nodiscard]] result {
public:
  result(T value) : state_(std::move(value)) {}
  result(error failure) : state_(std::move(failure)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T &value() & { return std::get<0>(state_); }
  const T &value() const & { return std::get<0>(state_); }
  T &&value() && { return std::get<0>(std::move(state_)); }
  T &operator*() & { return value(); }
  const T &operator*() const & { return value(); }
  T *operator->() { return &value(); }
  const T *operator->() const { return &value(); }

  const error &failure() const { return std::get<1>(state_); }

private:
  std::variant<T, error> state_;
};

// A call with nothing to return but its success.
template <> class [[nodiscard]] result<void> {
public:
  result() = default;
  result(error failure) : failure_(std::move(failure)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const error &failure() const { return failure_; }

private:
  error failure_;
  bool failed_ = false;
};

} // namespace base
