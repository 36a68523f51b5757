// One executable, two roles: started with no argument it is the launcher,
// which re-executes itself from a worker thread with its process ID as the
// argument; started with an argument it is the verifier of that ID.
#pragma once

// The argument vector handed to execv: path, PID text, terminating null.
// Slot 0 is written by main before any thread exists, slot 1 by the exec
// worker alone, so no lock is needed.
extern char *exec_args[3];

[[noreturn]] void run_launcher();
[[noreturn]] void run_verifier(const char *pid_text);
