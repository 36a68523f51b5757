// Signals taken as data: blocked for the process and read from a signalfd
// in the event loop, instead of handlers.
#pragma once

#include "file_descriptor.h"
#include "result.h"

#include <initializer_list>
#include <optional>
#include <csignal>

namespace base {

// Blocks these signals and returns a non-blocking, close-on-exec signalfd
// that receives them. Children started through spawn() unblock them.
result<file_descriptor> take_signals(std::initializer_list<int> numbers);

// The next pending signal on a signalfd, or nullopt when none is pending.
std::optional<int> next_signal(const file_descriptor &signals);

} // namespace base
