#include "exec_tid_check.h"

#include <stdio.h>
#include <stdlib.h>

char *exec_args[3];

int main(int argc, char *argv[]) {
  // With an empty vector there is neither a path to re-execute nor an
  // argv[1] to verify; argv[1] would be the first environment entry.
  if (argc < 1 || argv[0] == nullptr) {
    fputs("exec-tid-check: needs its own path in argv[0]\n", stderr);
    exit(1);
  }
  exec_args[0] = argv[0];
  if (argc == 1) {
    run_launcher();
  }
  run_verifier(argv[1]);
}
