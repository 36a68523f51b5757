// exec-tid-check-scenario NAME PROGRAM: arranges the threads of a process
// as NAME says, then has a worker call execv(PROGRAM, {PROGRAM, PID}), so
// that the verdict is PROGRAM's own verifier's.
#pragma once

#include <pthread.h>

// PROGRAM, as main received it.
extern const char *scenario_program;

// The arrangements; each ends by the exec, or by exit(1) after a failed
// call.
[[noreturn]] void run_main_waits();
[[noreturn]] void run_leader_exited();
[[noreturn]] void run_many_threads();
[[noreturn]] void run_racing_execs();
[[noreturn]] void run_creating_threads();

// The exec that every arrangement ends in: PROGRAM, with the PID text as
// its one argument.
[[noreturn]] void exec_program();
// Whether a worker has come to its execv: from then on until the exec ends
// the other threads, the kernel refuses new threads that share the file
// system information (EAGAIN).
bool exec_has_begun();
// perror(prefix), then exit(1). error, when not 0, is the number a threads
// call returned (they leave errno alone).
[[noreturn]] void fail_call(const char *prefix, int error);
// Prints "Creating thread INDEX" and starts a joinable thread; exit(1)
// after perror when it cannot.
void start_thread(int index, pthread_t *handle, void *(*start)(void *));
// The main thread parks in a join of the worker that will exec.
[[noreturn]] void join_then_exit(pthread_t worker);
// Sleeps two clock ticks (sysconf(_SC_CLK_TCK)) at the least.
void hold_two_ticks();
// A barrier for count threads.
void make_barrier(pthread_barrier_t *barrier, unsigned count);
void wait_at_barrier(pthread_barrier_t *barrier);
