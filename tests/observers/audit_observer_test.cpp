// The audit observer as a whole program, against the machine's audit:
// what it writes of one check, and audit's state after it (its status and
// every rule) exactly as before it, whichever way it ended. These tests
// run as root, one at a time, never beside another audit user (CTest's
// resource lock "audit"); they skip where audit cannot be used.
#include "audit_rules.h"
#include "audit_state.h"
#include "runner_run.h"
#include "scratch_directory.h"
#include "spawn.h"
#include "tool_paths.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using exec_tid_check_test::audit_state;
using exec_tid_check_test::Invocation;
using exec_tid_check_test::read_state;
using exec_tid_check_test::Result;
using exec_tid_check_test::ScratchDirectory;
using exec_tid_check_test::setting;
using exec_tid_check_test::unusable_audit;

std::string observer() { return setting("EXEC_TID_CHECK_AUDIT_OBSERVER"); }

// The observer's wide bounds: ready within 20 s, as the runner waits; its
// end after a signal within 30 s.
constexpr auto ready_bound = std::chrono::seconds(20);
constexpr auto end_bound = std::chrono::seconds(30);

struct running_observer {
  base::child_process process;
  std::string output; // its standard output's file ("" for a pipe)
  std::string errors; // its standard error's file
};

class AuditObserver : public ScratchDirectory {
protected:
  void SetUp() override {
    ScratchDirectory::SetUp();
    base::result<audit_state> state = read_state();
    if (const std::string why = unusable_audit(state); !why.empty()) {
      GTEST_SKIP() << why;
    }
    before = *state;
    audit_was_off = before.status.enabled == 0;
  }

  // The observer started, its standard output into `output_fd`, or a file
  // of the scratch directory where that is -1.
  running_observer start(const std::string &name, int output_fd = -1) {
    running_observer started;
    started.errors = (scratch / (name + ".err")).string();
    const int errors =
        open(started.errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int output = output_fd;
    if (output_fd < 0) {
      started.output = (scratch / (name + ".out")).string();
      output = open(started.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    EXPECT_GE(errors, 0);
    EXPECT_GE(output, 0);
    std::string path = observer();
    std::vector<char *> argv{path.data(), nullptr};
    base::spawn_request request;
    request.path = path.c_str();
    request.argv = argv.data();
    request.output = output;
    request.error = errors;
    base::result<base::started_child> child = base::spawn_started(request);
    close(errors);
    if (output_fd < 0) {
      close(output);
    }
    EXPECT_TRUE(child) << child.failure().describe();
    if (child) {
      started.process = std::move(child->process);
    }
    return started;
  }

  // Waits, bounded, for the ready line in the observer's file; false where
  // it ended first: with status 4, audit unusable here, its reason kept in
  // `unavailable`; otherwise a failure.
  bool wait_ready(running_observer &started) {
    const base::deadline bound = base::deadline::after(ready_bound);
    while (!bound.passed()) {
      const std::string out = read_file(started.output);
      if (out.find('\n') != std::string::npos) {
        EXPECT_EQ(out.substr(0, out.find('\n') + 1), ready_line);
        return true;
      }
      if (const std::optional<int> status = started.process.try_wait()) {
        if (WIFEXITED(*status) && WEXITSTATUS(*status) == 4) {
          unavailable = read_file(started.errors);
          return false;
        }
        ADD_FAILURE() << "the observer ended before it was ready: "
                      << read_file(started.errors);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the observer was not ready within 20 s: "
                  << read_file(started.errors);
    return false;
  }

  // As wait_ready, the test skipped where audit is unusable.
  bool ready_or_skipped(running_observer &started) {
    if (wait_ready(started)) {
      return true;
    }
    if (!unavailable.empty()) {
      skip_unavailable();
    }
    return false;
  }
  void skip_unavailable() { GTEST_SKIP() << unavailable; }

  // The static build's check, once: its PID.
  pid_t check_once() {
    const std::string program = exec_tid_check_test::static_build();
    Invocation request;
    request.path = program;
    request.argv = std::vector<std::string>{program};
    const Result check = exec_tid_check_test::run(request);
    EXPECT_EQ(check.exit_status, 0) << check.describe();
    EXPECT_EQ(check.err, exec_tid_check_test::ok_line(check.pid));
    return check.pid;
  }

  // Its exit status, within the bound.
  int end_of(running_observer &started) {
    base::result<int> status =
        started.process.wait_until(base::deadline::after(end_bound));
    EXPECT_TRUE(status) << "the observer did not end: "
                        << read_file(started.errors);
    if (!status || !WIFEXITED(*status)) {
      return -1;
    }
    return WEXITSTATUS(*status);
  }

  void expect_audit_as_before() {
    base::result<audit_state> after = read_state();
    ASSERT_TRUE(after) << after.failure().describe();
    EXPECT_EQ(*after, before)
        << "before: " << before.describe() << "\nafter:  " << after->describe();
  }

  std::string key() const {
    return std::string(audit_was_off ? audit::observer_key_audit_was_off
                                     : audit::observer_key);
  }
  // What the observer says on standard error as it starts and ends.
  std::string started_message() const {
    return "audit observer: execve and execveat of b64, b32 under key " +
           key() + (audit_was_off ? "; audit on until the end\n" : "\n");
  }
  std::string ended_message() const {
    return audit_was_off ? "audit observer: rules deleted, audit off again\n"
                         : "audit observer: rules deleted\n";
  }

  static constexpr const char *ready_line =
      "{\"event\":\"ready\",\"source\":\"tracepoint\"}\n";
  audit_state before;
  bool audit_was_off = false;
  std::string unavailable;
};

// An argument as audit writes it: in quotes, or in hexadecimal where it
// holds a quote, a blank, a control or a non-ASCII byte.
std::string audit_string(const std::string &text) {
  bool plain = true;
  for (const char character : text) {
    const auto byte = static_cast<unsigned char>(character);
    plain = plain && byte != '"' && byte > 0x20 && byte < 0x7f;
  }
  if (plain) {
    return "\"" + text + "\"";
  }
  std::string hex;
  for (const char character : text) {
    constexpr const char *digits = "0123456789ABCDEF";
    const auto byte = static_cast<unsigned char>(character);
    hex += digits[byte >> 4];
    hex += digits[byte & 15];
  }
  return hex;
}

// The observer's lines of the process `pid`, each checked whole: its head
// with {pid} and {ppid} for the numbers, its raw the records audit gave.
std::vector<std::string> lines_of(const std::string &output, pid_t pid,
                                  const std::string &key) {
  std::vector<std::string> heads;
  std::istringstream lines(output);
  std::string line;
  const std::string pid_text = std::to_string(pid);
  const std::string ppid_text = std::to_string(getpid());
  while (std::getline(lines, line)) {
    const nlohmann::json read = nlohmann::json::parse(line);
    if (!read.contains("pid") || read["pid"] != pid) {
      continue;
    }
    const std::size_t at = line.find(",\"raw\":");
    EXPECT_NE(at, std::string::npos) << line;
    std::string head = line.substr(0, at);
    for (const auto &[number, name] :
         {std::pair{"\"pid\":" + pid_text + ",", "\"pid\":{pid},"},
          std::pair{"\"ppid\":" + ppid_text + ",", "\"ppid\":{ppid},"},
          std::pair{",\"" + pid_text + "\"]", ",\"{pid}\"]"}}) {
      if (const std::size_t found = head.find(number);
          found != std::string::npos) {
        head.replace(found, number.size(), name);
      }
    }
    heads.push_back(head);
    // The SYSCALL record, then the EXECVE record of the same event.
    const std::string raw = read["raw"];
    const std::size_t stamp_end = raw.find("): ");
    const std::size_t second = raw.find('\n');
    EXPECT_EQ(raw.substr(0, 16), "type=1300 audit(") << raw;
    EXPECT_NE(raw.find(" syscall=59 success=yes exit=0 "), std::string::npos)
        << raw;
    EXPECT_NE(raw.find(" ppid=" + ppid_text + " pid=" + pid_text + " "),
              std::string::npos)
        << raw;
    if (second == std::string::npos) {
      ADD_FAILURE() << "no EXECVE record: " << raw;
      continue;
    }
    EXPECT_EQ(raw.substr(second - key.size() - 7, key.size() + 7),
              " key=\"" + key + "\"")
        << raw;
    std::string execve = "type=1309 " + raw.substr(10, stamp_end + 3 - 10) +
                         "argc=" + std::to_string(read["argv"].size());
    for (std::size_t index = 0; index < read["argv"].size(); ++index) {
      execve += " a" + std::to_string(index) + "=" +
                audit_string(read["argv"][index].get<std::string>());
    }
    EXPECT_EQ(raw.substr(second + 1), execve);
  }
  return heads;
}

// How many times `part` is in `text`.
std::size_t count_of(const std::string &text, const std::string &part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

std::vector<std::string> expected_heads() {
  const std::string program = exec_tid_check_test::static_build();
  return {R"({"event":"exec","pid":{pid},"ppid":{ppid},"argv":[")" + program +
              "\"]",
          R"({"event":"exec","pid":{pid},"ppid":{ppid},"argv":[")" + program +
              R"(","{pid}"])"};
}

struct stopping_signal {
  int number;
  const char *name;
};

void PrintTo(const stopping_signal &signal, std::ostream *out) {
  *out << "SIG" << signal.name;
}

class StoppedBySignal : public AuditObserver,
                        public testing::WithParamInterface<stopping_signal> {};

// One check of the static build: its start and its exec from the worker
// thread, both under the process's PID; stopped by the signal, status 0,
// audit as it was.
TEST_P(StoppedBySignal, ReportsOneCheckAndLeavesAuditAsItWas) {
  if (access(exec_tid_check_test::static_build().c_str(), X_OK) != 0) {
    GTEST_SKIP() << "no static build here";
  }
  running_observer started = start("observer");
  if (!ready_or_skipped(started)) {
    return;
  }
  const pid_t checked = check_once();
  // Audit's own thread sends the records, soon on a loaded machine too:
  // the signal waits, bounded, until both lines of the check are out.
  const std::string of_check = "\"pid\":" + std::to_string(checked) + ",";
  const base::deadline bound = base::deadline::after(end_bound);
  while (!bound.passed() && count_of(read_file(started.output), of_check) < 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(started.process.signal(GetParam().number));
  EXPECT_EQ(end_of(started), 0) << read_file(started.errors);
  const std::string output = read_file(started.output);
  EXPECT_EQ(lines_of(output, checked, key()), expected_heads()) << output;
  EXPECT_EQ(read_file(started.errors),
            started_message() + "audit observer: stopping on signal " +
                GetParam().name + "\n" + ended_message());
  expect_audit_as_before();
}

INSTANTIATE_TEST_SUITE_P(
    Audit, StoppedBySignal,
    testing::Values(stopping_signal{SIGINT, "INT"},
                    stopping_signal{SIGTERM, "TERM"},
                    stopping_signal{SIGHUP, "HUP"}),
    [](const testing::TestParamInfo<stopping_signal> &case_info) {
      return std::string("SIG") + case_info.param.name;
    });

// Its reader gone, the observer cannot write: it restores audit, then ends
// with status 1, saying why.
TEST_F(AuditObserver, ReaderGoneRestoresAuditAndFails) {
  if (access(exec_tid_check_test::static_build().c_str(), X_OK) != 0) {
    GTEST_SKIP() << "no static build here";
  }
  base::result<base::pipe_ends> pipe = base::make_pipe(O_CLOEXEC);
  ASSERT_TRUE(pipe);
  running_observer started = start("observer", pipe->write.get());
  pipe->write.reset();
  std::string out;
  const base::deadline bound = base::deadline::after(ready_bound);
  while (out.find('\n') == std::string::npos && !bound.passed()) {
    pollfd waiting{pipe->read.get(), POLLIN, 0};
    if (poll(&waiting, 1, base::poll_timeout(bound)) <= 0) {
      continue;
    }
    std::array<char, 4096> buffer{};
    const ssize_t got = read(pipe->read.get(), buffer.data(), buffer.size());
    if (got <= 0) {
      break;
    }
    out.append(buffer.data(), static_cast<std::size_t>(got));
  }
  if (out.empty() && started.process.try_wait()) {
    const std::optional<int> status = started.process.wait_status();
    if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 4) {
      GTEST_SKIP() << read_file(started.errors);
    }
  }
  ASSERT_EQ(out.substr(0, out.find('\n') + 1), ready_line)
      << read_file(started.errors);
  pipe->read.reset();
  // An exec for it to write of.
  check_once();
  EXPECT_EQ(end_of(started), 1);
  EXPECT_EQ(read_file(started.errors),
            started_message() +
                "audit observer: standard output: write: Broken pipe\n" +
                ended_message());
  expect_audit_as_before();
}

// SIGKILL leaves the observer's rules, and audit on where it turned it on;
// the next observer removes them first, learns from their key whether
// audit was off, and leaves audit as it was before the first.
TEST_F(AuditObserver, KilledObserversRulesAreRemovedByTheNext) {
  running_observer killed = start("killed");
  if (!ready_or_skipped(killed)) {
    return;
  }
  ASSERT_TRUE(killed.process.signal(SIGKILL));
  killed.process.kill_and_reap();
  base::result<audit_state> left = read_state();
  ASSERT_TRUE(left) << left.failure().describe();
  EXPECT_EQ(left->status.enabled, 1U);
  ASSERT_EQ(left->rules.size(), before.rules.size() + 2) << left->describe();
  for (std::size_t index = before.rules.size(); index < left->rules.size();
       ++index) {
    const std::optional<audit::listed_rule> rule =
        audit::read_rule(left->rules[index]);
    ASSERT_TRUE(rule);
    EXPECT_EQ(rule->key, key());
  }

  running_observer next = start("next");
  ASSERT_TRUE(wait_ready(next));
  ASSERT_TRUE(next.process.signal(SIGINT));
  EXPECT_EQ(end_of(next), 0);
  EXPECT_EQ(read_file(next.errors),
            "audit observer: removed 2 rule(s) of key exec-tid-check-observer "
            "that a killed observer left" +
                std::string(audit_was_off
                                ? "; audit was off before it, and is turned "
                                  "off again at the end"
                                : "") +
                "\n" + started_message() +
                "audit observer: stopping on signal INT\n" + ended_message());
  expect_audit_as_before();
}

// One observer at a time: a second one changes nothing and ends with
// status 4; the first goes on.
TEST_F(AuditObserver, SecondObserverRefusedWhileOneRuns) {
  running_observer first = start("first");
  if (!ready_or_skipped(first)) {
    return;
  }
  running_observer second = start("second");
  EXPECT_EQ(end_of(second), 4);
  EXPECT_EQ(read_file(second.errors),
            "audit observer: another audit observer runs on this machine "
            "(bind: Address already in use): one at a time\n");
  EXPECT_EQ(read_file(second.output), "");
  EXPECT_FALSE(first.process.try_wait());
  ASSERT_TRUE(first.process.signal(SIGINT));
  EXPECT_EQ(end_of(first), 0);
  expect_audit_as_before();
}

// It takes no arguments.
TEST(AuditObserverUsage, ArgumentsAreRefused) {
  const std::string path = observer();
  Invocation request;
  request.path = path;
  request.argv = std::vector<std::string>{path, "--help"};
  const Result refused = exec_tid_check_test::run(request);
  EXPECT_EQ(refused.exit_status, 2) << refused.describe();
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "usage: audit (no arguments): writes the observer's "
                         "lines of every exec until SIGINT\n");
}

} // namespace
