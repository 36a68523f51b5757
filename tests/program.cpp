/*
 * Starts a child program, collects what it writes and how it ends, and hands both back as a
 * Result. run() is the centre: it prepares the argument and environment arrays, opens a pair of
 * endpoints for each output stream, gives the child's ends to spawn_program, then reads the
 * parent's ends and records the wait status. The helpers before it each do one step, and failed
 * system calls are thrown from errno as StartFailure. The functions after it build requests for
 * run(), read settings from the environment, or form texts to compare output with.
 */
#include "program.h"
#include "spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace exec_tid_check_test {
namespace {

[[noreturn]] void fail(const std::string &what) {
  // Saved first, because building the message may itself change errno.
  const int error = errno;
  throw StartFailure(what + ": " + strerror(error), error);
}

// Every descriptor is close-on-exec, so that children started at the same
// time by other threads never hold another run's pipe open.
struct Endpoints {
  int parent = -1; // read by the helper
  int child = -1;  // becomes the child's descriptor
};

Endpoints open_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    fail("pipe2");
  }
  return {fds[0], fds[1]};
}

Endpoints open_terminal() {
  // O_NOCTTY keeps the new terminal from becoming the test process's own controlling terminal.
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) {
    fail("posix_openpt");
  }
  char name[128];
  // The other side can be opened only after grantpt and unlockpt. ptsname_r writes into the
  // caller's buffer, so runs in several threads do not share one name.
  if (grantpt(master) != 0 || unlockpt(master) != 0 ||
      ptsname_r(master, name, sizeof name) != 0) {
    fail("pseudo-terminal set-up");
  }
  const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    fail("open pseudo-terminal");
  }
  // Raw mode: the bytes arrive as written, without "\r" before "\n".
  termios modes{};
  if (tcgetattr(slave, &modes) != 0) {
    fail("tcgetattr");
  }
  // cfmakeraw changes only the structure; tcsetattr applies it. Both happen before the child
  // starts, so its first byte already passes through unchanged.
  cfmakeraw(&modes);
  if (tcsetattr(slave, TCSANOW, &modes) != 0) {
    fail("tcsetattr");
  }
  return {master, slave};
}

Endpoints open_stream(Stream kind) {
  switch (kind) {
  case Stream::capture:
    return open_pipe();
  case Stream::terminal:
    return open_terminal();
  case Stream::closed:
    break;
  }
  // Both ends stay -1, which drain() and close_if_open() pass over.
  return {};
}

void close_if_open(int fd) {
  if (fd >= 0) {
    close(fd);
  }
}

// The result points into texts, which must outlive it and stay unmodified. The closing null is the
// end mark exec needs, so an empty list gives an array of just that null.
std::vector<char *> pointers(std::vector<std::string> &texts) {
  std::vector<char *> result;
  result.reserve(texts.size() + 1);
  for (auto &text : texts) {
    result.push_back(text.data());
  }
  result.push_back(nullptr);
  return result;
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
void drain(int out_fd, int err_fd, Result &result) {
  // poll ignores entries with a negative descriptor, so a closed stream needs no case of its own.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string *texts[2] = {&result.out, &result.err};
  int open_count = (out_fd >= 0) + (err_fd >= 0);
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail("poll");
    }
    for (int index = 0; index < 2; ++index) {
      // Any event counts, not just POLLIN: a hang-up may arrive alone, and only the read below
      // turns it into the end of the stream.
      if (fds[index].fd < 0 || fds[index].revents == 0) {
        continue;
      }
      char buffer[4096];
      const ssize_t count = read(fds[index].fd, buffer, sizeof buffer);
      if (count > 0) {
        texts[index]->append(buffer, static_cast<size_t>(count));
      } else if (count == 0 || errno != EINTR) {
        // Takes the stream out of later polls. The descriptor itself stays open until run() closes
        // it.
        fds[index].fd = -1;
        --open_count;
      }
    }
  }
}

// Only one of the two fields is set; the other keeps its default from Result.
void record_status(int status, Result &result) {
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
}

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      fail("waitpid");
    }
  }
  return status;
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
  // The bound is inclusive so that an empty last piece counts as the current directory: "/bin:"
  // has size 5, and the second round starts at 5 and tries "./name". An empty or missing PATH
  // tries just that one.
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
  // The failed access calls may have left another error, such as EACCES; fail() reports whatever
  // errno holds.
  errno = ENOENT;
  fail("no " + name + " in PATH");
}

} // namespace

const std::string &program_path() {
  // Set up once, on the first call. If the lambda throws, the next call tries again.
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
  // No env means the test's own environment; an env that is set but empty gives the child an empty
  // one.
  std::vector<std::string> env_texts =
      request.env.value_or(current_environment());
  std::vector<char *> argv = pointers(argv_texts);
  std::vector<char *> envp = pointers(env_texts);
  const std::string file = request.search_path && !argv_texts.empty()
                               ? search_path(argv_texts[0], env_texts)
                               : request.path;
  const char *cwd = request.cwd.empty() ? nullptr : request.cwd.c_str();

  const Endpoints out = open_stream(request.out);
  const Endpoints err = open_stream(request.err);
  const int null_input = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_input < 0) {
    fail("open /dev/null");
  }

  spawn_request start_request{};
  start_request.path = file.c_str();
  start_request.argv = argv.data();
  start_request.envp = envp.data();
  start_request.input = null_input;
  start_request.output = out.child; // -1 for a closed stream
  start_request.error = err.child;
  start_request.directory = cwd;
  start_request.traced = static_cast<bool>(request.tracer);
  const auto start = std::chrono::steady_clock::now();
  const spawn_result started = spawn_program(start_request);
  // Must come before drain(): while this process still holds a pipe's write end, the read end
  // never reports end of file and drain() would wait forever.
  for (int fd : {out.child, err.child, null_input}) {
    close_if_open(fd);
  }
  if (started.pid < 0) {
    close_if_open(out.parent);
    close_if_open(err.parent);
    // Set after the closes, which could overwrite errno, and just before fail() reads it.
    errno = started.fork_error != 0 ? started.fork_error : started.exec_error;
    fail(started.fork_error != 0 ? "fork" : "cannot start " + file);
  }
  const pid_t pid = started.pid;
  Result result;
  result.pid = pid;
  if (request.while_running) {
    request.while_running(pid);
  }

  int status = 0;
  // The tracer does the waiting itself, so what it returns must be a status as waitpid gives it,
  // for record_status() to decode.
  if (request.tracer) {
    status = request.tracer(pid);
    drain(out.parent, err.parent, result);
  } else {
    // Reading comes before waiting: a child that writes more than the pipe holds blocks until
    // someone reads, and would never exit.
    drain(out.parent, err.parent, result);
    status = wait_for(pid);
  }
  result.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  close_if_open(out.parent);
  close_if_open(err.parent);
  record_status(status, result);
  return result;
}

const std::string &libc_name() {
  static const std::string name = [] {
    const char *libc = getenv("EXEC_TID_CHECK_LIBC");
    if (libc == nullptr || *libc == '\0') {
      throw std::runtime_error("EXEC_TID_CHECK_LIBC is not set");
    }
    const std::string text = libc;
    // Other values are refused here because piped_progress() takes everything but "glibc" to be
    // musl.
    if (text != "glibc" && text != "musl") {
      throw std::runtime_error(
          "EXEC_TID_CHECK_LIBC names no libc known to the suite: " + text);
    }
    return text;
  }();
  return name;
}

std::string piped_progress() {
  return libc_name() == "glibc" ? "" : "Creating thread 0\n";
}

Result run_program(const std::vector<std::string> &arguments) {
  Invocation request;
  std::vector<std::string> argv{program_path()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  request.argv = argv;
  return run(request);
}

Result run_command(const std::vector<std::string> &argv) {
  Invocation request;
  request.argv = argv;
  // at() throws on an empty list, before argv[0] is used below. "gzip" is looked up in PATH, while
  // "./gzip" is started as given.
  request.path = argv.at(0);
  request.search_path = argv[0].find('/') == std::string::npos;
  return run(request);
}

std::vector<std::string>
environment_with(const std::vector<std::string> &settings) {
  std::vector<std::string> env = current_environment();
  for (const auto &setting : settings) {
    // The name keeps its "=", so "PATH=" does not match an entry such as "PATHS=x". Each setting
    // must have the form NAME=value.
    const std::string name = setting.substr(0, setting.find('=') + 1);
    auto existing =
        std::find_if(env.begin(), env.end(), [&](const auto &entry) {
          return entry.rfind(name, 0) == 0;
        });
    // A new name is added and a known one replaced, except that ASAN_OPTIONS are joined:
    // "ASAN_OPTIONS=a=1" with "ASAN_OPTIONS=b=2" becomes "ASAN_OPTIONS=a=1:b=2", so options
    // already in force are kept.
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

std::string with_pid(std::string text, pid_t pid) {
  const std::string marker = "{pid}";
  const std::string number = std::to_string(pid);
  // The search resumes behind the inserted number: with pid 42, "{pid} {pid}" becomes "42 {pid}",
  // and the next search starts at 2.
  for (size_t at = text.find(marker); at != std::string::npos;
       at = text.find(marker, at + number.size())) {
    text.replace(at, marker.size(), number);
  }
  return text;
}

std::string ok_line(pid_t pid) {
  return with_pid("OK: Child Parent PID {pid} == Exec PID {pid}\n", pid);
}

} // namespace exec_tid_check_test
