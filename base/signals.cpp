/*
 * Blocks a set of signals and reads them one at a time from a signalfd.
 */
#include "signals.h"

#include <sys/signalfd.h>
#include <unistd.h>

namespace base {

result<file_descriptor> take_signals(std::initializer_list<int> numbers) {
  sigset_t taken;
  sigemptyset(&taken);
  for (const int number : numbers) {
    sigaddset(&taken, number);
  }
  // Blocking comes first: a signal left unblocked would run its handler or default action instead
  // of waiting to be read.
  if (sigprocmask(SIG_BLOCK, &taken, nullptr) != 0) {
    return last_error("sigprocmask");
  }
  const int fd = signalfd(-1, &taken, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) {
    return last_error("signalfd");
  }
  return file_descriptor(fd);
}

std::optional<int> next_signal(const file_descriptor &signals) {
  signalfd_siginfo info{};
  if (::read(signals.get(), &info, sizeof info) != sizeof info) {
    return std::nullopt;
  }
  return static_cast<int>(info.ssi_signo);
}

} // namespace base
