#include "report/outcome.h"

#include "exit_status.h"

namespace kernel {

bool ended_in_report(ending how) {
  return how == ending::panicked || how == ending::wedged ||
         how == ending::stopped_in_report || how == ending::malformed ||
         how == ending::timed_out_not_ok;
}

std::optional<int> boot_outcome::verdict() const {
  if (ended_in_report(how)) {
    return status_not_ok;
  }
  // A kernel whose end does not confirm its report confirms no ok; the not
  // ok points it passed on stand.
  if (how == ending::kernel_disagreed && progress.not_ok_seen) {
    return status_not_ok;
  }
  if (how != ending::reported) {
    return std::nullopt;
  }
  if (faults.worst >= kernel_fault::oops) {
    return status_not_ok;
  }
  if (status && (*status == status_ok || *status == status_not_ok)) {
    return status;
  }
  return std::nullopt;
}

} // namespace kernel
