#include "runner.h"
#include "spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int interrupt_signal = 0;

namespace {

constexpr int64_t progress_interval_ms = 100;
constexpr long max_jobs = 256;
constexpr int64_t max_wait_ms = 60000;
// A run's pipes are watched only once it has run this long. Until then
// its output waits in the pipes, which hold 64 KiB each, and the runner
// sleeps until the run ends: a check that writes one line and exits costs
// the runner one wake-up instead of three. A run that writes more than the
// pipes hold waits at most this long before it is read.
constexpr int64_t unwatched_ms = 20;

struct slot {
  bool busy;
  int64_t deadline_ms;
  int64_t watch_from_ms; // when its pipes are first polled
  bool watched;          // its pipes are in this poll's list
  int out_fd;
  int err_fd;
  int report_fd; // says, once the run has ended, whether its exec failed
  run_record run;
};

int signal_fd = -1;
int null_input = -1;

int64_t now_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Both ends close on exec; the runner's end never blocks.
bool open_capture(int *parent_end, int *child_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return false;
  }
  if (fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  *parent_end = fds[0];
  *child_end = fds[1];
  return true;
}

void close_fd(int &fd) {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

void keep(captured_text &text, const char *bytes, size_t count) {
  const size_t room = kept_output - text.length;
  const size_t taken = count < room ? count : room;
  memcpy(text.bytes + text.length, bytes, taken);
  text.length += taken;
  if (taken < count) {
    text.cut = true;
  }
}

// Reads what the pipe holds now; closes it at its end.
void drain(int &fd, captured_text &text) {
  char buffer[4096];
  while (fd >= 0) {
    const ssize_t count = read(fd, buffer, sizeof buffer);
    if (count > 0) {
      keep(text, buffer, static_cast<size_t>(count));
    } else if (count == 0 || (errno != EINTR && errno != EAGAIN)) {
      close_fd(fd);
    } else if (errno == EAGAIN) {
      return;
    }
  }
}

// Returns the error of a run that could not be started, or 0. Whether its
// exec failed is learnt when it ends: waiting here for each exec would cost
// the runner a wake-up per run.
int start_run(const char *path, slot &place, int64_t timeout_ms) {
  memset(&place.run, 0, sizeof place.run);
  int out_child = -1;
  int err_child = -1;
  if (!open_capture(&place.out_fd, &out_child)) {
    return errno;
  }
  if (!open_capture(&place.err_fd, &err_child)) {
    const int error = errno;
    close_fd(place.out_fd);
    close(out_child);
    return error;
  }
  char *argv[] = {const_cast<char *>(path), nullptr};
  spawn_request request{};
  request.path = path;
  request.argv = argv;
  request.input = null_input;
  request.output = out_child;
  request.error = err_child;
  const spawn_result started = spawn_started(request, &place.report_fd);
  close(out_child);
  close(err_child);
  if (started.pid < 0) {
    close_fd(place.out_fd);
    close_fd(place.err_fd);
    return started.fork_error;
  }
  place.busy = true;
  place.run.pid = started.pid;
  const int64_t now = now_ms();
  place.deadline_ms = now + timeout_ms;
  place.watch_from_ms = now + unwatched_ms;
  return 0;
}

void record_status(run_record &run, int status) {
  if (WIFEXITED(status)) {
    run.exited = true;
    run.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    run.signal = WTERMSIG(status);
  }
}

void count_run(program_tally &tally, const run_record &run) {
  const run_class which = judge(run);
  ++tally.counts[which];
  ++tally.runs_done;
  if (which != class_ok && !tally.has_first[which]) {
    tally.has_first[which] = true;
    tally.first[which] = run;
  }
}

// A run whose exec failed is counted as one that never ran, or, when the
// first run of a program finds it is for another architecture, makes the
// program a skip.
void count_ended_run(program_tally &tally, const slot &place) {
  if (place.run.exec_error == 0) {
    count_run(tally, place.run);
    return;
  }
  if (place.run.exec_error == ENOEXEC && tally.runs_done == 0) {
    tally.skip_error = ENOEXEC;
    return;
  }
  run_record failed{};
  failed.exec_error = place.run.exec_error;
  count_run(tally, failed);
}

// Collects every child that has ended; a run is counted once it is
// reaped and its pipes are drained.
void reap_children(slot *slots, long jobs, program_tally &tally) {
  for (;;) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid <= 0) {
      return;
    }
    for (long index = 0; index < jobs; ++index) {
      slot &place = slots[index];
      if (!place.busy || place.run.pid != pid) {
        continue;
      }
      record_status(place.run, status);
      place.run.exec_error = exec_error_reported(place.report_fd);
      place.report_fd = -1;
      drain(place.out_fd, place.run.out);
      drain(place.err_fd, place.run.err);
      // A descendant could still hold a pipe open: the run is over anyway.
      close_fd(place.out_fd);
      close_fd(place.err_fd);
      place.busy = false;
      count_ended_run(tally, place);
    }
  }
}

void kill_overdue(slot *slots, long jobs) {
  const int64_t now = now_ms();
  for (long index = 0; index < jobs; ++index) {
    slot &place = slots[index];
    if (place.busy && !place.run.hung && now >= place.deadline_ms) {
      place.run.hung = true;
      kill(place.run.pid, SIGKILL);
    }
  }
}

// Runs in flight when interrupted are killed, reaped and not counted.
void abandon_runs(slot *slots, long jobs) {
  for (long index = 0; index < jobs; ++index) {
    slot &place = slots[index];
    if (!place.busy) {
      continue;
    }
    kill(place.run.pid, SIGKILL);
    int status = 0;
    while (waitpid(place.run.pid, &status, 0) < 0 && errno == EINTR) {
    }
    close_fd(place.out_fd);
    close_fd(place.err_fd);
    close_fd(place.report_fd);
    place.busy = false;
  }
}

void take_signal_records(slot *slots, long jobs, program_tally &tally) {
  signalfd_siginfo info{};
  while (read(signal_fd, &info, sizeof info) == sizeof info) {
    if (info.ssi_signo == SIGINT || info.ssi_signo == SIGTERM) {
      interrupt_signal = static_cast<int>(info.ssi_signo);
    }
  }
  reap_children(slots, jobs, tally);
}

int next_timeout_ms(const slot *slots, long jobs, bool show_progress) {
  int64_t wait = show_progress ? progress_interval_ms : -1;
  const int64_t now = now_ms();
  const auto wait_until = [&](int64_t when) {
    const int64_t left = when - now;
    const int64_t bounded = left < 0 ? 0 : left;
    wait = wait < 0 || bounded < wait ? bounded : wait;
  };
  for (long index = 0; index < jobs; ++index) {
    const slot &place = slots[index];
    if (place.busy && !place.run.hung) {
      wait_until(place.deadline_ms);
    }
    if (place.busy && !place.watched) {
      wait_until(place.watch_from_ms);
    }
  }
  // Deadlines further off than a minute are looked at again then.
  return static_cast<int>(wait > max_wait_ms ? max_wait_ms : wait);
}

void show(const program_tally &tally, long runs) {
  const long failed = tally.runs_done - tally.counts[class_ok];
  fprintf(stderr, "\r%s: %ld/%ld runs, %ld not ok\033[K", tally.path,
          tally.runs_done, runs, failed);
}

// Waits for output, ended children, a timeout or a signal.
bool wait_for_events(slot *slots, long jobs, program_tally &tally,
                     bool show_progress) {
  pollfd fds[1 + 2 * 256];
  nfds_t count = 0;
  fds[count++] = {signal_fd, POLLIN, 0};
  const int64_t now = now_ms();
  for (long index = 0; index < jobs; ++index) {
    slot &place = slots[index];
    place.watched = place.busy && now >= place.watch_from_ms;
    if (place.watched) {
      if (place.out_fd >= 0) {
        fds[count++] = {place.out_fd, POLLIN, 0};
      }
      if (place.err_fd >= 0) {
        fds[count++] = {place.err_fd, POLLIN, 0};
      }
    }
  }
  const int ready =
      poll(fds, count, next_timeout_ms(slots, jobs, show_progress));
  if (ready < 0 && errno != EINTR) {
    perror("exec-tid-check-run: poll");
    return false;
  }
  // Only the descriptors that poll found ready are read, in the order in
  // which they were listed.
  nfds_t at = 1;
  for (long index = 0; index < jobs && ready > 0; ++index) {
    slot &place = slots[index];
    if (!place.watched) {
      continue;
    }
    if (place.out_fd >= 0 && fds[at++].revents != 0) {
      drain(place.out_fd, place.run.out);
    }
    if (place.err_fd >= 0 && fds[at++].revents != 0) {
      drain(place.err_fd, place.run.err);
    }
  }
  if (ready > 0 && fds[0].revents != 0) {
    take_signal_records(slots, jobs, tally);
  }
  kill_overdue(slots, jobs);
  return true;
}

long busy_count(const slot *slots, long jobs) {
  long busy = 0;
  for (long index = 0; index < jobs; ++index) {
    busy += slots[index].busy ? 1 : 0;
  }
  return busy;
}

} // namespace

bool prepare_runs() {
  sigset_t taken;
  sigemptyset(&taken);
  sigaddset(&taken, SIGCHLD);
  sigaddset(&taken, SIGINT);
  sigaddset(&taken, SIGTERM);
  if (sigprocmask(SIG_BLOCK, &taken, nullptr) != 0) {
    perror("exec-tid-check-run: sigprocmask");
    return false;
  }
  signal_fd = signalfd(-1, &taken, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd < 0) {
    perror("exec-tid-check-run: signalfd");
    return false;
  }
  null_input = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_input < 0) {
    perror("exec-tid-check-run: /dev/null");
    return false;
  }
  return true;
}

bool run_program(const settings &chosen, program_tally &tally,
                 bool show_progress) {
  const long jobs = chosen.jobs < max_jobs ? chosen.jobs : max_jobs;
  slot *slots =
      static_cast<slot *>(calloc(static_cast<size_t>(jobs), sizeof(slot)));
  if (slots == nullptr) {
    perror("exec-tid-check-run: calloc");
    return false;
  }
  const int64_t timeout_ms =
      static_cast<int64_t>(chosen.timeout_seconds) * 1000;
  long started = 0;
  int64_t shown_ms = 0;
  bool sound = true;
  while (sound && interrupt_signal == 0 &&
         (started < chosen.runs || busy_count(slots, jobs) > 0)) {
    for (long index = 0; index < jobs && started < chosen.runs; ++index) {
      if (slots[index].busy) {
        continue;
      }
      const int error = start_run(tally.path, slots[index], timeout_ms);
      if (error != 0) {
        // Could not even fork: counted as a run that never ran.
        run_record failed{};
        failed.exec_error = error;
        count_run(tally, failed);
      }
      ++started;
    }
    if (busy_count(slots, jobs) == 0) {
      continue;
    }
    sound = wait_for_events(slots, jobs, tally, show_progress);
    if (tally.skip_error != 0) {
      break;
    }
    if (show_progress && now_ms() - shown_ms >= progress_interval_ms) {
      show(tally, chosen.runs);
      shown_ms = now_ms();
    }
  }
  abandon_runs(slots, jobs);
  free(slots);
  if (show_progress) {
    fputs("\r\033[K", stderr);
  }
  return sound && interrupt_signal == 0;
}
