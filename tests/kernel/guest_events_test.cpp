// exec-tid-check-kernel --events FILE with stand-in guests: what a guest's
// console carries of its runner's event log (each line framed with its
// number and byte count, then the log's end) becomes FILE's lines, whole
// and as the runner wrote them, and never a line of the report; a line
// that came cut, garbled or too long, one that never came, and a guest that
// ended before its log did are counted and said, and leave an ok kernel
// without a verdict. A real guest's log is in real_kernel_test.cpp.
#include "kernel_tool_fixtures.h"
#include "kernel_tool_run.h"
#include "program.h"
#include "stand_in_images.h"
#include "tool_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace exec_tid_check_test {
namespace {

using namespace std::string_literals;

// A line of the event log as the runner writes it.
std::string event(int run, const std::string &event_name,
                  const std::string &more = "") {
  return R"({"build":"/bin/exec-tid-check","context":"events","cpu":0,"event":")" +
         event_name + "\"" + more + R"(,"run":)" + std::to_string(run) +
         R"(,"run_pid":)" + std::to_string(86 + run) +
         R"(,"scenario":"main-waits","source":"tracepoint","time_ns":1000})";
}
const std::string exec_1 = event(1, "sched_process_exec", R"(,"pid":87)");
const std::string exit_1 = event(1, "sched_process_exit", R"(,"pid":87)");
const std::string exec_2 = event(2, "sched_process_exec", R"(,"pid":88)");

// The console line that carries one: its number, its JSON's byte count.
std::string framed(int number, const std::string &json) {
  return "exec-tid-check-run: event " + std::to_string(number) + " " +
         std::to_string(json.size()) + " " + json;
}
std::string log_end(int lines) {
  return "exec-tid-check-run: events end, lines " + std::to_string(lines);
}

const std::string begins = "exec-tid-check-run: guest report begins";
const std::string point_1 = "ok 1 /bin/exec-tid-check (events) 2 runs: 2 ok";
const std::string ends_ok = "exec-tid-check-run: guest report ends, status 0";
// A report of one point whose log lines come before it.
std::string reporting(const std::vector<std::string> &log_lines) {
  std::vector<std::string> lines{begins, "TAP version 13", "1..1"};
  lines.insert(lines.end(), log_lines.begin(), log_lines.end());
  lines.insert(lines.end(), {point_1, ends_ok});
  return console(lines);
}
const std::string report = "TAP version 13\n1..1\n" + point_1 +
                           "\n# qemu-system-x86_64 (tcg): the guest's runner "
                           "started {seconds} s after qemu, whose guest ended "
                           "at {seconds} s\n";
const std::string lacks = "the event log lacks lines of this guest: ";
const std::string warning =
    "[    3.100000] WARNING: CPU: 0 at fs/exec.c:1046 de_thread+0x1f/0x2a0";

// A stand-in guest's console; FILE's bytes, the report, standard error
// and the status.
struct EventsCase {
  const char *name;
  std::string guest;
  std::string file;
  std::string out;
  std::string err;
  int status;
};

std::ostream &operator<<(std::ostream &stream, const EventsCase &item) {
  return stream << item.name;
}

class GuestEvents : public KernelTool,
                    public testing::WithParamInterface<EventsCase> {};

TEST_P(GuestEvents, ConsoleLinesBecomeTheFileOrAreSaid) {
  const EventsCase &item = GetParam();
  const std::string image = write_file("bzImage", bzimage());
  const std::string log = (scratch / "events.jsonl").string();
  const Result result = run_kernel_tool(
      {"--runs", "2", "--context", "events", "--events", log, image},
      fake_qemu(item.guest));
  EXPECT_EQ(result.exit_status, item.status) << result.describe();
  EXPECT_EQ(without_varying_numbers(result.out),
            with_marker(item.out, "{image}", image));
  EXPECT_EQ(result.err, with_marker(item.err, "{image}", image));
  EXPECT_EQ(read_file(log), item.file);
  // The guest's runner is asked for its log on the kernel's command line,
  // and the kernel not to disable a console line it takes for stuck.
  EXPECT_NE(fake_qemu_arguments().find(" exec_tid_check.events=1 noirqdebug"),
            std::string::npos)
      << fake_qemu_arguments();
}

const std::string too_long_json =
    event(1, "sched_process_exec",
          R"(,"filename":")" + std::string(16384, 'f') + "\"");

INSTANTIATE_TEST_SUITE_P(
    KernelTool, GuestEvents,
    testing::Values(
        EventsCase{"WholeLogIsTheFileAndNoLineOfTheReport",
                   reporting({framed(1, exec_1), framed(2, exit_1),
                              "exec-tid-check-run: alive", framed(3, exec_2),
                              log_end(3)}),
                   exec_1 + "\n" + exit_1 + "\n" + exec_2 + "\n", report, "",
                   0},
        EventsCase{"EmptyLogIsAnEmptyFile", reporting({log_end(0)}), "", report,
                   "", 0},
        // The JSON shorter than its count: bytes lost on the way.
        EventsCase{"CutLineIsCounted",
                   reporting({framed(1, exec_1),
                              "exec-tid-check-run: event 2 " +
                                  std::to_string(exit_1.size()) + " " +
                                  exit_1.substr(0, 40),
                              framed(3, exec_2), log_end(3)}),
                   exec_1 + "\n" + exec_2 + "\n",
                   report + "# " + lacks + "1 line cut; 2 lines written\n",
                   "exec-tid-check-kernel: " + lacks +
                       "1 line cut; 2 lines written\n",
                   3},
        // Bytes of another inside the line: more than its count.
        EventsCase{"LineWithBytesOfAnotherIsGarbled",
                   reporting({framed(1, exec_1),
                              "exec-tid-check-run: event 2 " +
                                  std::to_string(exit_1.size()) + " " +
                                  exit_1.substr(0, 40) + "a message" +
                                  exit_1.substr(40),
                              log_end(2)}),
                   exec_1 + "\n",
                   report + "# " + lacks + "1 line garbled (" +
                       std::to_string(exit_1.size() + 9) + " bytes, not its " +
                       std::to_string(exit_1.size()) + "); 1 line written\n",
                   "exec-tid-check-kernel: " + lacks + "1 line garbled (" +
                       std::to_string(exit_1.size() + 9) + " bytes, not its " +
                       std::to_string(exit_1.size()) + "); 1 line written\n",
                   3},
        // A kernel message that the console wrote into a line of the log:
        // the line ends there, the message is the kernel's (its warning
        // said as any other's), and the line's rest after the message's
        // lines is no line of the report.
        EventsCase{
            "KernelMessageInsideALineStaysTheKernels",
            reporting({framed(1, exec_1),
                       "exec-tid-check-run: event 2 " +
                           std::to_string(exit_1.size()) + " " +
                           exit_1.substr(0, 40) + warning,
                       "[    3.100100] CPU: 0 PID: 1 Comm: init",
                       exit_1.substr(40), framed(3, exec_2), log_end(3)}),
            exec_1 + "\n" + exec_2 + "\n",
            "TAP version 13\n1..1\n# the kernel warned while this point ran: " +
                warning.substr(15) + "\n" + point_1 +
                "\n  ---\n  kernel:\n    - \"" + warning +
                "\"\n  ...\n"
                "# qemu-system-x86_64 (tcg): the guest's runner started "
                "{seconds} s after qemu, whose guest ended at {seconds} s\n"
                "# " +
                lacks + "1 line cut; 2 lines written\n",
            "console: " + warning +
                "\nconsole: [    3.100100] CPU: 0 PID: 1 Comm: init\n"
                "exec-tid-check-kernel: " +
                lacks + "1 line cut; 2 lines written\n",
            3},
        EventsCase{"LineThatIsNoJsonIsGarbled",
                   reporting({framed(1, "{\"build\":"), framed(2, exec_2),
                              log_end(2)}),
                   exec_2 + "\n",
                   report + "# " + lacks +
                       "1 line garbled (no JSON); 1 line written\n",
                   "exec-tid-check-kernel: " + lacks +
                       "1 line garbled (no JSON); 1 line written\n",
                   3},
        // Whatever the runner's lines lack, or hold that it never writes,
        // counts; the first reason is said.
        EventsCase{
            "LinesNotAsTheRunnerWritesThemAreGarbled",
            reporting(
                {framed(1, R"({"build": "/bin/exec-tid-check"})"),
                 framed(2, R"({"build":"b","context":"events","event":"e",)"
                           R"("run":1,"scenario":"s","source":"s"})"),
                 framed(
                     3,
                     R"({"build":"b","context":"events","event":"e",)"
                     R"("run":"1","run_pid":2,"scenario":"s","source":"s"})"),
                 framed(4, R"({"build":"b","context":"events","event":"e",)"
                           R"("kernel":"k","run":1,"run_pid":2,"scenario":"s",)"
                           R"("source":"s"})"),
                 framed(5, R"({"build":"b","build":"c","context":"events",)"
                           R"("event":"e","run":1,"run_pid":2,"scenario":"s",)"
                           R"("source":"s"})"),
                 framed(6, "[" + exec_1 + "]"), framed(7, exec_2), log_end(7)}),
            exec_2 + "\n",
            report + "# " + lacks +
                "6 lines garbled (no context field); 1 line written\n",
            "exec-tid-check-kernel: " + lacks +
                "6 lines garbled (no context field); 1 line written\n",
            3},
        EventsCase{"TooLongLineIsCountedNotHeld",
                   reporting({framed(1, too_long_json), framed(2, exec_2),
                              log_end(2)}),
                   exec_2 + "\n",
                   report + "# " + lacks +
                       "1 line longer than 16384 bytes; 1 line written\n",
                   "exec-tid-check-kernel: " + lacks +
                       "1 line longer than 16384 bytes; 1 line written\n",
                   3},
        // Lines lost whole: by the numbers between, and by the end's count.
        EventsCase{
            "LinesThatNeverCameAreCounted",
            reporting({framed(1, exec_1), framed(3, exec_2), log_end(5)}),
            exec_1 + "\n" + exec_2 + "\n",
            report + "# " + lacks +
                "3 lines that never came; 2 lines written\n",
            "exec-tid-check-kernel: " + lacks +
                "3 lines that never came; 2 lines written\n",
            3},
        EventsCase{
            "LineTwiceIsGarbled",
            reporting({framed(1, exec_1), framed(1, exec_1), log_end(1)}),
            exec_1 + "\n",
            report + "# " + lacks +
                "1 line garbled (numbered 1 after 1); 1 line written\n",
            "exec-tid-check-kernel: " + lacks +
                "1 line garbled (numbered 1 after 1); 1 line written\n",
            3},
        // A guest that dies in its log: the lines up to then, its kernel
        // not ok as for any guest that ends in its report, and the line it
        // had begun counted.
        EventsCase{
            "GuestThatEndsInItsLogLeavesTheLinesUpToThen",
            console({begins, "TAP version 13", "1..1", framed(1, exec_1)}) +
                "printf '%s' '" + framed(2, exit_1).substr(0, 60) +
                "'\nexit 0\n",
            exec_1 + "\n",
            "TAP version 13\n1..1\n"
            "not ok 1 {image}: the guest ended while this point ran\n"
            "  ---\n  console:\n    - \"TAP version 13\"\n"
            "    - \"1..1\"\n"
            // The line begun, as the console shows it.
            "    - \"exec-tid-check-run: event 2 178 "
            "{\\\"build\\\":\\\"/bin/exec-tid-chec\"\n  ...\n"
            "# " +
                lacks +
                "1 line cut, the guest ended before its log did; 1 "
                "line written\n",
            "exec-tid-check-kernel: the guest ended while point 1 "
            "ran\nexec-tid-check-kernel: " +
                lacks +
                "1 line cut, the guest ended before its log did; 1 "
                "line written\n",
            1},
        EventsCase{"GuestThatReportsWithoutItsLogsEndLacksIt",
                   reporting({framed(1, exec_1)}), exec_1 + "\n",
                   report + "# " + lacks +
                       "the guest ended before its log did; 1 line written\n",
                   "exec-tid-check-kernel: " + lacks +
                       "the guest ended before its log did; 1 line written\n",
                   3}));

// Several kernels: each line names its kernel first, as the report names
// the image; every other byte as the guest's runner wrote it.
TEST_F(SeveralKernels, EachGuestsLinesNameItsKernel) {
  const auto settings = fake_qemus();
  const std::string first = kernel(
      "first", bzimage(),
      "printf 'exec-tid-check-run: guest report begins\\r\\n'\n" +
          console({framed(1, exec_1), framed(2, exit_1), log_end(2)}) +
          "printf 'TAP version 13\\r\\n1..1\\r\\nok 1 /bin/exec-tid-check "
          "(events) 2 runs: 2 ok\\r\\n'\n"
          "printf 'exec-tid-check-run: guest report ends, status 0\\r\\n'\n");
  const std::string second = kernel(
      "second", bzimage(),
      "printf 'exec-tid-check-run: guest report begins\\r\\n'\n" +
          console({framed(1, exec_2), log_end(1)}) +
          "printf 'TAP version 13\\r\\n1..1\\r\\nok 1 /bin/exec-tid-check "
          "(events) 2 runs: 2 ok\\r\\n'\n"
          "printf 'exec-tid-check-run: guest report ends, status 0\\r\\n'\n");
  const std::string log = (scratch / "events.jsonl").string();
  const Result result =
      run_kernel_tool({"--runs", "2", "--jobs", "1", "--context", "events",
                       "--events", log, first, second},
                      settings);
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(result.err, "");
  const auto named = [](const std::string &image, const std::string &json) {
    return "{\"kernel\":\"" + image + "\"," + json.substr(1) + "\n";
  };
  EXPECT_EQ(read_file(log), named(first, exec_1) + named(first, exit_1) +
                                named(second, exec_2));
}

// One guest's log that lacks lines leaves the call without a verdict, and
// the report says whose.
TEST_F(SeveralKernels, OneGuestsIncompleteLogIsSaidUnderItsImage) {
  const auto settings = fake_qemus();
  const std::string guest =
      "printf 'exec-tid-check-run: guest report begins\\r\\n'\n" +
      console({framed(2, exec_2), log_end(2)}) +
      "printf 'TAP version 13\\r\\n1..1\\r\\nok 1 /bin/exec-tid-check "
      "(events) 2 runs: 2 ok\\r\\n'\n"
      "printf 'exec-tid-check-run: guest report ends, status 0\\r\\n'\n";
  const std::string first = kernel("first", bzimage(), guest);
  const std::string second = kernel(
      "second", bzimage(),
      "printf 'exec-tid-check-run: guest report begins\\r\\n'\n" +
          console({log_end(0)}) +
          "printf 'TAP version 13\\r\\n1..1\\r\\nok 1 /bin/exec-tid-check "
          "(events) 2 runs: 2 ok\\r\\n'\n"
          "printf 'exec-tid-check-run: guest report ends, status 0\\r\\n'\n");
  const std::string log = (scratch / "events.jsonl").string();
  const Result result = run_kernel_tool(
      {"--runs", "2", "--context", "events", "--events", log, first, second},
      settings);
  EXPECT_EQ(result.exit_status, 3) << result.describe();
  const std::string said =
      "# " + first + ": " + lacks + "1 line that never came; 1 line written\n";
  const std::string out = without_varying_numbers(result.out);
  EXPECT_NE(out.find("# image 1 of 2: " + first + " (x86_64)\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find(said), out.rfind(said)) << out;
  EXPECT_NE(out.find(said), std::string::npos) << out;
  EXPECT_NE(out.find("# 2 kernels: 2 ok, 0 not ok, 0 without a verdict"),
            std::string::npos)
      << out;
}

// A file that cannot take the lines: said as the runner says it, no
// verdict, whatever the guest's.
TEST_F(KernelTool, EventLogThatCannotBeWrittenLeavesNoVerdict) {
  const std::string image = write_file("bzImage", bzimage());
  const Result result = run_kernel_tool(
      {"--runs", "2", "--context", "events", "--events", "/dev/full", image},
      fake_qemu(reporting({framed(1, exec_1), log_end(1)})));
  EXPECT_EQ(result.exit_status, 3) << result.describe();
  EXPECT_EQ(without_varying_numbers(result.out),
            report +
                "Bail out! the event log /dev/full: write: No space left on "
                "device\n");
  EXPECT_EQ(result.err, "");
}

// --events is refused before any boot where no guest would write a log
// into it, or where it cannot be written.
TEST_F(KernelTool, EventsRefusedWhereNoLogCanBeWritten) {
  const std::string image = write_file("bzImage", bzimage());
  const auto settings = fake_qemu("touch '" + scratch.string() + "/booted'\n");
  const std::string log = (scratch / "events.jsonl").string();
  std::filesystem::create_directory(scratch / "directory");
  struct Refused {
    std::vector<std::string> arguments;
    std::string message;
  };
  for (const Refused &item : std::vector<Refused>{
           {{"--events", log},
            "--events goes with the events context only, not plain"},
           {{"--context", "ptrace,seccomp-notify", "--events", log},
            "--events goes with the events context only, not "
            "ptrace,seccomp-notify"},
           {{"--context", "events", "--events", log, "--lava-job",
             (scratch / "job").string()},
            "--events is written from the guests this tool boots: not with "
            "--lava-job or --write-initramfs"},
           {{"--context", "events", "--events",
             (scratch / "directory").string()},
            "--events: the event log is a directory: " +
                (scratch / "directory").string()},
           {{"--context", "events", "--events",
             (scratch / "no-such-directory" / "events.jsonl").string()},
            "--events: cannot write the event log (No such file or "
            "directory): " +
                (scratch / "no-such-directory" / "events.jsonl").string()}}) {
    std::vector<std::string> arguments = item.arguments;
    arguments.push_back(image);
    const Result result = run_kernel_tool(arguments, settings);
    EXPECT_EQ(result.exit_status, 2) << result.describe();
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "exec-tid-check-kernel: " + item.message + "\n" + usage_line);
  }
  EXPECT_FALSE(std::filesystem::exists(scratch / "booted"));
  EXPECT_FALSE(std::filesystem::exists(log));
}

} // namespace
} // namespace exec_tid_check_test
