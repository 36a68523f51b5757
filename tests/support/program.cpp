/*
 * Starts a program with its outputs on pipes or pseudo-terminals, collects what it writes, and
 * returns that with its ending and duration. The work is in run: it opens the streams, spawns the
 * child, gives up its own copies of the child's ends, reads until both streams end and reaps the
 * child. The other runners only build an Invocation for it. A failed set-up or start is thrown as
 * StartFailure, while a child that started and then failed is an ordinary Result.
 */
#include "program.h"

#include "argument_vector.h"
#include "child_process.h"
#include "file_descriptor.h"
#include "io.h"
#include "spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>

namespace exec_tid_check_test {
namespace {

// The default argument reads errno at the call, so fail belongs directly after the call that
// failed; an error that carries its own number passes it instead.
[[noreturn]] void fail(const std::string &what, int error = errno) {
  throw StartFailure(what + ": " + strerror(error), error);
}

// Every descriptor is close-on-exec, so that children started at the same
// time by other threads never hold another run's pipe open; the helper's
// end never blocks.
struct Endpoints {
  base::file_descriptor parent; // read by the helper
  base::file_descriptor child;  // becomes the child's descriptor
};

Endpoints open_pipe() {
  base::result<base::pipe_ends> ends = base::make_capture_pipe();
  if (!ends) {
    fail(ends.failure().call, ends.failure().number);
  }
  return {std::move(ends->read), std::move(ends->write)};
}

Endpoints open_terminal() {
  base::file_descriptor master(
      posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (!master) {
    fail("posix_openpt");
  }
  char name[128];
  // The other side cannot be opened until unlockpt has released it, so these calls come before the
  // open below.
  if (grantpt(master.get()) != 0 || unlockpt(master.get()) != 0 ||
      ptsname_r(master.get(), name, sizeof name) != 0) {
    fail("pseudo-terminal set-up");
  }
  base::file_descriptor slave(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) {
    fail("open pseudo-terminal");
  }
  // Raw mode: the bytes arrive as written, without "\r" before "\n".
  termios modes{};
  // The mode is set before the child exists, so even its first bytes pass through unchanged.
  if (tcgetattr(slave.get(), &modes) != 0) {
    fail("tcgetattr");
  }
  cfmakeraw(&modes);
  if (tcsetattr(slave.get(), TCSANOW, &modes) != 0) {
    fail("tcsetattr");
  }
  return {std::move(master), std::move(slave)};
}

// A closed stream gives two empty descriptors: run hands the child -1 for it, and drain takes it
// as already ended.
Endpoints open_stream(Stream kind) {
  switch (kind) {
  case Stream::capture:
    return open_pipe();
  case Stream::terminal:
    return open_terminal();
  case Stream::closed:
    break;
  }
  return {};
}

std::vector<std::string> current_environment() {
  std::vector<std::string> result;
  for (char **entry = environ; *entry != nullptr; ++entry) {
    result.emplace_back(*entry);
  }
  return result;
}

// Reads both streams until each reaches its end (EOF, or EIO for a
// terminal whose other side has closed).
void drain(base::file_descriptor &out, base::file_descriptor &err,
           Result &result) {
  std::array<base::file_descriptor *, 2> ends = {&out, &err};
  std::array<std::string *, 2> texts = {&result.out, &result.err};
  // Both streams are read in one loop, since a child blocked on a full pipe for one would never
  // bring the other to its end.
  while (*ends[0] || *ends[1]) {
    // A stream that has ended gives -1 here, which poll skips with revents 0, so the loop goes on
    // with the other alone.
    std::array<pollfd, 2> fds = {pollfd{out.get(), POLLIN, 0},
                                 pollfd{err.get(), POLLIN, 0}};
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail("poll");
    }
    for (size_t index = 0; index < ends.size(); ++index) {
      std::string &text = *texts[index];
      // Any event leads to a read, not just POLLIN: a hang-up without data must reach the read
      // that finds the end, or poll would return at once for ever.
      if (*ends[index] && fds[index].revents != 0 &&
          !base::read_available(
              ends[index]->get(),
              [&text](std::string_view bytes) { text.append(bytes); })) {
        ends[index]->reset();
      }
    }
  }
}

// What a shell does with a bare name: the first executable file of that
// name in the directories of the PATH that the child will get.
std::string search_path(const std::string &name,
                        const std::vector<std::string> &env) {
  std::string path_value;
  for (const auto &entry : env) {
    if (entry.rfind("PATH=", 0) == 0) {
      path_value = entry.substr(5);
    }
  }
  size_t start = 0;
  // An empty entry means the current directory: "/a::/b" tries /a, then ".", then /b. The <= lets
  // a trailing colon, or a PATH that is empty or absent, count as such an entry too.
  while (start <= path_value.size()) {
    size_t end = path_value.find(':', start);
    if (end == std::string::npos) {
      end = path_value.size();
    }
    const std::string directory = path_value.substr(start, end - start);
    std::string candidate = (directory.empty() ? "." : directory) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  // The last access call may have left another error, such as EACCES, so the failure is given one
  // fixed number.
  errno = ENOENT;
  fail("no " + name + " in PATH");
}

} // namespace

// The variable is read once, at the first successful call, and later changes to it go unseen. A
// throw leaves the static unset, so the next call tries again.
const std::string &program_path() {
  static const std::string path = [] {
    const char *value = getenv("EXEC_TID_CHECK_PROGRAM");
    if (value == nullptr || *value == '\0') {
      throw std::runtime_error("EXEC_TID_CHECK_PROGRAM is not set");
    }
    return std::string(value);
  }();
  return path;
}

std::string Result::describe() const {
  std::string how = "pid " + std::to_string(pid);
  if (signal != 0) {
    how += ", killed by signal " + std::to_string(signal) + " (" +
           strsignal(signal) + ")";
  } else {
    how += ", exit status " + std::to_string(exit_status);
  }
  how += ", " + std::to_string(seconds) + " s";
  return how + "\n--- standard output ---\n" + out +
         "\n--- standard error ---\n" + err + "\n--- end ---";
}

Result run(const Invocation &request) {
  std::vector<std::string> argv_texts =
      request.argv.value_or(std::vector<std::string>{});
  // A given environment replaces the inherited one entirely; environment_with builds one that adds
  // to it.
  std::vector<std::string> env_texts =
      request.env.value_or(current_environment());
  base::argument_vector argv(argv_texts);
  base::argument_vector envp(env_texts);
  const std::string file = request.search_path && !argv_texts.empty()
                               ? search_path(argv_texts[0], env_texts)
                               : request.path;
  const char *cwd = request.cwd.empty() ? nullptr : request.cwd.c_str();

  Endpoints out = open_stream(request.out);
  Endpoints err = open_stream(request.err);
  // The width is set before the spawn so that the child finds it from its start. Zero columns
  // leave the terminal's size alone.
  for (const auto &[kind, ends] :
       {std::pair{request.out, &out}, std::pair{request.err, &err}}) {
    winsize size{};
    size.ws_col = request.terminal_columns;
    if (kind == Stream::terminal && request.terminal_columns != 0 &&
        ioctl(ends->child.get(), TIOCSWINSZ, &size) != 0) {
      fail("TIOCSWINSZ");
    }
  }
  // A child that reads its standard input meets the end at once instead of waiting on the suite's
  // own input.
  base::result<base::file_descriptor> null_input =
      base::open_file("/dev/null", O_RDONLY);
  if (!null_input) {
    fail("open /dev/null", null_input.failure().number);
  }

  base::spawn_request start_request;
  start_request.path = file.c_str();
  start_request.argv = argv.data();
  start_request.envp = envp.data();
  start_request.input = null_input->get();
  start_request.output = out.child.get(); // -1 for a closed stream
  start_request.error = err.child.get();
  start_request.directory = cwd;
  start_request.traced = static_cast<bool>(request.tracer);
  const auto start = std::chrono::steady_clock::now();
  base::result<base::child_process> started = base::spawn(start_request);
  // These copies must be closed before drain: while this process still held a write end, the pipe
  // would never reach its end and drain would wait for ever.
  out.child.reset();
  err.child.reset();
  null_input->reset();
  if (!started) {
    const base::error &failure = started.failure();
    fail(base::is_exec_failure(failure) ? "cannot start " + file : failure.call,
         failure.number);
  }
  base::child_process &child = *started;
  Result result;
  result.pid = child.pid();
  // The callback runs before any output is read, so it must not wait for a child that writes more
  // than a pipe holds.
  if (request.while_running) {
    request.while_running(child.pid());
  }

  int status = 0;
  // The tracer collects the final wait status itself, so the child object is told of it instead of
  // waiting again. Output is read only after the tracer returns and has to fit in the pipe until
  // then.
  if (request.tracer) {
    status = request.tracer(child.pid());
    child.reaped(status);
    drain(out.parent, err.parent, result);
  } else {
    // Reading comes before waiting, because a child blocked on a full pipe would never exit.
    drain(out.parent, err.parent, result);
    base::result<int> ended = child.wait();
    if (!ended) {
      fail(ended.failure().call, ended.failure().number);
    }
    status = *ended;
  }
  result.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  const base::exit_state ending = base::exit_state::from_wait_status(status);
  // An exit status of -1 marks a child that did not exit by itself, so it cannot be mistaken for a
  // real status, which is 0 to 255.
  result.exit_status = ending.exited ? ending.status : -1;
  result.signal = ending.signal;
  return result;
}

const std::string &libc_name() {
  static const std::string name = [] {
    const char *libc = getenv("EXEC_TID_CHECK_LIBC");
    if (libc == nullptr || *libc == '\0') {
      throw std::runtime_error("EXEC_TID_CHECK_LIBC is not set");
    }
    const std::string text = libc;
    if (text != "glibc" && text != "musl") {
      throw std::runtime_error(
          "EXEC_TID_CHECK_LIBC names no libc known to the suite: " + text);
    }
    return text;
  }();
  return name;
}

// With glibc, standard output on a pipe is fully buffered, and text still in the buffer is lost
// when the process execs.
std::string piped_progress() {
  return libc_name() == "glibc" ? "" : "Creating thread 0\n";
}

// The second line may be missing, but a cut line, or the second without the first, is refused.
bool is_whole_progress(const std::string &out) {
  return out == "Creating thread 0\n" ||
         out == "Creating thread 0\nCreating thread 1\n";
}

Result run_program(const std::vector<std::string> &arguments) {
  Invocation request;
  std::vector<std::string> argv{program_path()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  request.argv = argv;
  return run(request);
}

Result run_command(const std::vector<std::string> &argv,
                   const std::vector<std::string> &settings) {
  Invocation request;
  request.argv = argv;
  // An empty argv throws here, before the next line uses its first element.
  request.path = argv.at(0);
  request.search_path = argv[0].find('/') == std::string::npos;
  // Without settings the environment stays unset and run takes the current one. A PATH among the
  // settings also decides where a bare name is found.
  if (!settings.empty()) {
    request.env = environment_with(settings);
  }
  return run(request);
}

std::vector<std::string>
environment_with(const std::vector<std::string> &settings) {
  std::vector<std::string> env = current_environment();
  for (const auto &setting : settings) {
    // The name keeps its '=', so that "PATH=" cannot match an entry such as "PATH_X=1"; each
    // setting must therefore contain one.
    const std::string name = setting.substr(0, setting.find('=') + 1);
    auto existing =
        std::find_if(env.begin(), env.end(), [&](const auto &entry) {
          return entry.rfind(name, 0) == 0;
        });
    // An existing value is replaced, except that sanitizer options are joined: "ASAN_OPTIONS=a=1"
    // with the setting "ASAN_OPTIONS=b=2" becomes "ASAN_OPTIONS=a=1:b=2", so the options already
    // in force are kept.
    if (existing == env.end()) {
      env.push_back(setting);
    } else if (name == "ASAN_OPTIONS=") {
      *existing += ":" + setting.substr(name.size());
    } else {
      *existing = setting;
    }
  }
  return env;
}

std::string with_marker(std::string text, const std::string &marker,
                        const std::string &value) {
  // The search goes on after the inserted value, so a value that contains the marker is not
  // expanded again. The marker must not be empty, as that would match without end.
  for (size_t at = text.find(marker); at != std::string::npos;
       at = text.find(marker, at + value.size())) {
    text.replace(at, marker.size(), value);
  }
  return text;
}

std::string with_pid(std::string text, pid_t pid) {
  return with_marker(std::move(text), "{pid}", std::to_string(pid));
}

std::string ok_line(pid_t pid) {
  return with_pid("OK: Child Parent PID {pid} == Exec PID {pid}\n", pid);
}

} // namespace exec_tid_check_test
