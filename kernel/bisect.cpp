#include "bisect.h"

#include "exit_status.h"

namespace kernel {

int bisect_status(int status, call_end how) {
  switch (how) {
  case call_end::image_refused:
    return bisect_skip;
  case call_end::refused:
  case call_end::fault:
    return bisect_stop;
  case call_end::judged:
    break;
  }
  switch (status) {
  case status_ok:
    return bisect_good;
  case status_not_ok:
    return bisect_bad;
  case status_no_verdict:
    return bisect_skip;
  default:
    // No build or guest runner to pack (2), or an interrupt (128 + N).
    return bisect_stop;
  }
}

} // namespace kernel
