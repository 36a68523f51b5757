// The audit observer: takes no arguments.
#include "io.h"
#include "observer.h"

int main(int argc, char ** /*argv*/) {
  if (argc > 1) {
    (void)base::write_all(2, "usage: audit (no arguments): writes the "
                             "observer's lines of every exec until SIGINT\n");
    return audit::status_usage;
  }
  return audit::observe();
}
