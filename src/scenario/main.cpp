#include "scenario.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

const char *scenario_program = nullptr;

namespace {

constexpr int usage_status = 2;
constexpr int argument_count = 3;

struct scenario_entry {
  const char *name;
  void (*run)();
};

constexpr scenario_entry scenarios[] = {
    {"main-waits", run_main_waits},
    {"leader-exited", run_leader_exited},
    {"many-threads", run_many_threads},
    {"racing-execs", run_racing_execs},
    {"creating-threads", run_creating_threads},
};

[[noreturn]] void usage() {
  fputs("usage: exec-tid-check-scenario NAME PROGRAM\n"
        "NAME: main-waits, leader-exited, many-threads, racing-execs,\n"
        "      creating-threads\n",
        stderr);
  exit(usage_status);
}

} // namespace

int main(int argc, char *argv[]) {
  if (argc != argument_count) {
    usage();
  }
  // Each progress line reaches its reader before the exec drops the
  // buffer.
  if (setvbuf(stdout, nullptr, _IOLBF, 0) != 0) {
    fail_call("setvbuf\n", 0);
  }
  scenario_program = argv[2];
  // Every thread is made two clock ticks after the process at the least,
  // so that a new image that took the exec worker's start time for the
  // process's shows another start time in /proc/PID/stat.
  hold_two_ticks();
  for (const scenario_entry &entry : scenarios) {
    if (strcmp(argv[1], entry.name) == 0) {
      entry.run();
    }
  }
  usage();
}
