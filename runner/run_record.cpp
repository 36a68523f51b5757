// What the run loop records of a run.
#include "run_record.h"

#include <cerrno>

namespace runner {

bool is_resource_error(int number) {
  return number == EMFILE || number == ENFILE || number == EAGAIN ||
         number == ENOMEM;
}

} // namespace runner
