/* Makes one of the calls the launcher checks fail on demand, and can hold the
 * exec worker so that the run is decided by the main thread, or by the worker
 * after the main thread is waiting in its join.
 *
 * EXEC_TID_CHECK_FAULT=CALL:OCCURRENCE:COUNT:ERROR
 *   CALL        pthread_attr_init, pthread_attr_setdetachstate,
 *               pthread_create, pthread_attr_destroy, pthread_join,
 *               asprintf or execv
 *   OCCURRENCE  the first call to fail, counted from 1
 *   COUNT       how many calls in a row fail from there; 0 for all
 *   ERROR       the error number; for execv, 0 makes it return 0 unexecuted
 * EXEC_TID_CHECK_HOLD=join | exec | MILLISECONDS
 *   holds the exec worker at its first step (asprintf) until the main thread
 *   enters pthread_join (at most 10 s), or for that many milliseconds; exec
 *   holds instead each failing pthread_create until the program has called
 *   execv, and that execv until two refusals have been returned (each at
 *   most 10 s): the main thread meets a refusal, and asks again, while the
 *   exec is under way.
 *
 * A failing threads call returns the error number and leaves an unrelated
 * value in errno, as the real calls may: a report that prints errno instead
 * of the returned number then names the wrong cause.
 *
 * Two ways in, from this one source:
 * - preloaded (LD_PRELOAD) into a dynamically linked program: each call is
 *   defined under its own name, and the real one found with dlsym. Only
 *   calls made by the program itself are counted, held or failed: a
 *   sanitizer runtime, for one, calls pthread_attr_destroy from every new
 *   thread, which would otherwise use up the occurrence meant for the
 *   program.
 * - linked into a statically linked twin of the program, built with
 *   EXEC_TID_CHECK_FAULT_WRAP and the linker's --wrap=CALL for each call:
 *   each is defined as __wrap_CALL, and the real one is __real_CALL. The
 *   linker wraps only the program's own references, so every call counts.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { unrelated_errno = ENOTTY, join_hold_limit_ms = 10000 };

enum call {
  call_attr_init,
  call_attr_setdetachstate,
  call_create,
  call_attr_destroy,
  call_join,
  call_asprintf,
  call_execv,
  call_kinds
};

static const char *const call_names[call_kinds] = {
    "pthread_attr_init",
    "pthread_attr_setdetachstate",
    "pthread_create",
    "pthread_attr_destroy",
    "pthread_join",
    "asprintf",
    "execv"};

static atomic_int call_counts[call_kinds];
static atomic_int main_thread_in_join;
static atomic_int worker_held;
static atomic_int execv_called;
static atomic_int refusals_during_exec;

#ifdef EXEC_TID_CHECK_FAULT_WRAP

#define ENTRY(call) __wrap_##call
#define REAL(call) __real_##call
int __real_pthread_attr_init(pthread_attr_t *);
int __real_pthread_attr_setdetachstate(pthread_attr_t *, int);
int __real_pthread_create(pthread_t *, const pthread_attr_t *,
                          void *(*)(void *), void *);
int __real_pthread_attr_destroy(pthread_attr_t *);
int __real_pthread_join(pthread_t, void **);
int __real_execv(const char *, char *const[]);

static int called_by_program(const void *address) {
  (void)address;
  return 1;
}

#else

#include <dlfcn.h>
#include <sys/auxv.h>

#define ENTRY(call) call
#define REAL(call) (find_real_calls(), real_##call)

static void *real_function(const char *name) {
  void *function = dlsym(RTLD_NEXT, name);
  if (function == NULL) {
    fprintf(stderr, "fault shim: no %s to wrap\n", name);
    _exit(99);
  }
  return function;
}

static int (*real_pthread_attr_init)(pthread_attr_t *);
static int (*real_pthread_attr_setdetachstate)(pthread_attr_t *, int);
static int (*real_pthread_create)(pthread_t *, const pthread_attr_t *,
                                  void *(*)(void *), void *);
static int (*real_pthread_attr_destroy)(pthread_attr_t *);
static int (*real_pthread_join)(pthread_t, void **);
static int (*real_execv)(const char *, char *const[]);

/* Found at the first call: a runtime loaded before the shim (a sanitizer's)
 * may make one before the shim's constructors would run. */
static void find_real_calls(void) {
  static atomic_int found;
  if (atomic_load(&found)) {
    return;
  }
  real_pthread_attr_init =
      (int (*)(pthread_attr_t *))real_function("pthread_attr_init");
  real_pthread_attr_setdetachstate = (int (*)(
      pthread_attr_t *, int))real_function("pthread_attr_setdetachstate");
  real_pthread_create =
      (int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *),
               void *))real_function("pthread_create");
  real_pthread_attr_destroy =
      (int (*)(pthread_attr_t *))real_function("pthread_attr_destroy");
  real_pthread_join =
      (int (*)(pthread_t, void **))real_function("pthread_join");
  real_execv = (int (*)(const char *, char *const[]))real_function("execv");
  atomic_store(&found, 1);
}

/* Whether the code at address lies in the main program, not a library. */
static int called_by_program(const void *address) {
  static const void *program_base;
  Dl_info info;
  if (program_base == NULL) {
    if (dladdr((const void *)getauxval(AT_PHDR), &info) == 0) {
      fprintf(stderr, "fault shim: cannot find the program\n");
      _exit(99);
    }
    program_base = info.dli_fbase;
  }
  return dladdr(address, &info) != 0 && info.dli_fbase == program_base;
}

#endif

/* Counts a call of the program's; returns 1 and sets *error when it is to
 * fail. */
static int should_fail(enum call which, const void *caller, int *error) {
  if (!called_by_program(caller)) {
    return 0;
  }
  const int occurrence = atomic_fetch_add(&call_counts[which], 1) + 1;
  const char *fault = getenv("EXEC_TID_CHECK_FAULT");
  if (fault == NULL) {
    return 0;
  }
  const size_t name_length = strlen(call_names[which]);
  if (strncmp(fault, call_names[which], name_length) != 0 ||
      fault[name_length] != ':') {
    return 0;
  }
  int first = 0;
  int count = 0;
  int number = 0;
  if (sscanf(fault + name_length + 1, "%d:%d:%d", &first, &count, &number) !=
      3) {
    fprintf(stderr, "fault shim: bad EXEC_TID_CHECK_FAULT %s\n", fault);
    _exit(99);
  }
  if (occurrence < first || (count > 0 && occurrence >= first + count)) {
    return 0;
  }
  *error = number;
  return 1;
}

static void sleep_ms(long milliseconds) {
  struct timespec pause = {milliseconds / 1000,
                           (milliseconds % 1000) * 1000000};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

static void hold_exec_worker(const void *caller) {
  const char *hold = getenv("EXEC_TID_CHECK_HOLD");
  if (hold == NULL || strcmp(hold, "exec") == 0 ||
      !called_by_program(caller) || atomic_exchange(&worker_held, 1) != 0) {
    return;
  }
  if (strcmp(hold, "join") == 0) {
    for (int waited = 0;
         !atomic_load(&main_thread_in_join) && waited < join_hold_limit_ms;
         ++waited) {
      sleep_ms(1);
    }
    return;
  }
  sleep_ms(atol(hold));
}

static int holds_for_exec(void) {
  const char *hold = getenv("EXEC_TID_CHECK_HOLD");
  return hold != NULL && strcmp(hold, "exec") == 0;
}

/* Waits at most join_hold_limit_ms for *flag to reach at least value. */
static void wait_for(atomic_int *flag, int value) {
  for (int waited = 0; atomic_load(flag) < value && waited < join_hold_limit_ms;
       ++waited) {
    sleep_ms(1);
  }
}

/* With EXEC_TID_CHECK_HOLD=exec, a failing thread creation waits for the
 * program's execv, and is counted for it. */
static void hold_until_execv(void) {
  if (!holds_for_exec()) {
    return;
  }
  wait_for(&execv_called, 1);
  atomic_fetch_add(&refusals_during_exec, 1);
}

static int fail_threads_call(int error) {
  errno = unrelated_errno;
  return error;
}

int ENTRY(pthread_attr_init)(pthread_attr_t *attributes) {
  int error = 0;
  if (should_fail(call_attr_init, __builtin_return_address(0), &error)) {
    return fail_threads_call(error);
  }
  return REAL(pthread_attr_init)(attributes);
}

int ENTRY(pthread_attr_setdetachstate)(pthread_attr_t *attributes, int state) {
  int error = 0;
  if (should_fail(call_attr_setdetachstate, __builtin_return_address(0),
                  &error)) {
    return fail_threads_call(error);
  }
  return REAL(pthread_attr_setdetachstate)(attributes, state);
}

int ENTRY(pthread_create)(pthread_t *thread, const pthread_attr_t *attributes,
                          void *(*routine)(void *), void *argument) {
  int error = 0;
  if (should_fail(call_create, __builtin_return_address(0), &error)) {
    hold_until_execv();
    return fail_threads_call(error);
  }
  return REAL(pthread_create)(thread, attributes, routine, argument);
}

int ENTRY(pthread_attr_destroy)(pthread_attr_t *attributes) {
  int error = 0;
  if (should_fail(call_attr_destroy, __builtin_return_address(0), &error)) {
    return fail_threads_call(error);
  }
  return REAL(pthread_attr_destroy)(attributes);
}

int ENTRY(pthread_join)(pthread_t thread, void **result) {
  int error = 0;
  if (should_fail(call_join, __builtin_return_address(0), &error)) {
    return fail_threads_call(error);
  }
  if (called_by_program(__builtin_return_address(0))) {
    atomic_store(&main_thread_in_join, 1);
  }
  return REAL(pthread_join)(thread, result);
}

/* The exec worker's first step: where it is held, and where asprintf fails. */
static int before_asprintf(const void *caller) {
  hold_exec_worker(caller);
  int error = 0;
  if (should_fail(call_asprintf, caller, &error)) {
    errno = error;
    return 1;
  }
  return 0;
}

/* Formatting goes to vasprintf, which neither way in takes over. */
int ENTRY(asprintf)(char **text, const char *format, ...) {
  if (before_asprintf(__builtin_return_address(0))) {
    return -1;
  }
  va_list arguments;
  va_start(arguments, format);
  const int result = vasprintf(text, format, arguments);
  va_end(arguments);
  return result;
}

/* What a build with _FORTIFY_SOURCE calls instead of asprintf; glibc
 * alone has it (musl has no fortified calls). */
#ifdef __GLIBC__
int __vasprintf_chk(char **, int, const char *, va_list);

int ENTRY(__asprintf_chk)(char **text, int flag, const char *format, ...) {
  if (before_asprintf(__builtin_return_address(0))) {
    return -1;
  }
  va_list arguments;
  va_start(arguments, format);
  const int result = __vasprintf_chk(text, flag, format, arguments);
  va_end(arguments);
  return result;
}
#endif

int ENTRY(execv)(const char *path, char *const argv[]) {
  hold_exec_worker(__builtin_return_address(0));
  if (holds_for_exec() && called_by_program(__builtin_return_address(0))) {
    atomic_store(&execv_called, 1);
    wait_for(&refusals_during_exec, 2);
  }
  int error = 0;
  if (should_fail(call_execv, __builtin_return_address(0), &error)) {
    if (error == 0) {
      return 0;
    }
    errno = error;
    return -1;
  }
  return REAL(execv)(path, argv);
}
