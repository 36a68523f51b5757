// exec-tid-check-run-probe: the program that the runner starts once under a
// wrapper (--under) before the wrapper's runs, as the wrapper would start a
// build. Whatever its arguments, it prints one known line on standard
// output and ends with status 0; it is linked statically, so that it runs
// in any root a wrapper makes, as the static build does.
#include "probe_line.h"

#include <unistd.h>

int main() {
  constexpr char line[] = EXEC_TID_CHECK_PROBE_LINE "\n";
  constexpr auto size = static_cast<ssize_t>(sizeof line - 1);
  return ::write(STDOUT_FILENO, line, sizeof line - 1) == size ? 0 : 1;
}
