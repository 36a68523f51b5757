/*
 * Makes error values from errno, which last_error must read before another call changes it.
 */
#include "result.h"

#include <cerrno>
#include <cstring>

namespace base {

std::string error::describe() const {
  return call + ": " + std::strerror(number);
}

error last_error(std::string call) { return error{errno, std::move(call)}; }

} // namespace base
