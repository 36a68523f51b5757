// The reports of the runner and of the kernel tool, read by the harnesses
// that test farms already have: prove (Perl's TAP::Harness), its parser
// TAP::Parser with its YAMLish reader, and a complete YAML parser (PyYAML).
// Each report is a real one: passing, failing in every class, with skips,
// with raw bytes in a run's outputs, interrupted, and passed on from a guest.
#include "case_name.h"
#include "kernel_tool_run.h"
#include "program.h"
#include "scratch_directory.h"
#include "stand_in_images.h"
#include "tool_paths.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

namespace exec_tid_check_test {
namespace {

// Both readers print the same text: the plan, the points that passed,
// failed and skipped, the bail-out and the parse errors, then every YAML
// block flattened as "POINT.KEY.KEY: VALUE", keys sorted, every character
// outside printable ASCII (and the backslash) as \xHH.
constexpr char perl_reader[] = R"perl(
use strict;
use warnings;
use TAP::Parser;
open(my $file, '<:raw', $ARGV[0]) or die "$ARGV[0]: $!";
my $tap = do { local $/; <$file> };
my $parser = TAP::Parser->new({ tap => $tap });
my ($number, $bail_out, @blocks) = (0, 'none');
sub escaped {
  my ($text) = @_;
  $text =~ s/([^\x20-\x5b\x5d-\x7e])/sprintf('\\x%02x', ord $1)/ge;
  return $text;
}
sub flatten {
  my ($path, $value) = @_;
  if (ref $value eq 'HASH') {
    flatten("$path.$_", $value->{$_}) for sort keys %$value;
  } elsif (ref $value eq 'ARRAY') {
    flatten("$path.$_", $value->[$_]) for 0 .. $#$value;
  } else {
    push @blocks, "$path: " . escaped($value // '~') . "\n";
  }
}
while (my $result = $parser->next) {
  $number = $result->number if $result->is_test;
  flatten($number, $result->data) if $result->is_yaml;
  $bail_out = escaped($result->explanation) if $result->is_bailout;
}
my @errors = $parser->parse_errors;
print "plan: ", $parser->plan, "\n";
print "passed: @{[$parser->passed]}\n";
print "failed: @{[$parser->failed]}\n";
print "skipped: @{[$parser->skipped]}\n";
print "bail out: $bail_out\n";
print "parse errors: ", (@errors ? join('; ', @errors) : 'none'), "\n";
print @blocks;
)perl";

// The points by plain matching; each YAML block whole through PyYAML.
constexpr char python_reader[] = R"python(
import re, sys, yaml
def escaped(text):
    return ''.join(c if ' ' <= c <= '~' and c != '\\' else '\\x%02x' % ord(c)
                   for c in str(text))
def flatten(path, value, lines):
    if isinstance(value, dict):
        for key in sorted(value):
            flatten(path + '.' + str(key), value[key], lines)
    elif isinstance(value, list):
        for index, item in enumerate(value):
            flatten(path + '.' + str(index), item, lines)
    else:
        lines.append(path + ': ' + escaped('~' if value is None else value))
with open(sys.argv[1], 'rb') as file:
    lines = file.read().decode('ascii').split('\n')
plan, passed, failed, skipped, bail_out, errors, blocks = '', [], [], [], 'none', [], []
number, block = 0, None
for line in lines:
    if block is not None:
        if line == '  ...':
            try:
                flatten(str(number), yaml.safe_load('\n'.join(block)), blocks)
            except yaml.YAMLError as error:
                errors.append(' '.join(str(error).split()))
            block = None
        else:
            block.append(line)
        continue
    point = re.match(r'(not )?ok (\d+)\b(.*)', line)
    if point:
        number = int(point.group(2))
        (failed if point.group(1) else passed).append(str(number))
        if re.search(r'#\s*skip', point.group(3), re.IGNORECASE):
            skipped.append(str(number))
    elif re.fullmatch(r'1\.\.\d+', line):
        plan = line
    elif line.startswith('Bail out!'):
        bail_out = escaped(line[len('Bail out!'):].strip())
    elif line == '  ---':
        block = []
print('plan: ' + plan)
print('passed: ' + ' '.join(passed))
print('failed: ' + ' '.join(failed))
print('skipped: ' + ' '.join(skipped))
print('bail out: ' + bail_out)
print('parse errors: ' + ('; '.join(errors) if errors else 'none'))
for line in blocks:
    print(line)
)python";

std::string runner() { return setting("EXEC_TID_CHECK_RUNNER"); }

std::string stand_in(const std::string &name) {
  return setting("EXEC_TID_CHECK_STAND_INS") + "/stand-in-" + name;
}

// prove's account up to its timing line, with the report's path as
// {report}, then its verdict line.
std::string prove_account(const std::string &output, const std::string &path) {
  // The timing line differs from run to run, so the account stops before it. If prove printed no
  // "Files=", find gives npos and substr keeps the whole output, which leaves prove's own error
  // text in the comparison.
  std::string account = output.substr(0, output.find("Files="));
  // The search resumes at the place just replaced, which ends because "{report}" does not contain
  // the path. The path must not be empty: an empty string matches at the same place again and the
  // loop would not end.
  for (size_t at = account.find(path); at != std::string::npos;
       at = account.find(path, at)) {
    account.replace(at, path.size(), "{report}");
  }
  // The last "Result: " is taken, and everything after it is kept. The caller appends prove's
  // stderr to its stdout, so messages on stderr, such as the closing "FAILED--Further testing
  // stopped" line, land behind the verdict and are compared too.
  const size_t verdict = output.rfind("Result: ");
  return account +
         (verdict == std::string::npos ? "no verdict" : output.substr(verdict));
}

// Both members are compared as whole strings, so the trailing spaces and empty lines in the
// expected texts count.
struct Reading {
  std::string readers; // what both readers print; {pid} varies
  std::string prove;   // prove's account and verdict
};

// The bytes of the raw-bytes stand-ins' outputs as both readers print them.
constexpr char raw_bytes_read[] =
    "say \"hi\" \\x5c back\\x5cslash\\x09tab\\x0d\\x01\\x1b[31m\\x7f\\xff"
    "\\xfe\\xc3(\\x0a---\\x0a  ...\\x0anot ok 9 # SKIP\\x0akey: value\\x0a";

// The fixture makes the programs and command lines, and passes a finished report through the two
// readers and prove. A test gets its report from run_command or run, checks the exit status
// itself, then hands the output to expect_read.
class HarnessReading : public ScratchDirectory {
protected:
  // A program file that the runner cannot start: "foreign" (another
  // architecture) or "no-interpreter" (a script whose interpreter is not
  // there), else a stand-in or "program", the real build.
  std::string program(const std::string &name) {
    // The file is executable, so starting it fails because of its contents and not for want of
    // permission.
    if (name == "foreign") {
      return write_file("foreign", foreign_elf_header(), 0755);
    }
    // The script itself exists; the kernel answers ENOENT because of the interpreter named on its
    // first line. That is why the expected block for this program says "No such file or
    // directory".
    if (name == "no-interpreter") {
      return write_file("no-interpreter", "#!/nonexistent/interpreter\n", 0755);
    }
    return name == "program" ? program_path() : stand_in(name);
  }

  std::vector<std::string> runner_command(const std::vector<std::string> &names,
                                          const std::string &runs) {
    std::vector<std::string> argv{runner(), "--runs",    runs, "--jobs",
                                  "4",      "--timeout", "1"};
    // Looking a name up can write a file into the scratch directory, so building the command
    // already prepares the programs it names.
    for (const std::string &name : names) {
      argv.push_back(program(name));
    }
    return argv;
  }

  // Reads the report with both readers and prove; each reader must print
  // what the other does.
  void expect_read(const std::string &report, const Reading &expected) {
    // The readers and prove get the report as a file, so the three of them read the same bytes.
    const std::string path = write_file("report.tap", report);
    // With -e and the text of the reader, the path becomes $ARGV[0]. The checks below are EXPECT
    // and not ASSERT, so one reader's failure does not hide what the other reader and prove make
    // of the same report.
    const Result perl = run_command({"perl", "-e", perl_reader, path});
    EXPECT_EQ(perl.exit_status, 0) << perl.describe();
    // PIDs change with each run, so they are made uniform in the output before comparing; the
    // expected text already holds {pid} in their place.
    EXPECT_EQ(without_varying_numbers(perl.out), expected.readers)
        << "TAP::Parser read\n"
        << report;
    const Result python = run_command({"python3", "-c", python_reader, path});
    // The Python reader decodes the file as strict ASCII. A raw byte that reached the report
    // unescaped would end it with an exception, and so with a non-zero status here.
    EXPECT_EQ(python.exit_status, 0) << python.describe();
    // Comparing with the same expected text as for Perl is what makes the two readers agree: a
    // difference between them fails at least one of the two checks.
    EXPECT_EQ(without_varying_numbers(python.out), expected.readers)
        << "PyYAML read\n"
        << report;
    // With --exec cat, prove runs "cat report.tap" and takes its output for that of a test. Since
    // cat itself succeeds, the expected summaries say "Wstat: 0" even for failing reports, and the
    // verdict rests on the report's contents alone.
    const Result prove = run_command({"prove", "--exec", "cat", path});
    EXPECT_EQ(prove_account(prove.out + prove.err, path), expected.prove)
        << prove.describe() << report;
  }

  void SetUp() override {
    // GoogleTest calls only the overriding SetUp, so the base class's part has to be called here,
    // before a test writes into the scratch directory.
    ScratchDirectory::SetUp();
    // The probes run before each test of the fixture. GTEST_SKIP returns from SetUp at the first
    // missing reader, and GoogleTest then leaves out the test body.
    for (const auto &[command, package] : readers) {
      try {
        const Result probe = run_command(command);
        // Here the command itself is there but fails, for example python3 without the yaml module.
        // A command that cannot be started at all arrives as the exception below.
        if (probe.exit_status != 0) {
          GTEST_SKIP() << package << " is missing: " << probe.err;
        }
      } catch (const StartFailure &failure) {
        GTEST_SKIP() << package << " is missing: " << failure.what();
      }
    }
  }

  // What each reader needs, and the Debian package that brings it.
  const std::vector<std::pair<std::vector<std::string>, std::string>> readers{
      {{"perl", "-MTAP::Parser", "-e", "1"}, "perl (TAP::Parser)"},
      {{"prove", "--version"}, "perl (prove)"},
      {{"python3", "-c", "import yaml"}, "python3-yaml"}};
};

// A skipped point is an "ok" line with a SKIP directive, so point 3 is listed as both passed and
// skipped, and neither the exit status nor prove's verdict suffers from it. No YAML lines are
// expected, as nothing failed.
TEST_F(HarnessReading, PassingReportWithASkip) {
  const Result result =
      run_command(runner_command({"program", "ok-own-pid", "foreign"}, "5"));
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  expect_read(result.out, {"plan: 1..3\n"
                           "passed: 1 2 3\n"
                           "failed: \n"
                           "skipped: 3\n"
                           "bail out: none\n"
                           "parse errors: none\n",
                           "{report} .. ok\n"
                           "All tests successful.\n"
                           "Result: PASS\n"});
}

// Every class of run, a program that cannot be started and one of another
// architecture, raw bytes on both outputs and an output cut where the
// runner stops keeping it.
TEST_F(HarnessReading, FailingReportOfEveryClass) {
  // The ten names become points 1 to 10 in this order. Points 2 to 9 fail, and the foreign program
  // at the end is skipped. Prove therefore counts 10 - 8 failed - 1 skipped = 1 okay. A name
  // inserted in the middle shifts the numbers of the blocks that follow.
  const Result result = run_command(
      runner_command({"ok-own-pid", "fail-line", "launcher-error", "crash",
                      "hang", "ok-other-pid", "raw-bytes-error",
                      "raw-bytes-unexpected", "no-interpreter", "foreign"},
                     "2"));
  EXPECT_EQ(result.exit_status, 1) << result.describe();
  // These bytes imitate the report's own syntax: a "---" line, an indented "..." and a "not ok 9 #
  // SKIP". Passed on unescaped, they could end the block early or add a point. As a std::string,
  // the text can be joined with + to the literals around it.
  const std::string raw = raw_bytes_read;
  // Keys come sorted from both readers, so the order in which the runner writes them does not
  // matter. An empty output prints as nothing after the colon, while a YAML null would print "~".
  // In block 8 the long stdout is split into 4096 dots, 1 left out and a tail of 4096, which makes
  // 8193 dots in all.
  expect_read(
      result.out,
      {"plan: 1..10\n"
       "passed: 1 10\n"
       "failed: 2 3 4 5 6 7 8 9\n"
       "skipped: 10\n"
       "bail out: none\n"
       "parse errors: none\n"
       "2.first_fail.ended: exit status 1\n"
       "2.first_fail.pid: {pid}\n"
       "2.first_fail.stderr: FAIL: Child Parent PID {pid} == Exec PID "
       "{pid}\\x0a\n"
       "2.first_fail.stdout: \n"
       "3.first_error.ended: exit status 1\n"
       "3.first_error.pid: {pid}\n"
       "3.first_error.stderr: execv\\x0a: No such file or directory\\x0a\n"
       "3.first_error.stdout: Creating thread 0\\x0a\n"
       "4.first_signal.ended: killed by signal " +
           std::to_string(SIGSEGV) +
           " (SIGSEGV)\n"
           "4.first_signal.pid: {pid}\n"
           "4.first_signal.stderr: \n"
           "4.first_signal.stdout: \n"
           "5.first_hung.ended: killed with SIGKILL after the timeout\n"
           "5.first_hung.pid: {pid}\n"
           "5.first_hung.state_at_timeout: S (sleeping)\n"
           "5.first_hung.stderr: \n"
           "5.first_hung.stdout: \n"
           "5.first_hung.threads_at_timeout: 1\n"
           "6.first_unexpected.ended: exit status 0\n"
           "6.first_unexpected.pid: {pid}\n"
           "6.first_unexpected.stderr: OK: Child Parent PID {pid} == Exec "
           "PID {pid}\\x0a\n"
           "6.first_unexpected.stdout: \n"
           "6.first_unexpected.why: the OK line is for another PID than the "
           "run's own\n"
           "7.first_error.ended: exit status 1\n"
           "7.first_error.pid: {pid}\n"
           "7.first_error.stderr: " +
           raw +
           "\n"
           "7.first_error.stdout: " +
           raw +
           "\n"
           "8.first_unexpected.ended: exit status 0\n"
           "8.first_unexpected.pid: {pid}\n"
           "8.first_unexpected.stderr: " +
           raw +
           "\n"
           "8.first_unexpected.stdout: " +
           std::string(4096, '.') +
           "\n"
           "8.first_unexpected.stdout_left_out: 1\n"
           "8.first_unexpected.stdout_tail: " +
           std::string(4096, '.') +
           "\n"
           "8.first_unexpected.why: exit status 0 without a verdict\n"
           "9.first_unexpected.ended: not started: No such file or "
           "directory\n"
           "9.first_unexpected.pid: {pid}\n"
           "9.first_unexpected.stderr: \n"
           "9.first_unexpected.stdout: \n"
           "9.first_unexpected.why: the runner could not start it\n",
       "{report} .. \n"
       "Failed 8/10 subtests \n"
       "\t(less 1 skipped subtest: 1 okay)\n"
       "\n"
       "Test Summary Report\n"
       "-------------------\n"
       "{report} (Wstat: 0 Tests: 10 Failed: 8)\n"
       "  Failed tests:  2-9\n"
       "Result: FAIL\n"});
}

// What the tracer and the seccomp supervisor saw of a run: lists of
// thread IDs, empty or not, which both readers take as sequences.
TEST_F(HarnessReading, ContextReportWithWhatTheContextsSaw) {
  // One program in three contexts gives three points, in the order of the context list: plain is
  // 1, ptrace 2 and seccomp-notify 3.
  std::vector<std::string> argv = runner_command({"main-thread-exec"}, "2");
  // Inserting before the last element puts the option in front of the program. This holds because
  // exactly one name was given; with more, it would land between two programs.
  argv.insert(argv.end() - 1, {"--context", "plain,ptrace,seccomp-notify"});
  const Result result = run_command(argv);
  // A skipped point means that a context was not tried here, so the expected blocks cannot be
  // there and the whole test is skipped instead of failing.
  if (result.out.find(" # SKIP ") != std::string::npos) {
    GTEST_SKIP() << result.out;
  }
  // The same program passes in the plain context, where its output and exit status are what count.
  // The other two see which thread made the exec, and that turns their points into failures.
  EXPECT_EQ(result.exit_status, 1) << result.describe();
  // The runs' PIDs, in the order of the blocks, where the readers print
  // them as list items.
  std::vector<std::string> pids;
  // The four spaces belong to the key: they keep "exec_event_pids:" from matching, whose "pid"
  // follows an underscore. The value runs from behind the key to the end of its line.
  const std::string key = "    pid: ";
  for (size_t at = result.out.find(key); at != std::string::npos;
       at = result.out.find(key, at + 1)) {
    const size_t start = at + key.size();
    pids.push_back(
        result.out.substr(start, result.out.find('\n', start) - start));
  }
  // This has to be an ASSERT, as the next lines index the list. Two PIDs are expected because the
  // passing plain point has no block.
  ASSERT_EQ(pids.size(), 2u) << result.out;
  const std::string traced = pids[0];
  const std::string supervised = pids[1];
  // The list items are compared with the real PIDs, so an ID from another process fails the test.
  // In block 3 the notified threads and their thread groups are the same number, as is the case
  // for a main thread: its thread ID is its process ID.
  expect_read(
      result.out,
      {"plan: 1..3\n"
       "passed: 1\n"
       "failed: 2 3\n"
       "skipped: \n"
       "bail out: none\n"
       "parse errors: none\n"
       "2.first_unexpected.ended: exit status 0\n"
       "2.first_unexpected.exec_event_messages.0: " +
           traced +
           "\n"
           "2.first_unexpected.exec_event_pids.0: " +
           traced +
           "\n"
           "2.first_unexpected.pid: {pid}\n"
           "2.first_unexpected.stderr: OK: Child Parent PID {pid} == Exec "
           "PID {pid}\\x0a\n"
           "2.first_unexpected.stdout: \n"
           "2.first_unexpected.why: the exec came from the main thread: "
           "its event message is the PID\n"
           "3.first_unexpected.ended: exit status 0\n"
           "3.first_unexpected.notified_threads.0: " +
           supervised +
           "\n"
           "3.first_unexpected.notified_threads.1: " +
           supervised +
           "\n"
           "3.first_unexpected.pid: {pid}\n"
           "3.first_unexpected.stderr: OK: Child Parent PID {pid} == Exec "
           "PID {pid}\\x0a\n"
           "3.first_unexpected.stdout: \n"
           "3.first_unexpected.thread_groups.0: " +
           supervised +
           "\n"
           "3.first_unexpected.thread_groups.1: " +
           supervised +
           "\n"
           "3.first_unexpected.why: the exec came from the main thread: "
           "its notification names the PID\n",
       "{report} .. \n"
       "Failed 2/3 subtests \n"
       "\n"
       "Test Summary Report\n"
       "-------------------\n"
       "{report} (Wstat: 0 Tests: 3 Failed: 2)\n"
       "  Failed tests:  2-3\n"
       "Result: FAIL\n"});
}

// SIGTERM while a program's runs hang: the report so far, then Bail out!
TEST_F(HarnessReading, InterruptedReportBailsOut) {
  const std::string hang = (scratch / "hang").string();
  std::filesystem::copy_file(stand_in("hang"), hang);
  Invocation request;
  request.path = runner();
  // The command is written out because runner_command fixes the timeout at 1. With 60, the hanging
  // program outlasts the wait below and is still running when the signal comes; otherwise the
  // timeout would end the point and the report would not be an interrupted one.
  request.argv = std::vector<std::string>{
      runner(), "--runs", "2", "--timeout", "60", program("ok-own-pid"), hang};
  // The pause gives the runs of the first program time to finish, so that point 1 is reported
  // before the signal. Without it, "passed: 1" would depend on chance.
  request.while_running = [](pid_t pid) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    kill(pid, SIGTERM);
  };
  const Result result = run(request);
  // The status follows the shell's convention for a death by signal: 128 + 15 = 143 for SIGTERM.
  EXPECT_EQ(result.exit_status, 128 + SIGTERM) << result.describe();
  // Point 2 is in the failed list of the Python reader, which counts only "not ok" lines. The
  // interrupted runner must thus still write a line for the unfinished point, which also keeps the
  // plan of 2 met and TAP::Parser free of parse errors.
  expect_read(result.out, {"plan: 1..2\n"
                           "passed: 1\n"
                           "failed: 2\n"
                           "skipped: \n"
                           "bail out: interrupted by SIGTERM\n"
                           "parse errors: none\n",
                           "Bailout called.  Further testing stopped:  "
                           "interrupted by SIGTERM\n"
                           "{report} .. \n"
                           "Failed 1/2 subtests \n"
                           "\n"
                           "Test Summary Report\n"
                           "-------------------\n"
                           "{report} (Wstat: 0 Tests: 2 Failed: 1)\n"
                           "  Failed test:  2\n"
                           "Result: FAIL\n"
                           "FAILED--Further testing stopped: interrupted by "
                           "SIGTERM\n"});
}

// The kernel tool passes on what its guest's runner reports: here a qemu
// of the test's own prints, on its console, the real runner's report.
TEST_F(HarnessReading, KernelToolReportOfAGuest) {
  const std::string kernel = write_file("bzImage", bzimage());
  std::string command;
  for (const std::string &word :
       runner_command({"ok-own-pid", "raw-bytes-error", "foreign"}, "2")) {
    // Single quotes keep a word whole for the shell that runs the script. They do so only as long
    // as no word contains a single quote itself.
    command += " '" + word + "'";
  }
  // The report goes through a file and not a pipe, as a pipeline would give the status of sed. The
  // status is saved before sed runs and overwrites $?. Sed then ends the lines with a carriage
  // return, as a serial console does, and the two marker lines frame the report.
  write_file(
      "qemu-system-x86_64",
      "#!/bin/sh\n"
      "printf 'SeaBIOS\\r\\nexec-tid-check-run: guest report begins\\r\\n'\n" +
          command + " >'" + (scratch / "guest.tap").string() +
          "'\nstatus=$?\n"
          "sed 's/$/\\r/' '" +
          (scratch / "guest.tap").string() +
          "'\n"
          "printf 'exec-tid-check-run: guest report ends, status "
          "%d\\r\\n' $status\n",
      0755);
  Invocation request;
  const std::string tool = setting("EXEC_TID_CHECK_KERNEL_TOOL");
  request.path = tool;
  request.argv = std::vector<std::string>{tool, "--runs", "2", kernel};
  // The scratch directory comes first in PATH, so the tool's qemu-system-x86_64 is the script
  // written above. The other two directories serve the commands that the script calls.
  request.env =
      environment_with({"PATH=" + scratch.string() + ":/usr/bin:/bin"});
  const Result result = run(request);
  // The failing raw-bytes program makes the guest's runner end with 1, and the tool is expected to
  // end with the same status.
  EXPECT_EQ(result.exit_status, 1) << result.describe();
  const std::string raw = raw_bytes_read;
  // The Python reader compares lines such as "  ..." exactly, so the carriage returns of the
  // console must be gone from the tool's report. The \x0d inside the raw bytes is escaped text and
  // has to survive.
  expect_read(result.out, {"plan: 1..3\n"
                           "passed: 1 3\n"
                           "failed: 2\n"
                           "skipped: 3\n"
                           "bail out: none\n"
                           "parse errors: none\n"
                           "2.first_error.ended: exit status 1\n"
                           "2.first_error.pid: {pid}\n"
                           "2.first_error.stderr: " +
                               raw +
                               "\n"
                               "2.first_error.stdout: " +
                               raw + "\n",
                           "{report} .. \n"
                           "Failed 1/3 subtests \n"
                           "\t(less 1 skipped subtest: 1 okay)\n"
                           "\n"
                           "Test Summary Report\n"
                           "-------------------\n"
                           "{report} (Wstat: 0 Tests: 3 Failed: 1)\n"
                           "  Failed test:  2\n"
                           "Result: FAIL\n"});
}

// The kernel tool interrupted: a guest's report cut in the middle, and
// several kernels, one of which had not ended. The stand-in qemu reads
// what each guest does from KERNEL.guest: "ended" reports whole and ends;
// "running" passes one point of three on, marks that it has, and runs on.
struct InterruptedKernels {
  std::string name;
  // One entry for each kernel, in command line order. The words must be exact: the script checks
  // for "ended" and takes anything else as running, while the test waits only for guests marked
  // "running".
  std::vector<std::string> guests;
  Reading expected;
};

// GoogleTest uses this to print the parameter of a case; without it, the struct would appear as a
// dump of its bytes.
std::ostream &operator<<(std::ostream &stream, const InterruptedKernels &row) {
  return stream << row.name;
}

// HarnessReading already brings in testing::Test, so only the parameter interface is added.
// TestWithParam would bring a second Test base.
class KernelToolInterrupted
    : public HarnessReading,
      public testing::WithParamInterface<InterruptedKernels> {};

// The marker file is touched after the printf, so its presence means that the lines have been
// written. The exec replaces the shell by sleep under the same PID, so a signal to the process
// that the tool started ends the sleep too and leaves no child behind. The kernel's path is
// resolved because the .guest and .printed files lie beside the image.
constexpr char guests_qemu[] = R"sh(#!/bin/sh
while [ $# -gt 0 ]; do
  # The tool names the image by its own descriptor: the path behind it.
  [ "$1" = -kernel ] && kernel=$(readlink -f "$2")
  shift
done
printf 'exec-tid-check-run: guest report begins\r\n'
printf 'TAP version 13\r\n# kernel %s #1 SMP\r\n' "${kernel##*/}"
if [ "$(cat "$kernel.guest")" = ended ]; then
  printf '1..1\r\nok 1 /bin/exec-tid-check 2 runs: 2 ok\r\n'
  printf 'exec-tid-check-run: guest report ends, status 0\r\n'
  exit 0
fi
printf '1..3\r\nok 1 /bin/exec-tid-check 2 runs: 2 ok\r\n'
touch "$kernel.printed"
exec sleep 600
)sh";

TEST_P(KernelToolInterrupted, ReportIsReadWholeUpToItsBailOut) {
  const InterruptedKernels &row = GetParam();
  write_file("qemu-system-x86_64", guests_qemu, 0755);
  std::vector<std::string> argv{setting("EXEC_TID_CHECK_KERNEL_TOOL"), "--runs",
                                "2"};
  // Only running guests leave a marker, so only theirs are collected; waiting for one from an
  // ended guest would use up the full time.
  std::vector<std::string> printed;
  for (size_t index = 0; index < row.guests.size(); ++index) {
    const std::string name = "kernel" + std::to_string(index + 1);
    const std::string kernel = write_file(name, bzimage());
    write_file(name + ".guest", row.guests[index]);
    if (row.guests[index] == "running") {
      printed.push_back(kernel + ".printed");
    }
    argv.push_back(kernel);
  }
  Invocation request;
  request.path = argv.front();
  request.argv = argv;
  request.env =
      environment_with({"PATH=" + scratch.string() + ":/usr/bin:/bin"});
  // The list is captured by reference, which is sound because it outlives the call to run below.
  request.while_running = [&printed](pid_t pid) {
    // The wait is bounded by 200 steps of 50 ms, about 10 seconds. If a marker does not appear,
    // the signal is sent anyway, so the test goes on to its comparison instead of waiting for
    // good.
    for (int wait = 0; wait < 200; ++wait) {
      if (std::all_of(printed.begin(), printed.end(),
                      [](const std::string &file) {
                        return access(file.c_str(), F_OK) == 0;
                      })) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Time for the tool to pass the lines on, with a wide margin.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // At most about 12 seconds have gone by, far less than the guest's sleep of 600, so a running
    // guest is still there when the tool gets the signal.
    kill(pid, SIGTERM);
  };
  const Result result = run(request);
  EXPECT_EQ(result.exit_status, 128 + SIGTERM) << result.describe();
  expect_read(result.out, row.expected);
}

// prove's account of a report that bailed out after FAILED of TOTAL.
std::string bailed_out(const std::string &failed, const std::string &total,
                       const std::string &failed_list) {
  // The caller passes the list line whole, with its newline, because prove writes "Failed test:"
  // for one number and "Failed tests:" for a range. The bail-out text appears twice: before the
  // report's own line and again behind the verdict.
  return "Bailout called.  Further testing stopped:  interrupted by SIGTERM\n"
         "{report} .. \n"
         "Failed " +
         failed + "/" + total +
         " subtests \n"
         "\n"
         "Test Summary Report\n"
         "-------------------\n"
         "{report} (Wstat: 0 Tests: " +
         total + " Failed: " + failed + ")\n" + failed_list +
         "Result: FAIL\n"
         "FAILED--Further testing stopped: interrupted by SIGTERM\n";
}

// A single kernel's report keeps the guest's own plan: of 1..3, point 1 had arrived, and 2 and 3
// are expected as failed. With two kernels the plan counts kernels: 1..2, where the ended one
// passes and the running one fails, although its guest had already passed a point.
INSTANTIATE_TEST_SUITE_P(
    HarnessReading, KernelToolInterrupted,
    testing::Values(
        InterruptedKernels{"OneGuestInTheMiddleOfItsReport",
                           {"running"},
                           {"plan: 1..3\n"
                            "passed: 1\n"
                            "failed: 2 3\n"
                            "skipped: \n"
                            "bail out: interrupted by SIGTERM\n"
                            "parse errors: none\n",
                            bailed_out("2", "3", "  Failed tests:  2-3\n")}},
        InterruptedKernels{"SeveralKernelsOneNotEnded",
                           {"ended", "running"},
                           {"plan: 1..2\n"
                            "passed: 1\n"
                            "failed: 2\n"
                            "skipped: \n"
                            "bail out: interrupted by SIGTERM\n"
                            "parse errors: none\n",
                            bailed_out("1", "2", "  Failed test:  2\n")}}),
    CaseName());

} // namespace
} // namespace exec_tid_check_test
