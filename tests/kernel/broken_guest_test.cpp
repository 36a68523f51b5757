// exec-tid-check-kernel and a guest whose report has begun and that then
// dies, wedges or breaks its report: its kernel is not ok, also for git
// bisect run, while a guest that never began its report has no verdict.
// The guests are stand-ins for qemu that print what such a kernel prints;
// a real kernel that panics is in real_kernel_test.cpp.
#include "case_name.h"
#include "kernel_tool_fixtures.h"
#include "kernel_tool_run.h"
#include "program.h"
#include "stand_in_images.h"
#include "tool_paths.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace exec_tid_check_test {
namespace {

// Signal 0 is sent to nobody: kill then only checks that the process exists and may be signalled.
// The test for pid > 0 has to come first, because kill takes 0 and negative numbers as process
// groups, and kill(0, 0) would ask about the test's own group and succeed. A process that has
// ended but has not been waited for still counts as running.
bool is_running(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

// The line that parts boot output from a report: a panic printed without it before leaves no
// verdict, and a second one makes the report malformed. These strings are initialized from top to
// bottom, so one that others are built from, as three_begun is from this, must stay above them.
const std::string begins = "exec-tid-check-run: guest report begins";
// Expected neither in the report passed on, nor in a console block, nor among the last console
// lines: a guest that repeats it until its timeout still has just three lines listed. It only
// resets the wait for a silent guest.
const std::string heartbeat = "exec-tid-check-run: alive";
// Without its number and verdict changed, this line is expected back as the guest printed it.
// Where the kernel oopsed before it, the expected line is this one with "not " put in front and
// the reason added after it.
const std::string point_1 = "ok 1 /bin/exec-tid-check 2 runs: 2 ok";
const std::string point_2 = "ok 2 /bin/exec-tid-check-static 2 runs: 2 ok";
// Point 1 has already failed here, so a timeout that follows gives status 1. The same timeout with
// no point printed before it gives 3, or 125 with --bisect.
const std::string hung_point = "not ok 1 /bin/exec-tid-check 1 runs: 1 hung";
// The guest's own status is not the last word: with an oops during or after its points, a report
// that ends with this line still gives status 1. A report line after it makes the report
// malformed.
const std::string ends_ok = "exec-tid-check-run: guest report ends, status 0";
// A report of three points whose first has passed on.
const std::string three_begun =
    console({begins, "TAP version 13", "1..3", point_1});
// What the tool has passed on of three_begun: all but the begin marker. The plan promised three
// points, so a guest that breaks here leaves two to be accounted for: point 2, which was running,
// and point 3, which was not reached.
const std::string three_so_far = "TAP version 13\n1..3\n" + point_1 + "\n";
// The same lines as the console block under a failed point repeats them. The block starts after
// the begin marker, and lines the kernel prints later are appended to it, so the cases add them
// after this text.
const std::string three_console = "  console:\n"
                                  "    - \"TAP version 13\"\n"
                                  "    - \"1..3\"\n"
                                  "    - \"" +
                                  point_1 + "\"\n";

// Within a report this line alone ends the wait: the guests that print it go on to sleep for 600
// s, and the tool must not sit that out. It is expected in the kernel's block and again in the
// console block.
const std::string panic_line =
    "[    5.100000] Kernel panic - not syncing: Attempted to kill init! "
    "exitcode=0x0000000b";
const std::string panic_cpu =
    "[    5.100100] CPU: 0 Comm: init Not tainted 6.1.0 #1";
// It holds the words of the panic's first line once more. The expected kernel block has a single
// entry for the panic, so this line must not be taken for a second one.
const std::string panic_end =
    "[    5.100200] ---[ end Kernel panic - not syncing: Attempted to kill "
    "init! exitcode=0x0000000b ]---";
// In the cases it comes before oops_line, and the two stay separate entries in the kernel's block,
// in the order printed.
const std::string bug_line = "[    3.000000] BUG: kernel NULL pointer "
                             "dereference, address: 0000000000000008";
// Two cases print this line without bug_line before it, so it must be enough by itself for an
// oops: once it joins the block of a failed point, and once it becomes a comment after the last
// point.
const std::string oops_line =
    "[    3.000100] Oops: 0000 [#1] PREEMPT SMP NOPTI";
// The comment written for it leaves out the time in brackets, while the entry in the kernel's
// block keeps it. The point stays ok and the status 0, unlike after an oops.
const std::string warning_line =
    "[    3.000000] WARNING: CPU: 1 at fs/exec.c:1046 de_thread+0x1f/0x2a0";

// An x86 oops in the exec, as the kernel prints it: fault lines, where it
// stopped, a call trace of helpers, guesses ("?"), a module's frame and the
// exec's own path, then the panic.
const std::vector<std::string> oops_trace{
    bug_line,
    oops_line,
    "[    3.000200] CPU: 0 PID: 42 Comm: exec-tid-check Not tainted 6.1.0 #1",
    "[    3.000300] RIP: 0010:de_thread+0x1f/0x2a0",
    "[    3.000400] Call Trace:",
    "[    3.000500]  <TASK>",
    "[    3.000600]  dump_stack_lvl+0x44/0x5c",
    "[    3.000700]  begin_new_exec+0x2b1/0xa50",
    "[    3.000800]  ? load_elf_phdrs+0x6c/0xb0",
    "[    3.000900]  load_elf_binary+0x2dc/0xcf9",
    "[    3.001000]  helper_of_a_module+0x10/0x20 [ext4]",
    "[    3.001100]  exec_binprm+0xe3/0x2dd",
    "[    3.001200]  </TASK>",
    panic_line};

// "    - LINE" quoted, one a line.
std::string quoted_items(const std::vector<std::string> &lines) {
  // No lines give an empty text, without a heading. Nothing is escaped, so a line with a double
  // quote or a backslash would not match what a YAML string needs; the lines used here have
  // neither.
  std::string text;
  for (const std::string &line : lines) {
    text += "    - \"" + line + "\"\n";
  }
  return text;
}

// Expected only where the guest's report came whole, from begin marker to end marker. A guest that
// panicked, fell silent, ended early or broke its report gets no such line. The {seconds} are
// matched after without_varying_numbers has masked the measured ones.
const std::string timing =
    "# qemu-system-x86_64 (tcg): the guest's runner started {seconds} s after "
    "qemu, whose guest ended at {seconds} s\n";

std::string messages(const std::vector<std::string> &lines) {
  // These go to standard error, apart from the report, so a kernel line in a report is expected in
  // both outputs. With several kernels the prefix also carries the image's number, as in "console
  // 2: ", and this helper does not fit.
  std::string text;
  for (const std::string &line : lines) {
    text += "console: " + line + "\n";
  }
  return text;
}

// A stand-in guest: what its qemu prints and does; what the tool says
// (numbers that vary as {seconds}, the image's path as {image}); its
// status without and with --bisect.
struct BrokenCase {
  const char *name;
  // The image's path is added after these, so an empty list means a call with the image alone. The
  // silence that counts as a wedge depends on them: 4 s with short_runs, 120 s without it, as the
  // slow guest's message says.
  std::vector<std::string> arguments;
  // Shell text: console() gives the commands that print lines, and plain commands follow. "exec
  // sleep 600" leaves a guest that is alive but silent, in the same process as the shell, since
  // exec keeps the PID. Text that simply runs out is a guest that ended.
  std::string guest;
  // How a broken report is closed depends on its plan. With 1..3 and one point passed, points 2
  // and 3 become not ok. With 1..1 and its point passed none is left to fail, so "Bail out!" says
  // it. With no plan yet, point 1 fails and 1..1 is written last.
  std::string out;
  std::string err;
  // 0 is an ok kernel, 1 a kernel that is not ok, and 3 a guest that gave no verdict, because its
  // report never began or was merely slow at the timeout.
  int status;
  // The same as status but for 3, which becomes 125. git bisect run skips a commit on 125 and
  // marks it bad on any other status from 1 to 127, so a plain 3 would blame a commit that was
  // never judged.
  int bisect_status;
};

// GoogleTest prints a parameter with this operator when a case fails; without it the message would
// show the struct's raw bytes.
std::ostream &operator<<(std::ostream &stream, const BrokenCase &item) {
  return stream << item.name;
}

class BrokenGuest : public KernelTool,
                    public testing::WithParamInterface<BrokenCase> {};

// The same report and messages with and without --bisect; only the
// status differs, where there is no verdict. No qemu is left.
TEST_P(BrokenGuest, IsJudgedByWhatItPrintedAfterItsReportBegan) {
  const BrokenCase &item = GetParam();
  const std::string image = write_file("bzImage", bzimage());
  const auto settings = fake_qemu(item.guest);
  std::vector<std::string> arguments = item.arguments;
  // The path goes in before the loop, so both passes name the same file, and --bisect comes after
  // it on the command line.
  arguments.push_back(image);
  // The pass without --bisect must come first: the second adds the option to the same vector, and
  // nothing takes it out again.
  for (const bool bisect : {false, true}) {
    if (bisect) {
      arguments.emplace_back("--bisect");
    }
    const Result result = run_kernel_tool(arguments, settings);
    EXPECT_EQ(result.exit_status, bisect ? item.bisect_status : item.status)
        << result.describe();
    // Both sides are brought to one form: measured times in the output become {seconds}, and
    // {image} in the expected text becomes the real path. Numbers the case fixes, such as the 2 s
    // of --timeout, stand in the expected text as they are.
    EXPECT_EQ(without_varying_numbers(result.out),
              with_marker(item.out, "{image}", image))
        << (bisect ? "with --bisect" : "without --bisect");
    EXPECT_EQ(without_varying_numbers(result.err),
              with_marker(item.err, "{image}", image))
        << (bisect ? "with --bisect" : "without --bisect");
    // Checked in each pass, right after the tool returned. Many guests would sleep or loop on for
    // long, so this shows that the tool ended them and did not just stop reading.
    EXPECT_FALSE(is_running(fake_qemu_pid())) << "qemu " << fake_qemu_pid();
  }
}

// The guest's run timeout of 1 s makes a silence of 4 s a wedge.
const std::vector<std::string> short_runs{"--append",
                                          "exec_tid_check.timeout=1"};

// The indexes into oops_trace count from 0: of its 14 lines the kernel's block keeps 0 and 1 (the
// fault), 3 (RIP), 7, 9 and 11 (sure frames) and 13 (the panic). It drops 2, 4, 5 and 12, which
// are header or frame marks, 6 (a printing helper), 8 (a guess) and 10 (a module's frame). A line
// put into oops_trace shifts them, so the two must change together.
INSTANTIATE_TEST_SUITE_P(
    KernelTool, BrokenGuest,
    testing::Values(
        BrokenCase{"SilentAfterItsHeartbeatIsWedged", short_runs,
                   three_begun + console({heartbeat}) + "exec sleep 600\n",
                   three_so_far +
                       "not ok 2 {image}: the guest stopped answering 0 s into "
                       "this point\n  ---\n" +
                       three_console +
                       "  ...\n"
                       "not ok 3 {image}: not reached, the guest stopped "
                       "answering 0 s into point 2\n",
                   "exec-tid-check-kernel: the guest stopped answering 0 s "
                   "into point 2\n",
                   1, 1},
        // The kernel's block keeps the panic's line, not the lines that
        // say nothing of what broke; the console keeps them all.
        BrokenCase{"PanicEndsTheWaitAtOnce",
                   {},
                   three_begun + console({panic_line, panic_cpu, panic_end}) +
                       "exec sleep 600\n",
                   three_so_far +
                       "not ok 2 {image}: the kernel panicked while this point "
                       "ran\n"
                       "  ---\n  kernel:\n    - \"" +
                       panic_line + "\"\n" + three_console + "    - \"" +
                       panic_line + "\"\n    - \"" + panic_cpu +
                       "\"\n    - \"" + panic_end +
                       "\"\n  ...\n"
                       "not ok 3 {image}: not reached, the kernel panicked "
                       "while point 2 ran\n",
                   messages({panic_line, panic_cpu, panic_end}) +
                       "exec-tid-check-kernel: the kernel panicked while point "
                       "2 ran\n",
                   1,
                   1},
        // The panic that an oops in PID 1 brings: the oops first, and no
        // end line, as with panic=-1.
        BrokenCase{"OopsThatKillsTheRunnerAndPanics",
                   {},
                   three_begun + console({bug_line, oops_line, panic_line}) +
                       "exec sleep 600\n",
                   three_so_far +
                       "not ok 2 {image}: the kernel panicked while this point "
                       "ran\n"
                       "  ---\n  kernel:\n    - \"" +
                       bug_line + "\"\n    - \"" + oops_line + "\"\n    - \"" +
                       panic_line + "\"\n" + three_console + "    - \"" +
                       bug_line + "\"\n    - \"" + oops_line + "\"\n    - \"" +
                       panic_line +
                       "\"\n  ...\n"
                       "not ok 3 {image}: not reached, the kernel panicked "
                       "while point 2 ran\n",
                   messages({bug_line, oops_line, panic_line}) +
                       "exec-tid-check-kernel: the kernel panicked while point "
                       "2 ran\n",
                   1,
                   1},
        // Of an oops with its call trace, the kernel's block keeps the
        // lines that say what broke: the fault lines, where it stopped, and
        // the frames of the kernel's own code that the unwinder is sure
        // of, but the helpers that printed the report.
        BrokenCase{
            "OopsBlockKeepsWhatBrokeAndTheExecPath",
            {},
            three_begun + console(oops_trace) + "exec sleep 600\n",
            three_so_far +
                "not ok 2 {image}: the kernel panicked while this point "
                "ran\n"
                "  ---\n  kernel:\n" +
                quoted_items({bug_line, oops_line, oops_trace[3], oops_trace[7],
                              oops_trace[9], oops_trace[11], panic_line}) +
                three_console + quoted_items(oops_trace) +
                "  ...\n"
                "not ok 3 {image}: not reached, the kernel panicked "
                "while point 2 ran\n",
            messages(oops_trace) +
                "exec-tid-check-kernel: the kernel panicked while point "
                "2 ran\n",
            1,
            1},
        BrokenCase{"OopsBeforeAnOkReportMakesItsPointNotOk",
                   {},
                   console({begins, "TAP version 13", "1..2", bug_line,
                            oops_line, point_1, point_2, ends_ok}),
                   "TAP version 13\n1..2\nnot " + point_1 +
                       "; the kernel oopsed while this point ran\n"
                       "  ---\n  kernel:\n    - \"" +
                       bug_line + "\"\n    - \"" + oops_line + "\"\n  ...\n" +
                       point_2 + "\n" + timing,
                   messages({bug_line, oops_line}),
                   1,
                   1},
        // The runner's own block takes the kernel's lines.
        BrokenCase{
            "OopsDuringAFailedPointJoinsItsYaml",
            {},
            console({begins, "TAP version 13", "1..1", oops_line,
                     "not ok 1 /bin/exec-tid-check 2 runs: 1 ok, 1 fail",
                     "  ---", "  first_fail:", "    ended: \"exit 1\"", "  ...",
                     "exec-tid-check-run: guest report ends, status "
                     "1"}),
            "TAP version 13\n1..1\n"
            "not ok 1 /bin/exec-tid-check 2 runs: 1 ok, 1 fail\n"
            "  ---\n  kernel:\n    - \"" +
                oops_line +
                "\"\n  first_fail:\n    ended: \"exit 1\"\n  ...\n" + timing,
            messages({oops_line}),
            1,
            1},
        BrokenCase{"OopsAfterTheLastPointIsAComment",
                   {},
                   console({begins, "TAP version 13", "1..1", point_1,
                            oops_line, ends_ok}),
                   "TAP version 13\n1..1\n" + point_1 +
                       "\n# the kernel oopsed after the last point:\n#   " +
                       oops_line + "\n" + timing,
                   messages({oops_line}),
                   1,
                   1},
        BrokenCase{"WarningIsACommentNotAFailure",
                   {},
                   console({begins, "TAP version 13", "1..1", warning_line,
                            point_1, ends_ok}),
                   "TAP version 13\n1..1\n"
                   "# the kernel warned while this point ran: WARNING: CPU: 1 "
                   "at fs/exec.c:1046 de_thread+0x1f/0x2a0\n" +
                       point_1 + "\n  ---\n  kernel:\n    - \"" + warning_line +
                       "\"\n  ...\n" + timing,
                   messages({warning_line}),
                   0,
                   0},
        BrokenCase{"GuestThatEndsInAPointIsNotOk",
                   {},
                   three_begun + "exit 0\n",
                   three_so_far +
                       "not ok 2 {image}: the guest ended while this point "
                       "ran\n  ---\n" +
                       three_console +
                       "  ...\n"
                       "not ok 3 {image}: not reached, the guest ended while "
                       "point 2 ran\n",
                   "exec-tid-check-kernel: the guest ended while point 2 ran\n",
                   1,
                   1},
        BrokenCase{"GuestThatEndsBeforeTheSummaryBailsOut",
                   {},
                   console({begins, "TAP version 13", "1..1", point_1}),
                   "TAP version 13\n1..1\n" + point_1 +
                       "\nBail out! the guest ended after the last point\n",
                   "exec-tid-check-kernel: the guest ended after the last "
                   "point\n",
                   1,
                   1},
        BrokenCase{"GuestThatEndsBeforeItsFirstTapLine",
                   {},
                   console({begins}),
                   "TAP version 13\n"
                   "not ok 1 {image}: the guest ended while this point ran\n"
                   "  ---\n  console: []\n  ...\n1..1\n",
                   "exec-tid-check-kernel: the guest ended while point 1 ran\n",
                   1,
                   1},
        BrokenCase{"GuestThatNeverBeginsHasNoVerdict",
                   {},
                   console({"SeaBIOS", panic_line}),
                   "",
                   "exec-tid-check-kernel: the guest stopped without a report "
                   "(a panic, a wrong image, or qemu refused it)\n"
                   "exec-tid-check-kernel: the last 2 console lines:\n  "
                   "SeaBIOS\n  " +
                       panic_line + "\n",
                   3,
                   125},
        BrokenCase{"BeginMarkerTwiceIsMalformed",
                   {},
                   console({begins, "TAP version 13", "1..2", point_1, begins,
                            "TAP version 13"}) +
                       "exec sleep 600\n",
                   "TAP version 13\n1..2\n" + point_1 +
                       "\nnot ok 2 {image}: the guest's report is malformed: "
                       "its begin marker came twice\n"
                       "  ---\n  console:\n    - \"TAP version 13\"\n    - "
                       "\"1..2\"\n    - \"" +
                       point_1 + "\"\n    - \"" + begins + "\"\n  ...\n",
                   "exec-tid-check-kernel: the guest's report is malformed: "
                   "its begin marker came twice\n",
                   1,
                   1},
        BrokenCase{"ReportAfterTheEndMarkerIsMalformed",
                   {},
                   console({begins, "TAP version 13", "1..1", point_1, ends_ok,
                            point_2}) +
                       "exec sleep 600\n",
                   "TAP version 13\n1..1\n" + point_1 +
                       "\nBail out! the guest's report is malformed: a report "
                       "line came after its end marker\n",
                   "exec-tid-check-kernel: the guest's report is malformed: a "
                   "report line came after its end marker\n",
                   1,
                   1},
        // Silent for 6 s in all, but never for 4 s: slow, not wedged. The
        // heartbeats stay out of the report.
        BrokenCase{
            "HeartbeatKeepsASlowGuestAlive", short_runs,
            console({begins, "TAP version 13", "1..1"}) +
                "for second in 1 2 3 4 5 6; do\n  sleep 1\n" +
                console({heartbeat}) + "done\n" + console({point_1, ends_ok}),
            "TAP version 13\n1..1\n" + point_1 + "\n" + timing, "", 0, 0},
        // A not ok point came before the user's --timeout ended the guest:
        // the kernel is bad, good or not the points that never came.
        BrokenCase{"TimeoutAfterANotOkPointIsNotOk",
                   {"--timeout", "2"},
                   console({begins, "TAP version 13", "1..3", hung_point}) +
                       "while :; do\n" + console({heartbeat}) +
                       "  sleep 0.2\ndone\n",
                   "TAP version 13\n1..3\n" + hung_point +
                       "\nnot ok 2 {image}: the tool's --timeout of 2 s ended "
                       "the guest while this point ran\n  ---\n  console:\n"
                       "    - \"TAP version 13\"\n    - \"1..3\"\n    - \"" +
                       hung_point +
                       "\"\n  ...\nnot ok 3 {image}: not reached: the tool's "
                       "--timeout of 2 s ended the guest\n",
                   "exec-tid-check-kernel: the tool's --timeout of 2 s ended "
                   "the guest while point 2 ran\n",
                   1,
                   1},
        BrokenCase{"SlowGuestPastTheTimeoutHasNoVerdict",
                   {"--timeout", "2"},
                   console({begins, "TAP version 13", "1..1"}) +
                       "while :; do\n" + console({heartbeat}) +
                       "  sleep 0.2\ndone\n",
                   "TAP version 13\n1..1\n",
                   "exec-tid-check-kernel: the guest's report had not ended "
                   "when the tool's --timeout of 2 s ended it, and its runner "
                   "had answered {seconds} s before: slow, not wedged (a "
                   "guest silent for 120 s is)\n"
                   "exec-tid-check-kernel: the last 3 console lines:\n"
                   "  " +
                       begins + "\n  TAP version 13\n  1..1\n",
                   3,
                   125}),
    CaseName());

// Each kernel is judged so: a panic in one's report is its not ok point,
// beside another's ok report, and the call is bad for git bisect run.
TEST_F(SeveralKernels, PanicInOneReportIsThatKernelsNotOk) {
  const auto settings = fake_qemus();
  const std::string first =
      kernel("first", bzimage(),
             reporting("ok 1 /bin/exec-tid-check 2 runs: 2 ok\\r\\n", 0));
  // The "# kernel" line gives the release that names this kernel's points, here 6.1.0-bad. The
  // panic comes before its only planned point, so that point is the one that fails.
  const std::string second =
      kernel("second", bzimage(),
             console({begins, "TAP version 13", "# kernel 6.1.0-bad #1 SMP",
                      "1..1", panic_line}) +
                 "exec sleep 600\n");
  for (const bool bisect : {false, true}) {
    // Built anew in each pass, so --bisect is never left over from an earlier one.
    std::vector<std::string> arguments{"--runs", "2", first, second};
    if (bisect) {
      arguments.emplace_back("--bisect");
    }
    const Result result = run_kernel_tool(arguments, settings);
    // 1 in both passes: one bad kernel decides for the whole call, whatever the other's verdict.
    EXPECT_EQ(result.exit_status, 1) << result.describe();
    // Points are numbered on across the kernels: the second's own point 1 of 1 becomes point 2,
    // and the guests' plans give way to one closing 1..2. The timing line stands only after the
    // first kernel, whose report ended.
    EXPECT_EQ(without_varying_numbers(result.out),
              "TAP version 13\n"
              "# image 1 of 2: " +
                  first +
                  " (x86_64)\n"
                  "# kernel first #1 SMP\n"
                  "ok 1 first /bin/exec-tid-check 2 runs: 2 ok\n" +
                  timing + "# image 2 of 2: " + second +
                  " (x86_64)\n"
                  "# kernel 6.1.0-bad #1 SMP\n"
                  "not ok 2 6.1.0-bad: the kernel panicked while this point "
                  "ran\n"
                  "  ---\n  kernel:\n    - \"" +
                  panic_line +
                  "\"\n  console:\n    - \"TAP version 13\"\n"
                  "    - \"# kernel 6.1.0-bad #1 SMP\"\n    - \"1..1\"\n"
                  "    - \"" +
                  panic_line +
                  "\"\n  ...\n"
                  "1..2\n"
                  "# 2 kernels: 1 ok, 1 not ok, 0 without a verdict; {seconds} "
                  "s\n");
    // Compared as it is, since nothing in it varies. Unlike a call with one kernel, no closing
    // message about the panic is expected here; the report's point already tells it.
    EXPECT_EQ(result.err, "console 2: " + panic_line + "\n");
    // Only the second guest sleeps on after its output, so it is the one that could be left
    // behind.
    EXPECT_FALSE(is_running(guest_pid("second"))) << guest_pid("second");
  }
}

} // namespace
} // namespace exec_tid_check_test
