// The one line that exec-tid-check-run-probe prints: the runner reads it
// from a wrapper's output as the proof that the wrapper ran a program.
#pragma once

#define EXEC_TID_CHECK_PROBE_LINE "exec-tid-check-run-probe: a program ran here"
