// exec-tid-check-kernel as a whole program: bad input found before any
// boot, guests that never report or stop without a report (through a
// stand-in for qemu), and what a guest prints that a terminal should never
// see; the real kernels are in real_kernel_test.cpp.
#include "case_name.h"
#include "kernel_tool_fixtures.h"
#include "kernel_tool_run.h"
#include "program.h"
#include "scratch_directory.h"
#include "stand_in_images.h"
#include "tool_paths.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace exec_tid_check_test {
namespace {

using namespace std::string_literals;

// Runs exec-tid-check-kernel as a child process on tiny made-up kernel images and compares its
// status, report and messages. A shell script takes the place of qemu: what it prints is the
// guest's console, and the arguments and process number it records can be read afterwards.
// fake_qemu() or fake_qemus() must come before the run, because the environment they return leads
// the tool to the script. KernelTool tests use one image, while SeveralKernels tests pair each
// image with its own guest script through kernel(). Times and other varying numbers are replaced
// by markers before texts are compared.
constexpr char cannot_boot[] =
    " is not a kernel image this tool can boot (an x86-64 bzImage, an arm64 "
    "Image, an ARM zImage, a 32-bit x86 bzImage, a ppc64le ELF vmlinux, an "
    "s390x image, a mips64el ELF vmlinux, a RISC-V Image, a User-mode Linux "
    "kernel; plain or gzip-compressed)\n";

// --help and --version answer on standard output, whatever comes before
// them, and nothing boots.
TEST_F(KernelTool, HelpPrintsTheUsageAndEveryOption) {
  // The third list names a bzImage that this test never writes. Had the tool opened its images
  // before answering --help, the call would end with status 2.
  for (const std::vector<std::string> &arguments :
       {std::vector<std::string>{"--help"}, std::vector<std::string>{"-h"},
        std::vector<std::string>{"--runs", "5", "--help", "bzImage"}}) {
    const Result result = run_kernel_tool(arguments);
    EXPECT_EQ(result.exit_status, 0) << result.describe();
    // The whole text is compared, so a new or reworded option has to be changed here too. Adjacent
    // literals are joined by the compiler: just the \n escapes make lines, not the way the pieces
    // are split.
    EXPECT_EQ(
        result.out,
        std::string(usage_line) +
            "Boots each KERNEL under qemu-system (a User-mode Linux kernel "
            "runs "
            "itself) with\n"
            "exec-tid-check-run as the guest's init and passes on its TAP "
            "report.\n"
            "\n"
            "  exec-tid-check-kernel vmlinuz          boot it and check it, "
            "100 "
            "runs a build\n"
            "  exec-tid-check-kernel -n 20 -j 4 vmlinuz-1 vmlinuz-2 vmlinuz-3\n"
            "                                         several kernels, 4 "
            "guests "
            "at once\n"
            "  exec-tid-check-kernel --context ptrace,seccomp-notify vmlinuz\n"
            "  exec-tid-check-kernel --arch riscv64 Image\n"
            "                                         where the header cannot "
            "tell\n"
            "  exec-tid-check-kernel --bisect vmlinuz statuses for git bisect "
            "run\n"
            "  exec-tid-check-kernel --lava-job DIR vmlinuz\n"
            "                                         a LAVA job for a lab "
            "instead\n"
            "  exec-tid-check-kernel --list           what can boot here, and "
            "why not\n"
            "  exec-tid-check-kernel --junit FILE vmlinuz\n"
            "                                         JUnit XML for CI too\n"
            "\n"
            "Exit status: 0 ok, 1 not ok, 2 bad usage or image, 3 no verdict "
            "(--bisect: 0,\n"
            "1, 125, 128). The manual page holds everything: man "
            "exec-tid-check-kernel\n"
            "(in a build tree: man -l man/exec-tid-check-kernel.1).\n"
            "\n"
            "Options:\n"
            "      --arch ARCH        the image's architecture, where its "
            "header "
            "cannot tell:\n"
            "                         x86_64, aarch64, armhf, i386, ppc64le, "
            "s390x, mips64el,\n"
            "                         riscv64 or um\n"
            "  -n, --runs N           runs of each build in the guest (default "
            "100)\n"
            "  -j, --jobs J           guests booted at once (default: half the "
            "online CPUs)\n"
            "      --timeout SECONDS  how long to wait for a guest's report "
            "(default 300);\n"
            "                         once begun, a guest whose runner is "
            "silent "
            "for 4 times\n"
            "                         its run timeout (120 s; "
            "exec_tid_check.timeout=N in\n"
            "                         --append) is wedged: not ok\n"
            "      --accel tcg|kvm    qemu's accelerator (default tcg)\n"
            "      --context LIST     the guest runner's contexts (default "
            "plain)\n"
            "      --scenario LIST    the guest runner's scenarios, or all "
            "(default\n"
            "                         main-waits); their launchers go into the "
            "initramfs\n"
            "      --filter PATTERN   the guest runner's points whose names "
            "PATTERN matches,\n"
            "                         as the shell matches a word (no blanks)\n"
            "      --fail-fast        the guest runner starts no point after "
            "one "
            "not ok, and\n"
            "                         no guest boots after a kernel not ok\n"
            "      --append TEXT      more words for the kernel's command "
            "line\n"
            "      --uml-tree initrd|hostfs\n"
            "                         how the guest's tree reaches a User-mode "
            "Linux kernel\n"
            "                         (default: initrd where it takes one, "
            "else "
            "hostfs)\n"
            "      --bisect           exit as git bisect run reads it: 0 good, "
            "1 "
            "bad,\n"
            "                         125 no verdict (skip), 128 bad usage or "
            "interrupted\n"
            "      --lava-job DIR     write a LAVA job, its initramfs and "
            "kernel "
            "into DIR\n"
            "      --base-url URL     where a lab serves the job's files "
            "(default file://DIR)\n"
            "      --write-initramfs FILE\n"
            "                         write the guest's initramfs to FILE "
            "(.gz: "
            "compressed)\n"
            "      --junit FILE       the report as JUnit XML too, into FILE\n"
            "      --events FILE      with the events context: the guests' "
            "event "
            "logs as JSON\n"
            "                         lines, into FILE\n"
            "      --list             each machine, context, scenario and "
            "build, "
            "and whether\n"
            "                         it can boot or run here (and why not)\n"
            "  -h, --help             this text\n"
            "  -V, --version          the name and the version\n"
            "On a terminal ok, not ok and SKIP are coloured, unless NO_COLOR "
            "is "
            "set.\n");
    EXPECT_EQ(result.err, "");
  }
}

// "--opt=value" is "--opt value"; a value may hold "=" itself.
TEST_F(KernelTool, OptionValuesMayFollowAnEqualsSign) {
  const std::string path = write_file("bzImage", bzimage());
  // The guest exits without a report, so this run gives no verdict. That does not matter here,
  // because the test looks at the arguments the script recorded and not at the result.
  const auto settings = fake_qemu("exit 0\n");
  run_kernel_tool({"--runs=7", "--accel=tcg", "--append=loglevel=3", path},
                  settings);
  const std::string arguments = fake_qemu_arguments();
  // rfind() with position 0 can match at the very start alone, so this is a "starts with" check.
  // The script records one argument a line.
  EXPECT_EQ(arguments.rfind("-accel\ntcg\n", 0), 0u) << arguments;
  // The value loglevel=3 has an equals sign of its own, so --append=loglevel=3 must be split at
  // the first one. The appended words come after the tool's own, and the closing line feed shows
  // that nothing follows them.
  EXPECT_NE(
      arguments.find("console=ttyS0 quiet panic=-1 exec_tid_check.runs=7 "
                     "norandmaps syscall.x32=y no_timer_check tsc=unstable "
                     "loglevel=3\n"),
      std::string::npos)
      << arguments;
}

TEST_F(KernelTool, MissingFileIsBadInput) {
  const Result result = run_kernel_tool({scratch.string() + "/bzImage"});
  EXPECT_EQ(result.exit_status, 2) << result.describe();
  EXPECT_EQ(result.err, "exec-tid-check-kernel: no such file: " +
                            scratch.string() + "/bzImage\n");
}

TEST_F(KernelTool, TextFileIsNoKernelImage) {
  const std::string path = write_file("notes.txt", "not a kernel\n");
  const Result result = run_kernel_tool({path});
  EXPECT_EQ(result.exit_status, 2) << result.describe();
  EXPECT_EQ(result.err, "exec-tid-check-kernel: " + path + cannot_boot);
}

// A LoongArch ELF vmlinux (EM_LOONGARCH, 258): no row boots one.
TEST_F(KernelTool, ImageOfAnArchitectureWithoutAMachineIsNoKernelImage) {
  // The three arguments are the ELF class (64-bit), the byte order (little-endian) and the two
  // bytes of the machine number: 02 01 read in little-endian order is 0x0102, which is 258.
  const std::string path =
      write_file("vmlinux", elf_image('\x02', '\x01', "\x02\x01"s));
  const Result result = run_kernel_tool({path});
  EXPECT_EQ(result.exit_status, 2) << result.describe();
  EXPECT_EQ(result.err, "exec-tid-check-kernel: " + path + cannot_boot);
}

// Whatever --arch names, the header's own kind is said.
TEST_F(KernelTool, ArchOtherThanTheImagesIsBadInput) {
  // The refusal is the text after the image's path, which is known only once the test runs.
  struct mismatch {
    std::string image;
    const char *arch;
    const char *refusal;
  };
  for (const mismatch &item :
       {mismatch{bzimage(), "aarch64",
                 " is an x86-64 bzImage, not an image for aarch64\n"},
        mismatch{riscv_image(), "aarch64",
                 " is a RISC-V Image, not an image for aarch64\n"},
        mismatch{arm64_image(), "riscv64",
                 " is an arm64 Image, not an image for riscv64\n"}}) {
    // Each round overwrites the same file, so the kinds are told apart by their bytes and not by
    // the file's name.
    const std::string path = write_file("Image", item.image);
    const Result result = run_kernel_tool({"--arch", item.arch, path});
    EXPECT_EQ(result.exit_status, 2) << result.describe();
    EXPECT_EQ(result.err, "exec-tid-check-kernel: " + path + item.refusal);
  }
}

TEST_F(KernelTool, UnknownArchIsBadUsage) {
  const std::string path = write_file("bzImage", bzimage());
  const Result result = run_kernel_tool({"--arch", "sparc64", path});
  EXPECT_EQ(result.exit_status, 2) << result.describe();
  // A mistake in the call ends with the usage line, whereas a bad image, as in the tests above,
  // gets the reason alone. The name list has to follow the architectures that the tool can boot.
  EXPECT_EQ(result.err,
            "exec-tid-check-kernel: --arch is x86_64, aarch64, armhf, i386, "
            "ppc64le, s390x, mips64el, riscv64 or um, not sparc64\n" +
                std::string(usage_line));
}

TEST_F(KernelTool, MissingQemuIsNamedWithItsPackage) {
  for (const auto &[image, refusal] :
       {std::pair{arm64_image(), "qemu-system-aarch64 is not installed "
                                 "(Debian package qemu-system-arm)\n"},
        std::pair{riscv_image(), "qemu-system-riscv64 is not installed "
                                 "(Debian package qemu-system-misc)\n"}}) {
    const std::string path = write_file("Image", image);
    // PATH holds nothing but the scratch directory, so a qemu that is installed on the machine is
    // not found either.
    const Result result = run_kernel_tool({path}, {"PATH=" + scratch.string()});
    EXPECT_EQ(result.exit_status, 2) << result.describe();
    EXPECT_EQ(result.err, std::string("exec-tid-check-kernel: ") + refusal);
  }
}

TEST_F(KernelTool, GzipCompressedArm64ImageIsRecognised) {
  write_file("Image", arm64_image());
  // gzip replaces Image with Image.gz. The link puts gzip itself into the scratch directory, the
  // one place on the tool's PATH in the run below, where the tool would otherwise find no gzip to
  // look into the image with.
  const std::string command = "gzip '" + scratch.string() +
                              "/Image' && ln -s \"$(command -v gzip)\" '" +
                              scratch.string() + "/gzip'";
  // An assertion that ends the test, since without the compressed file the run below would be
  // refused for another reason.
  ASSERT_EQ(system(command.c_str()), 0);
  const Result result = run_kernel_tool({scratch.string() + "/Image.gz"},
                                        {"PATH=" + scratch.string()});
  EXPECT_EQ(result.exit_status, 2) << result.describe();
  // The image is never booted here. That the tool asks for qemu-system-aarch64 is the proof that
  // it saw the arm64 header through the compression.
  EXPECT_EQ(result.err, "exec-tid-check-kernel: qemu-system-aarch64 is not "
                        "installed (Debian package qemu-system-arm)\n");
}

// Only qemu's arm64 loader unpacks a compressed image: for the other
// machines one is bad input, named before any boot or job.
TEST_F(KernelTool, GzipCompressedImageOfAnotherMachineIsBadInput) {
  // Pairs each file name with the qemu that the refusal must name.
  const std::vector<std::pair<std::string, std::string>> images{
      {"bzImage", "qemu-system-x86_64"},
      {"zImage", "qemu-system-arm"},
      {"vmlinux", "qemu-system-mips64el"},
      {"Image", "qemu-system-riscv64"}};
  for (const auto &[name, qemu] : images) {
    // The file name picks the image's bytes, and a name without a branch of its own gets the
    // RISC-V image. A new row above therefore needs a new branch here.
    write_file(name, name == "bzImage"   ? bzimage()
                     : name == "zImage"  ? zimage()
                     : name == "vmlinux" ? mips64el_vmlinux()
                                         : riscv_image());
    const std::string command = "gzip '" + (scratch / name).string() + "'";
    ASSERT_EQ(system(command.c_str()), 0);
    const std::string path = (scratch / name).string() + ".gz";
    // The same refusal is expected for a boot and for a LAVA job, so the check has to come before
    // the two ways part.
    for (const std::vector<std::string> &arguments :
         {std::vector<std::string>{path},
          std::vector<std::string>{"--lava-job", (scratch / "job").string(),
                                   path}}) {
      const Result result = run_kernel_tool(arguments);
      EXPECT_EQ(result.exit_status, 2) << result.describe();
      EXPECT_EQ(result.err, "exec-tid-check-kernel: " + path +
                                " is gzip-compressed, and " + qemu +
                                " boots only an uncompressed image: gunzip it "
                                "first\n");
    }
  }
  // Checked after the loop: none of the refused jobs may have made its directory.
  EXPECT_FALSE(std::filesystem::exists(scratch / "job"));
}

// Signal 0 is not delivered; kill() just reports whether the process exists. The test for a
// positive number matters, because kill(0, 0) addresses the caller's own process group and would
// succeed, and 0 is what guest_pid() gives for a guest that has not started. A process that has
// ended but was not yet waited for still counts as running.
bool is_running(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

// An interrupt in the middle of a guest's report, while the tool waits
// out a silent guest's bound: what passed on stays, each point its plan
// still lacks is marked interrupted, then Bail out!, so that a harness
// reads a whole report; qemu is stopped.
TEST_F(KernelTool, InterruptInTheMiddleOfTheReportBailsOut) {
  const std::string path = write_file("bzImage", bzimage());
  // The script creates this file after its last line of output, which tells the callback below
  // that the guest is in the middle of its report.
  const std::string printed = (scratch / "printed").string();
  // The plan promises two points and the guest reports one, so point 2 is the one the tool has to
  // fill in. exec makes sleep take over the script's process, so that there is one process to stop
  // and its number is the recorded one.
  const auto settings =
      fake_qemu("printf 'exec-tid-check-run: guest report begins\\r\\n'\n"
                "printf 'TAP version 13\\r\\n1..2\\r\\n'\n"
                "printf 'ok 1 /bin/exec-tid-check 2 runs: 2 ok\\r\\n'\n"
                "touch '" +
                printed + "'\nexec sleep 600\n");
  for (const int signal : {SIGTERM, SIGINT}) {
    // The file from the first signal's round would end the wait at once in the second, and the
    // signal would arrive before the guest had printed anything.
    std::filesystem::remove(printed);
    Invocation request;
    request.path = kernel_tool();
    request.argv = std::vector<std::string>{kernel_tool(), path};
    request.env = environment_with(settings);
    // Called with the tool's process number while the tool runs.
    request.while_running = [&printed, signal](pid_t pid) {
      // Waits at most 200 times 50 ms, which is 10 s. If the file never appears the signal is sent
      // all the same, and the comparison of the report then fails instead of the test hanging.
      for (int wait = 0; wait < 200 && access(printed.c_str(), F_OK) != 0;
           ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      // Time for the tool to pass the lines on, with a wide margin.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      kill(pid, signal);
    };
    const Result result = run(request);
    // sigabbrev_np() gives the name without its prefix, such as TERM for SIGTERM.
    const std::string name = "SIG"s + sigabbrev_np(signal);
    // The shell's convention for a death by signal: 143 for SIGTERM (15) and 130 for SIGINT (2).
    EXPECT_EQ(result.exit_status, 128 + signal) << result.describe();
    // The name of the missing point is not known, since its line never came, so it carries the
    // image's path.
    EXPECT_EQ(result.out, "TAP version 13\n1..2\n"
                          "ok 1 /bin/exec-tid-check 2 runs: 2 ok\n"
                          "not ok 2 " +
                              path +
                              " # interrupted\n"
                              "Bail out! interrupted by " +
                              name + "\n");
    // Lines about builds that are absent from this tree depend on the machine, so they are taken
    // out before the comparison.
    EXPECT_EQ(without_builds_left_out(result.err),
              "exec-tid-check-kernel: interrupted by " + name +
                  "; qemu is stopped\n");
    EXPECT_FALSE(is_running(fake_qemu_pid())) << "qemu " << fake_qemu_pid();
  }
}

TEST_F(KernelTool, GuestThatNeverReportsEndsWithStatus3AndNoQemuLeft) {
  const std::string path = write_file("bzImage", bzimage());
  // Prints one console line and then stays silent without ever starting a report, so only the
  // timeout can end the run.
  const auto settings =
      fake_qemu("echo 'SeaBIOS (stand-in)'\nexec sleep 600\n");
  const Result result = run_kernel_tool({"--timeout", "2", path}, settings);
  EXPECT_EQ(result.exit_status, 3) << result.describe();
  EXPECT_EQ(result.out, "");
  // The count is put into a fixed sentence, hence "last 1 console lines".
  EXPECT_EQ(result.err,
            "exec-tid-check-kernel: no report from the guest within 2 s\n"
            "exec-tid-check-kernel: the last 1 console lines:\n"
            "  SeaBIOS (stand-in)\n");
  EXPECT_FALSE(is_running(fake_qemu_pid())) << "qemu " << fake_qemu_pid();
}

// A qemu that is found but cannot be executed is named with the reason,
// and the guest has said nothing.
TEST_F(KernelTool, QemuThatCannotBeExecutedIsNamedWithTheReason) {
  const std::string path = write_file("bzImage", bzimage());
  // A directory under qemu's name: the search on PATH finds it, but executing a directory fails
  // with EACCES, for root as well.
  std::filesystem::create_directory(scratch / "qemu-system-x86_64");
  const Result result = run_kernel_tool({path}, {"PATH=" + scratch.string()});
  // Status 3 and not 2: a qemu that is absent is found out before the boot, while this one fails
  // when it is started, so the kernel is left without a verdict.
  EXPECT_EQ(result.exit_status, 3) << result.describe();
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "exec-tid-check-kernel: qemu-system-x86_64: Permission denied\n"
            "exec-tid-check-kernel: the guest stopped without a report (a "
            "panic, a wrong image, or qemu refused it)\n"
            "exec-tid-check-kernel: the last 0 console lines:\n");
}

TEST_F(KernelTool, GuestThatStopsWithoutAReportShowsTheLastConsoleLines) {
  const std::string path = write_file("bzImage", bzimage());
  std::string script;
  for (int line = 1; line <= 25; ++line) {
    // The lines end in carriage return and line feed, as a serial console sends them; the tool's
    // output below has the line feed alone.
    script += "printf 'line %d\\r\\n' " + std::to_string(line) + "\n";
  }
  const Result result = run_kernel_tool({path}, fake_qemu(script + "exit 0\n"));
  EXPECT_EQ(result.exit_status, 3) << result.describe();
  std::string last_lines;
  // The tool keeps the last 20 of the 25 lines, so the first one shown is 25 - 20 + 1 = 6.
  for (int line = 6; line <= 25; ++line) {
    last_lines += "  line " + std::to_string(line) + "\n";
  }
  EXPECT_EQ(result.err, "exec-tid-check-kernel: the guest stopped without a "
                        "report (a panic, a wrong image, or qemu refused it)\n"
                        "exec-tid-check-kernel: the last 20 console lines:\n" +
                            last_lines);
}

// The guest's runner reports between two marker lines; kernel messages
// inside go to standard error, the report and its verdict pass on.
TEST_F(KernelTool, GuestReportAndVerdictPassOn) {
  const std::string path = write_file("bzImage", bzimage());
  // SeaBIOS comes before the first marker and must not show up anywhere. The kernel's line stands
  // between the plan and the result, where it would spoil the TAP text if it stayed in the report.
  const auto settings = fake_qemu(
      "printf 'SeaBIOS\\r\\nexec-tid-check-run: guest report begins\\r\\n'\n"
      "printf 'TAP version 13\\r\\n1..1\\r\\n[    3.5] a kernel "
      "warning\\r\\n'\n"
      "printf 'not ok 1 /bin/exec-tid-check 2 runs: 1 ok, 1 fail\\r\\n'\n"
      "printf 'exec-tid-check-run: guest report ends, status 1\\r\\n'\n");
  const Result result = run_kernel_tool({"--runs", "2", path}, settings);
  // The status is the one on the end marker. The script itself ends with 0, so qemu's exit status
  // does not decide the verdict.
  EXPECT_EQ(result.exit_status, 1) << result.describe();
  EXPECT_EQ(
      without_varying_numbers(result.out),
      "TAP version 13\n1..1\nnot ok 1 /bin/exec-tid-check 2 runs: 1 ok, 1 "
      "fail\n"
      "# qemu-system-x86_64 (tcg): the guest's runner started {seconds} s "
      "after qemu, whose guest ended at {seconds} s\n");
  // The line keeps its text and gets a prefix that tells it from the tool's own messages.
  EXPECT_EQ(result.err, "console: [    3.5] a kernel warning\n");
  const std::string arguments = fake_qemu_arguments();
  EXPECT_NE(arguments.find("\n-M\npc\n-smp\n2\n"), std::string::npos)
      << arguments;
  // The --runs value reaches the guest as a word on the kernel's command line. The expected text
  // ends with a line feed, so an extra word at the end would fail the test.
  EXPECT_NE(arguments.find("console=ttyS0 quiet panic=-1 exec_tid_check.runs=2 "
                           "norandmaps syscall.x32=y no_timer_check "
                           "tsc=unstable\n"),
            std::string::npos)
      << arguments;
}

// The guest's runner says it is alive about once a second while a point
// runs, a line of its own between the report's lines: that exact line is
// kept out of the report, anything else passes on.
TEST_F(KernelTool, GuestRunnersHeartbeatIsNoLineOfTheReport) {
  const std::string path = write_file("bzImage", bzimage());
  // The heartbeat comes before the report, twice in a row inside it, and right before its end. The
  // line "alive and more" begins like a heartbeat but is not one, so a comparison of the beginning
  // alone would lose it.
  const auto settings = fake_qemu(
      "printf 'exec-tid-check-run: alive\\r\\n'\n"
      "printf 'exec-tid-check-run: guest report begins\\r\\n'\n"
      "printf 'TAP version 13\\r\\n1..1\\r\\n'\n"
      "printf 'exec-tid-check-run: alive\\r\\nexec-tid-check-run: "
      "alive\\r\\n'\n"
      "printf 'exec-tid-check-run: alive and more\\r\\n'\n"
      "printf 'ok 1 /bin/exec-tid-check 2 runs: 2 ok\\r\\n'\n"
      "printf 'exec-tid-check-run: alive\\r\\n'\n"
      "printf 'exec-tid-check-run: guest report ends, status 0\\r\\n'\n");
  const Result result = run_kernel_tool({"--runs", "2", path}, settings);
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(without_varying_numbers(result.out),
            "TAP version 13\n1..1\nexec-tid-check-run: alive and more\nok 1 "
            "/bin/exec-tid-check 2 runs: 2 ok\n"
            "# qemu-system-x86_64 (tcg): the guest's runner started {seconds} "
            "s after qemu, whose guest ended at {seconds} s\n");
  // Unlike a kernel message, a heartbeat is dropped and not moved to standard error.
  EXPECT_EQ(result.err, "");
}

// Nor is it among the console lines kept for a guest that stops before
// its report's end (not ok: its running point's YAML block lists them):
// they would crowd out the lines worth showing.
TEST_F(KernelTool, GuestRunnersHeartbeatIsNotAmongTheLastConsoleLines) {
  const std::string path = write_file("bzImage", bzimage());
  std::string script =
      "printf 'exec-tid-check-run: guest report begins\\r\\n'\n"
      "printf 'TAP version 13\\r\\n1..1\\r\\n'\n";
  // More beats than the 20 console lines the tool keeps: if they were counted, they would push out
  // both TAP lines that the report must still show.
  for (int beat = 0; beat < 25; ++beat) {
    script += "printf 'exec-tid-check-run: alive\\r\\n'\n";
  }
  const Result result = run_kernel_tool({path}, fake_qemu(script + "exit 0\n"));
  // Status 1 and not 3: the report had begun and its plan named a point, so the guest's end counts
  // against that point. A guest that stops before its report gives no verdict instead.
  EXPECT_EQ(result.exit_status, 1) << result.describe();
  EXPECT_EQ(result.out, "TAP version 13\n1..1\nnot ok 1 " + path +
                            ": the guest ended while this point ran\n"
                            "  ---\n  console:\n    - \"TAP version 13\"\n"
                            "    - \"1..1\"\n  ...\n")
      << result.describe();
  EXPECT_EQ(result.err,
            "exec-tid-check-kernel: the guest ended while point 1 ran\n")
      << result.describe();
}

// The contexts and the scenarios reach the guest's runner as a word each
// of its command line.
TEST_F(KernelTool, ContextsGoToTheGuestsCommandLine) {
  const std::string path = write_file("bzImage", bzimage());
  const auto settings = fake_qemu("exit 0\n");
  const Result result =
      run_kernel_tool({"--context", "ptrace,pid-namespace", "--scenario", "all",
                       "--runs", "2", path},
                      settings);
  const std::string arguments = fake_qemu_arguments();
  // The blanks on both sides show that each setting is a word of its own. The scenario "all" is
  // passed on as it is, not spelled out as a list.
  EXPECT_NE(arguments.find(" exec_tid_check.runs=2 "
                           "exec_tid_check.context=ptrace,pid-namespace "
                           "exec_tid_check.scenario=all "),
            std::string::npos)
      << arguments << result.describe();
}

// A list the guest's runner would refuse is refused before any boot, as
// the runner words it: in the guest it could only end without a verdict.
TEST_F(KernelTool, NameListTheRunnerWouldRefuseIsBadUsage) {
  const std::string path = write_file("bzImage", bzimage());
  // Shared by three refusals below, so a new scenario has to be added in one place.
  const std::string known_scenarios =
      " (known: main-waits, leader-exited, many-threads, racing-execs, "
      "creating-threads, or all)";
  // Each pair is one option with its value and the reason expected for it. A blank would split the
  // value into two words on the kernel's command line, so lists with blanks are refused as a
  // whole. "all" stands for every scenario only when it is alone; next to another name it is an
  // unknown scenario. The last row shows that the --junit file is also tried before a boot, not
  // after a long run.
  for (const auto &[option, reason] :
       std::vector<std::pair<std::string, std::string>>{
           {"--context=ptrace quiet", "--context is a list such as "
                                      "ptrace,seccomp-notify, not ptrace "
                                      "quiet"},
           {"--context=plain,chroot",
            "--context: unknown context chroot (known: plain, ptrace, "
            "seccomp-notify, pid-namespace, events) in plain,chroot"},
           {"--context=ptrace,,ptrace",
            "--context: context ptrace named twice in ptrace,,ptrace"},
           {"--context=,", "--context: no context in the list: ,"},
           {"--context=", "--context: no context in the list: "},
           {"--scenario=leader-gone",
            "--scenario: unknown scenario leader-gone" + known_scenarios +
                " in leader-gone"},
           {"--scenario=all,main-waits", "--scenario: unknown scenario all" +
                                             known_scenarios +
                                             " in all,main-waits"},
           {"--scenario=racing-execs,racing-execs",
            "--scenario: scenario racing-execs named twice in "
            "racing-execs,racing-execs"},
           {"--scenario=main-waits leader-exited",
            "--scenario is a list such as leader-exited,racing-execs, not "
            "main-waits leader-exited"},
           {"--scenario=", "--scenario: no scenario in the list: "},
           {"--filter=*(ptrace) *musl*",
            "--filter is a pattern without blanks or quotes, not *(ptrace) "
            "*musl*"},
           {"--junit=/nonexistent/report.xml",
            "--junit: cannot be written (No such file or directory): "
            "/nonexistent/report.xml"}}) {
    const Result result = run_kernel_tool({option, path});
    EXPECT_EQ(result.exit_status, 2) << result.describe();
    EXPECT_EQ(result.err, "exec-tid-check-kernel: " + reason + "\n" +
                              std::string(usage_line));
    EXPECT_EQ(result.out, "");
  }
}

// A shell command that prints count copies of a letter.
std::string letters(int count, char letter) {
  // printf pads an empty string to the wanted width with blanks and tr turns each blank into the
  // letter, so letters(3000, 'x') builds 3000 bytes without a loop. No line feed follows, which
  // lets a caller join several pieces into one console line.
  return "printf '%" + std::to_string(count) + "s' '' | tr ' ' " + letter +
         "\n";
}

// Only the start of a console line longer than the kept bound is kept for
// the diagnostics, marked as cut, as one line; so is the line begun when
// the guest stopped.
TEST_F(KernelTool, LongConsoleLineIsKeptCutAndMarkedAsOneLine) {
  const std::string path = write_file("bzImage", bzimage());
  // The first long line is ended by the guest, the second is still open when the script exits.
  // These are the two states in which a cut line can reach the diagnostics.
  const auto settings =
      fake_qemu("printf 'SeaBIOS\\r\\n'\n" + letters(3000, 'x') +
                "printf '\\r\\n'\n" + letters(5000, 'y'));
  const Result result = run_kernel_tool({path}, settings);
  EXPECT_EQ(result.exit_status, 3) << result.describe();
  EXPECT_EQ(result.out, "");
  // The count says 2 although three lines are shown: SeaBIOS and the x line were finished, and the
  // open y line is added after them. The sizes count the line's own bytes, without carriage return
  // and line feed.
  EXPECT_EQ(result.err,
            "exec-tid-check-kernel: the guest stopped without a report (a "
            "panic, a wrong image, or qemu refused it)\n"
            "exec-tid-check-kernel: the last 2 console lines:\n"
            "  SeaBIOS\n  " +
                std::string(1024, 'x') +
                " [line cut at 1024 of 3000 bytes]\n  " +
                std::string(1024, 'y') + " [line cut at 1024 of 5000 bytes]\n");
}

// A guest that writes without end and no line feed: the tool keeps only
// the start of the line and counts the rest. The stand-in reads the tool's
// peak memory once the tool has read nearly all of 256 MiB.
TEST_F(KernelTool, EndlessConsoleLineIsHeldInBoundedMemory) {
  const std::string path = write_file("bzImage", bzimage());
  const std::string peak = (scratch / "peak").string();
  // 268435456 bytes are 256 MiB. The sed command starts once the pipeline has ended, and by then
  // at most what the console's pipe can hold is still unread. $PPID is the process that started
  // the script, and VmHWM in its status file is its peak resident memory in kB.
  const auto settings = fake_qemu("head -c 268435456 /dev/zero | tr '\\0' z\n"
                                  "sed -n 's/^VmHWM:[[:space:]]*\\([0-9]*\\) "
                                  "kB$/\\1/p' /proc/$PPID/status >'" +
                                  peak + "'\n");
  const Result result = run_kernel_tool({path}, settings);
  EXPECT_EQ(result.exit_status, 3) << result.describe();
  // No line was ever finished, so the count is 0 and the open line alone is shown. The tool counts
  // the discarded bytes too, as the full 268435456 shows.
  EXPECT_EQ(result.err,
            "exec-tid-check-kernel: the guest stopped without a report (a "
            "panic, a wrong image, or qemu refused it)\n"
            "exec-tid-check-kernel: the last 0 console lines:\n  " +
                std::string(1024, 'z') +
                " [line cut at 1024 of 268435456 bytes]\n");
  const std::string peak_kb = read_file(peak);
  // std::stol() throws on an empty string, so a missing measurement has to end the test here.
  ASSERT_FALSE(peak_kb.empty());
  // The limit of 131072 kB is 128 MiB, half of what the guest wrote: a tool that kept the whole
  // line could not stay below it.
  EXPECT_LT(std::stol(peak_kb), 128 * 1024) << "peak " << peak_kb << " kB";
}

// A report line, or a kernel message inside the report, passes on whole
// whatever its length.
TEST_F(KernelTool, LongReportLinePassesOnWhole) {
  const std::string path = write_file("bzImage", bzimage());
  // The printf calls around letters() leave out the line feed, so the "# " and the 5000 letters
  // arrive as one report line, and "[    3.5] " with its 2000 letters as one kernel message. Both
  // are longer than the 1024 bytes at which the diagnostics cut a line.
  const auto settings = fake_qemu(
      "printf 'exec-tid-check-run: guest report begins\\r\\n'\n"
      "printf 'TAP version 13\\r\\n# '\n" +
      letters(5000, 'a') + "printf '\\r\\n[    3.5] '\n" + letters(2000, 'w') +
      "printf '\\r\\nok 1 /bin/exec-tid-check 2 runs: 2 ok\\r\\n'\n"
      "printf 'exec-tid-check-run: guest report ends, status 0\\r\\n'\n");
  const Result result = run_kernel_tool({"--runs", "2", path}, settings);
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(without_varying_numbers(result.out),
            "TAP version 13\n# " + std::string(5000, 'a') +
                "\nok 1 /bin/exec-tid-check 2 runs: 2 ok\n"
                "# qemu-system-x86_64 (tcg): the guest's runner started "
                "{seconds} s after qemu, whose guest ended at {seconds} s\n");
  // The bound applies to lines kept for the diagnostics, so this one has all of its 2000 letters.
  EXPECT_EQ(result.err, "console: [    3.5] " + std::string(2000, 'w') + "\n");
}

// One end marker and what the tool must make of it.
struct StatusCase {
  const char *name;
  const char *status; // the text after "status " on the end marker
  int exit_status;
  // The whole of standard error, empty when the status is a verdict.
  const char *err;
};

// Prints the case by its name in a failure message, in place of the raw bytes of the struct.
std::ostream &operator<<(std::ostream &stream, const StatusCase &item) {
  return stream << item.name;
}

class GuestStatus : public KernelTool,
                    public testing::WithParamInterface<StatusCase> {};

// The status on the end marker is the verdict only when it is 0 or 1, as
// a whole number; anything else is no verdict, never a silent 0.
TEST_P(GuestStatus, EndMarkerStatusIsReadAsAWholeNumber) {
  const StatusCase &item = GetParam();
  const std::string path = write_file("bzImage", bzimage());
  // The status is put between single quotes as an argument of printf, so "0 or so" stays one text
  // with its blanks. A case with a single quote in it would break the script.
  const auto settings = fake_qemu(
      "printf 'exec-tid-check-run: guest report begins\\r\\n'\n"
      "printf 'TAP version 13\\r\\n'\n"
      "printf 'exec-tid-check-run: guest report ends, status %s\\r\\n' '" +
      std::string(item.status) + "'\n");
  const Result result = run_kernel_tool({"--runs", "2", path}, settings);
  EXPECT_EQ(result.exit_status, item.exit_status) << result.describe();
  // The report is the same for each case: what came from the guest passes on and the timing line
  // follows even when there is no verdict.
  EXPECT_EQ(without_varying_numbers(result.out),
            "TAP version 13\n"
            "# qemu-system-x86_64 (tcg): the guest's runner started "
            "{seconds} s after qemu, whose guest ended at {seconds} s\n");
  EXPECT_EQ(result.err, item.err);
}

// "2" is a whole number but no verdict. "0 or so" begins with a 0 that a lenient number parser
// would accept and turn into a pass, and the empty status must not count as 0 either.
INSTANTIATE_TEST_SUITE_P(
    KernelTool, GuestStatus,
    testing::Values(
        StatusCase{"ZeroIsOk", "0", 0, ""},
        StatusCase{"OneIsNotOk", "1", 1, ""},
        StatusCase{"TwoIsNoVerdict", "2", 3,
                   "exec-tid-check-kernel: the guest's runner gave no verdict "
                   "(status 2)\n"},
        StatusCase{"WordIsNoVerdict", "done", 3,
                   "exec-tid-check-kernel: the guest's runner gave no verdict "
                   "(status done, not a whole number)\n"},
        StatusCase{"TrailingTextIsNoVerdict", "0 or so", 3,
                   "exec-tid-check-kernel: the guest's runner gave no verdict "
                   "(status 0 or so, not a whole number)\n"},
        StatusCase{"NoStatusIsNoVerdict", "", 3,
                   "exec-tid-check-kernel: the guest's runner gave no verdict "
                   "(status , not a whole number)\n"}),
    CaseName());

// A tiny x86-64 ELF file with one note segment; with_pvh puts the note that
// holds the PVH entry point into it.
std::string elf_kernel(bool with_pvh) {
  // Both kernels have a note of the same shape and differ in its type alone: 18 is the one that
  // holds the PVH entry point. With 17 the tool has to read the note, pass over it and find no
  // entry.
  const Elf64_Nhdr note{4, 4, with_pvh ? 18u : 17u};
  // The length 8 is needed because the text has zero bytes in it; without it the string would end
  // after "Xen". The first four bytes are the name with its final zero, the other four the note's
  // content, as the sizes 4 and 4 in the header say.
  const std::string note_bytes =
      std::string(reinterpret_cast<const char *>(&note), sizeof note) +
      std::string("Xen\0\0\0\0\1", 8);
  // The note lies right after the ELF header and one program header, at 64 + 56 = 120, and is 12 +
  // 8 = 20 bytes long.
  return vmlinux_with_notes(
      {{sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr), note_bytes.size()}},
      note_bytes);
}

// A way to build a bzImage, and whether the tool can unpack it.
struct UnpackCase {
  const char *name;
  bool with_pvh;        // the vmlinux has a PVH entry point
  const char *compress; // a shell command from stdin to stdout
  bool size_appended;   // the build appends the size, as for all but gzip
  int size_error;       // added to the appended size
  const char *accel;
  bool unpacked; // qemu gets the vmlinux, not the bzImage
};

std::ostream &operator<<(std::ostream &stream, const UnpackCase &item) {
  return stream << item.name;
}

// Adds the building of a compressed image to the single-kernel fixture.
class Unpacking : public KernelTool,
                  public testing::WithParamInterface<UnpackCase> {
protected:
  // A bzImage of boot protocol 2.15 with one setup sector, whose payload is
  // the vmlinux compressed.
  std::string bzimage_holding(const std::string &vmlinux,
                              const UnpackCase &item) {
    // The compressor runs as a shell command between two files, so the bytes are those of the real
    // programs. The command has to read standard input and write standard output.
    write_file("vmlinux", vmlinux);
    const std::string command = std::string(item.compress) + " <'" +
                                (scratch / "vmlinux").string() + "' >'" +
                                (scratch / "payload").string() + "'";
    // EXPECT and not ASSERT: the ASSERT macros return without a value, which a function that
    // returns a string cannot do.
    EXPECT_EQ(system(command.c_str()), 0) << command;
    std::string payload = read_file(scratch / "payload");
    // The size of the unpacked kernel goes behind the payload as four little-endian bytes. A gzip
    // stream already ends in such a field, so nothing is added for it. With size_error 1 the field
    // promises one byte more than the decompressor will deliver.
    if (item.size_appended) {
      payload.append(4, '\0');
      put_little_endian(payload, payload.size() - 4,
                        static_cast<uint32_t>(vmlinux.size()) +
                            static_cast<uint32_t>(item.size_error),
                        4);
    }
    return write_file("bzImage", bzimage_with_payload(payload));
  }
};

// Under TCG the tool decompresses a bzImage's payload itself and qemu
// boots the vmlinux through PVH; where that cannot be, the bzImage boots.
TEST_P(Unpacking, BootsTheUnpackedVmlinuxOnlyWhereItCan) {
  const UnpackCase &item = GetParam();
  const std::string vmlinux = elf_kernel(item.with_pvh);
  const std::string path = bzimage_holding(vmlinux, item);
  const std::string seen = (scratch / "kernel.seen").string();
  // The script walks through its arguments and copies the file named after -kernel while the tool
  // is still running, because the name may be valid for that time alone. Then it prints a complete
  // report, so that the run ends with a verdict.
  const auto settings = fake_qemu(
      "while [ $# -gt 0 ]; do\n"
      "  [ \"$1\" = -kernel ] && cat \"$2\" >'" +
      seen +
      "'\n"
      "  shift\n"
      "done\n"
      "printf 'exec-tid-check-run: guest report begins\\r\\n'\n"
      "printf 'TAP version 13\\r\\n1..1\\r\\n'\n"
      "printf 'ok 1 /bin/exec-tid-check 2 runs: 2 ok\\r\\n'\n"
      "printf 'exec-tid-check-run: guest report ends, status 0\\r\\n'\n");
  const Result result =
      run_kernel_tool({"--runs", "2", "--accel", item.accel, path}, settings);
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  // The timing line tells which of the two ways was taken, and the expected text follows the case.
  const std::string how =
      std::string(item.accel) +
      (item.unpacked ? ", the unpacked vmlinux through PVH" : "");
  EXPECT_EQ(without_varying_numbers(result.out),
            "TAP version 13\n1..1\nok 1 /bin/exec-tid-check 2 runs: 2 ok\n"
            "# qemu-system-x86_64 (" +
                how +
                "): the guest's runner started {seconds} s after qemu, whose "
                "guest ended at {seconds} s\n");
  // Falling back to the bzImage is no error and must be silent.
  EXPECT_EQ(result.err, "");
  // The decisive check: the bytes qemu was given are either the exact vmlinux that went into the
  // payload or the unchanged bzImage.
  EXPECT_EQ(read_file(seen), item.unpacked ? vmlinux : read_file(path));
}

// The first two cases unpack. The other four each differ from the xz case in a single point: no
// PVH entry, a size that is off by one, a payload in no known format, or kvm in place of tcg. A
// failure thus points at one condition.
INSTANTIATE_TEST_SUITE_P(
    KernelTool, Unpacking,
    testing::Values(UnpackCase{"XzPayloadWithPvhEntryBootsUnpacked", true,
                               "xz -c --check=crc32", true, 0, "tcg", true},
                    UnpackCase{"GzipPayloadWithPvhEntryBootsUnpacked", true,
                               "gzip -c", false, 0, "tcg", true},
                    UnpackCase{"KernelWithoutPvhEntryBootsAsItIs", false,
                               "xz -c --check=crc32", true, 0, "tcg", false},
                    UnpackCase{"PayloadOfAnotherSizeThanItSaysBootsAsItIs",
                               true, "xz -c --check=crc32", true, 1, "tcg",
                               false},
                    UnpackCase{"UnknownCompressionBootsAsItIs", true, "cat",
                               true, 0, "tcg", false},
                    UnpackCase{"KvmBootsTheBzImageAsItIs", true,
                               "xz -c --check=crc32", true, 0, "kvm", false}),
    CaseName());

// What the tool must start for one kind of image.
struct MachineCase {
  const char *name;
  // A function and not the bytes, so the image is built when its test runs.
  std::string (*image)();
  const char *qemu;
  const char *machine_words; // qemu's arguments from the machine on
  const char *command_line;  // the kernel's, up to the runs
  const char *header;        // the tool's lines after "TAP version 13"
};

std::ostream &operator<<(std::ostream &stream, const MachineCase &item) {
  return stream << item.name;
}

class Machines : public KernelTool,
                 public testing::WithParamInterface<MachineCase> {};

// Expected right after the version line from machines that start with -smp 1, and absent from the
// others.
constexpr char one_cpu_note[] = "# one CPU: the race between the two threads "
                                "is decided by the scheduler alone\n";

// Each image is recognised by its own header and boots as its machine's
// row says; a one-CPU machine's report says so in its header.
TEST_P(Machines, ImageBootsOnItsOwnMachine) {
  const MachineCase &item = GetParam();
  const std::string path = write_file("kernel", item.image());
  // The second argument is the program name that the script takes on. If the tool chose another
  // qemu for the image, this script would not run.
  const auto settings = fake_qemu(
      "printf 'exec-tid-check-run: guest report begins\\r\\n'\n"
      "printf 'TAP version 13\\r\\n1..1\\r\\n'\n"
      "printf 'ok 1 /bin/exec-tid-check 2 runs: 2 ok\\r\\n'\n"
      "printf 'exec-tid-check-run: guest report ends, status 0\\r\\n'\n",
      item.qemu);
  const Result result = run_kernel_tool({"--runs", "2", path}, settings);
  // A guest of another architecture needs a runner built for it. Where this tree has none the case
  // is skipped with the tool's own explanation, not failed.
  if (lacks_guest_runner(result)) {
    GTEST_SKIP() << result.err;
  }
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(without_varying_numbers(result.out),
            std::string("TAP version 13\n") + item.header +
                "1..1\nok 1 /bin/exec-tid-check 2 runs: 2 ok\n# " + item.qemu +
                " (tcg): the guest's runner started {seconds} s after qemu, "
                "whose guest ended at {seconds} s\n");
  EXPECT_EQ(result.err, "");
  const std::string arguments = fake_qemu_arguments();
  // Compared from the first argument on, so the accelerator, the machine's words and the memory
  // size have to follow each other in this order.
  EXPECT_EQ(arguments.rfind(std::string("-accel\ntcg\n") + item.machine_words +
                                "-m\n512M\n",
                            0),
            0u)
      << arguments;
  // The console's name comes first and the common words follow it directly, so no machine may slip
  // in a word between them.
  EXPECT_NE(arguments.find(std::string(item.command_line) +
                           " quiet panic=-1 exec_tid_check.runs=2 norandmaps"),
            std::string::npos)
      << arguments;
}

// Each row repeats the arguments in the form the script records them, one a line. The RISC-V and
// MIPS rows are those with one CPU and therefore the ones that expect the note.
INSTANTIATE_TEST_SUITE_P(
    KernelTool, Machines,
    testing::Values(
        MachineCase{"Arm64Image", arm64_image, "qemu-system-aarch64",
                    "-M\nvirt\n-cpu\nmax,pauth-impdef=on\n-smp\n2\n",
                    "console=ttyAMA0", ""},
        MachineCase{"ArmZImage", zimage, "qemu-system-arm",
                    "-M\nvirt\n-cpu\ncortex-a15\n-smp\n2\n", "console=ttyAMA0",
                    ""},
        MachineCase{"BzImageWithout64BitEntryIsI386", bzimage_32,
                    "qemu-system-i386", "-M\npc\n-smp\n2\n", "console=ttyS0",
                    ""},
        MachineCase{"Ppc64leElf", ppc64le_vmlinux, "qemu-system-ppc64",
                    "-M\npseries,x-vof=on,cap-cfpc=broken,cap-sbbc=broken,cap-"
                    "ibs=broken,cap-ccf-assist=off\n-smp\n2\n",
                    "console=hvc0", ""},
        MachineCase{"S390xImage", s390x_image, "qemu-system-s390x",
                    "-M\ns390-ccw-virtio\n-smp\n2\n", "console=ttysclp0", ""},
        MachineCase{"RiscvImageOnOneCpu", riscv_image, "qemu-system-riscv64",
                    "-M\nvirt\n-bios\ndefault\n-smp\n1\n", "console=ttyS0",
                    one_cpu_note},
        MachineCase{"Mips64elElfOnOneCpu", mips64el_vmlinux,
                    "qemu-system-mips64el", "-M\nmalta\n-cpu\n5KEc\n-smp\n1\n",
                    "console=ttyS0", one_cpu_note}),
    CaseName());

// Another byte order, class or machine than a row's is no image of it.
// (An x86-64 ELF file is told apart further: uml_test.cpp.)
TEST_F(KernelTool, ElfKernelOfAnotherKindIsNoKernelImage) {
  // Each image is one property away from one that boots. The first is 64-bit with machine number
  // 0x0015, 21, but big-endian, where the tool boots the little-endian kind. The second has
  // machine number 8 in little-endian order, but the 32-bit class.
  for (const std::string &image :
       {elf_image('\x02', '\x02', "\x00\x15"s),  // big-endian POWER
        elf_image('\x01', '\x01', "\x08\x00"s)}) // 32-bit MIPS
  {
    const std::string path = write_file("vmlinux", image);
    const Result result = run_kernel_tool({path});
    EXPECT_EQ(result.exit_status, 2) << result.describe();
    EXPECT_EQ(result.err, "exec-tid-check-kernel: " + path + cannot_boot);
  }
}

// An x86-64 vmlinux with a PVH entry is an x86_64 image: qemu boots the
// file as it is. Its bytes where a bzImage's setup header lies are no
// sizes to check it by.
TEST_F(KernelTool, X86_64VmlinuxWithAPvhEntryBootsAsItIs) {
  // The headers and the note take 64 + 56 + 20 = 140 bytes, so offset 0x1f4 (500), where a bzImage
  // declares its size, falls into the 0xff bytes. Read as a size they would be enormous, and the
  // file would be refused as truncated.
  const std::string path =
      write_file("vmlinux", elf_kernel(true) + std::string(4096, '\xff'));
  // qemu boots the file the tool checked, through the tool's descriptor.
  const std::string seen = (scratch / "kernel.seen").string();
  // The argument after -kernel leads through a descriptor, so the script resolves it with readlink
  // -f to learn which file is behind it.
  const auto settings =
      fake_qemu("while [ $# -gt 0 ]; do\n"
                "  [ \"$1\" = -kernel ] && readlink -f \"$2\" >'" +
                seen +
                "'\n"
                "  shift\n"
                "done\n" +
                guest_report_script(0));
  const Result result = run_kernel_tool({"--runs", "2", path}, settings);
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(result.err, "");
  // The original path has to come back; an unpacked or copied file would give another name.
  EXPECT_EQ(read_file(seen), path + "\n") << fake_qemu_arguments();
}

// What follows the name of qemu in the last line of a kernel's section, with the seconds already
// replaced by markers.
constexpr char timing_line[] =
    " (tcg): the guest's runner started {seconds} s after qemu, whose guest "
    "ended at {seconds} s\n";

// One report for all: in the order the kernels were named, whichever
// ends first; the points numbered on, each naming its kernel's release; a
// kernel without a verdict is a point of its own, with its last console
// lines, and the others go on.
TEST_F(SeveralKernels, OneReportInTheOrderNamed) {
  const auto settings = fake_qemus();
  // The pause makes the first kernel the last to finish when the guests run at once. Its section
  // must still come first, so the tool has to hold back the reports of the others.
  const std::string first =
      kernel("first", bzimage(),
             "sleep 1\n" +
                 reporting("ok 1 /bin/exec-tid-check 2 runs: 2 ok\\r\\n", 0));
  // Its result is followed by a YAML block, which has to stay attached to the point when the
  // number changes from 1 to 2.
  const std::string second =
      kernel("second", elf_image('\x02', '\x01', "\x08\x00"s),
             reporting("not ok 1 /bin/exec-tid-check-mips64el 2 runs: 1 ok, 1 "
                       "fail\\r\\n  ---\\r\\n  first fail:\\r\\n    stderr: "
                       "\"FAIL\"\\r\\n  ...\\r\\n",
                       1));
  // Never starts a report. The double quotes and the tab in its last line are characters that need
  // escaping inside a quoted YAML text.
  const std::string third = kernel(
      "third", arm64_image(),
      "printf 'EFI stub\\r\\nKernel panic - not syncing: \"no init\"\\tnow"
      "\\r\\n'\n");
  const Result result =
      run_kernel_tool({"--runs", "2", first, second, third}, settings);
  // The second and third images need guest runners for mips64el and aarch64, which a tree may
  // lack.
  if (lacks_guest_runner(result)) {
    GTEST_SKIP() << result.err;
  }
  // One point that is not ok outweighs both the kernel that passed and the one that gave no
  // verdict.
  EXPECT_EQ(result.exit_status, 1) << result.describe();
  const std::string stopped = "the guest stopped without a report (a panic, a "
                              "wrong image, or qemu refused it)";
  // The version line appears once, and the single plan 1..3 at the end takes the place of the
  // guests' own plans, because the number of points is known only when all have finished. Points 1
  // and 2 carry the release from the guest's "# kernel" line; point 3 has none and is named by its
  // path. In its console lines the quotes become \" and the tab becomes \x09.
  EXPECT_EQ(
      without_varying_numbers(result.out),
      "TAP version 13\n"
      "# image 1 of 3: " +
          first +
          " (x86_64)\n"
          "# kernel first #1 SMP\n"
          "ok 1 first /bin/exec-tid-check 2 runs: 2 ok\n"
          "# qemu-system-x86_64" +
          timing_line + "# image 2 of 3: " + second +
          " (mips64el)\n"
          "# kernel second #1 SMP\n" +
          one_cpu_note +
          "not ok 2 second /bin/exec-tid-check-mips64el 2 runs: 1 ok, 1 "
          "fail\n"
          "  ---\n  first fail:\n    stderr: \"FAIL\"\n  ...\n"
          "# qemu-system-mips64el" +
          timing_line + "# image 3 of 3: " + third +
          " (aarch64)\n"
          "not ok 3 " +
          third + ": " + stopped +
          "\n"
          "  ---\n"
          "  image: \"" +
          third +
          "\"\n"
          "  failure: \"" +
          stopped +
          "\"\n"
          "  console:\n"
          "    - \"EFI stub\"\n"
          "    - \"Kernel panic - not syncing: \\\"no init\\\"\\x09now\"\n"
          "  ...\n"
          "1..3\n"
          "# 3 kernels: 1 ok, 1 not ok, 1 without a verdict; {seconds} "
          "s\n");
  // The third kernel's failure is told in the report, so it is not repeated here.
  EXPECT_EQ(result.err, "");
}

// Kernel messages inside a report go to standard error, named by the
// kernel's place in the call.
TEST_F(SeveralKernels, KernelMessagesNameTheirKernel) {
  const auto settings = fake_qemus();
  // Both guests print the same lines, so only the number after "console" can tell them apart.
  const std::string guest = reporting(
      "[    3.5] a warning\\r\\nok 1 /bin/exec-tid-check 2 runs: 2 ok\\r\\n",
      0);
  const std::string first = kernel("first", bzimage(), guest);
  const std::string second = kernel("second", bzimage(), guest);
  const Result result =
      run_kernel_tool({"--runs", "2", first, second}, settings);
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  // The guests run at once: their messages come in either order.
  std::vector<std::string> messages;
  std::istringstream lines(result.err);
  for (std::string line; std::getline(lines, line);) {
    messages.push_back(line);
  }
  // Sorting takes the scheduler's choice out of the comparison.
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages,
            (std::vector<std::string>{"console 1: [    3.5] a warning",
                                      "console 2: [    3.5] a warning"}))
      << result.err;
  // One plan for both guests, with the summary right behind it. The search stops before the time,
  // which varies.
  EXPECT_NE(result.out.find("\n1..2\n# 2 kernels: 2 ok, 0 not ok, 0 without "
                            "a verdict; "),
            std::string::npos)
      << result.out;
}

// Only when no kernel gave a verdict is the status 3.
TEST_F(SeveralKernels, NoKernelWithAVerdictIsStatus3) {
  const auto settings = fake_qemus();
  // The two scripts end with different exit statuses. Neither counts as a verdict, since both
  // ended without a report.
  const std::string first = kernel("first", bzimage(), "exit 0\n");
  const std::string second = kernel("second", bzimage(), "exit 1\n");
  const Result result = run_kernel_tool({first, second}, settings);
  EXPECT_EQ(result.exit_status, 3) << result.describe();
  EXPECT_NE(result.out.find("\n1..2\n# 2 kernels: 0 ok, 0 not ok, 2 without a "
                            "verdict; "),
            std::string::npos)
      << result.out;
}

// Every image is checked before any boots: each bad one is named, and no
// qemu starts.
TEST_F(SeveralKernels, BadImagesAreEachNamedAndNothingBoots) {
  const auto settings = fake_qemus();
  // Named first on purpose of the order: if the images were checked one by one just before their
  // boots, this one would already be running when the others are refused.
  const std::string good = kernel("good", bzimage(), reporting("", 0));
  const std::string text = write_file("notes.txt", "not a kernel\n");
  const std::string missing = (scratch / "missing").string();
  const Result result = run_kernel_tool({good, text, missing}, settings);
  EXPECT_EQ(result.exit_status, 2) << result.describe();
  EXPECT_EQ(result.out, "");
  // Both bad images are named in the order of the call, so the check goes on after the first
  // mistake.
  EXPECT_EQ(result.err, "exec-tid-check-kernel: " + text + cannot_boot +
                            "exec-tid-check-kernel: no such file: " + missing +
                            "\n");
  EXPECT_FALSE(std::filesystem::exists(scratch / "good.pid"));
}

// A --jobs value, the number of kernels, and the number of guests that must overlap. The last is
// an exact value, not a bound: a tool that ran fewer at once would fail too.
struct JobsCase {
  const char *name;
  const char *jobs;
  int kernels;
  int most_at_once;
};

std::ostream &operator<<(std::ostream &stream, const JobsCase &item) {
  return stream << item.name;
}

class Jobs : public SeveralKernels,
             public testing::WithParamInterface<JobsCase> {};

// --jobs bounds the guests that run at once, and that many do. Each fake
// guest counts the guests running while it runs (for a second).
TEST_P(Jobs, BoundTheGuestsRunningAtOnce) {
  const JobsCase &item = GetParam();
  const auto settings = fake_qemus();
  // Each guest marks itself with a file named by its process number, waits a second so that the
  // others started with it are there as well, then appends the number of such files to a common
  // list. It removes its mark before it reports, so a guest started afterwards does not count it.
  const std::string counting =
      "touch '" + scratch.string() +
      "'/running.$$\n"
      "sleep 1\n"
      "ls '" +
      scratch.string() + "' | grep -c '^running' >>'" + scratch.string() +
      "'/counts\n"
      "rm '" +
      scratch.string() + "'/running.$$\n" +
      reporting("ok 1 /bin/exec-tid-check 2 runs: 2 ok\\r\\n", 0);
  std::vector<std::string> arguments{"--runs", "2", "--jobs", item.jobs};
  for (int index = 0; index < item.kernels; ++index) {
    arguments.push_back(
        kernel("kernel" + std::to_string(index), bzimage(), counting));
  }
  const Result result = run_kernel_tool(arguments, settings);
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  // The list has one number for each guest that ran. With two jobs and three kernels the first
  // pair sees 2, and the highest number read is the result.
  std::istringstream counts(read_file(scratch / "counts"));
  int most = 0;
  int seen = 0;
  for (int count = 0; counts >> count; ++seen) {
    most = std::max(most, count);
  }
  // Guards the check below: a guest that never ran would leave no number and could hide a wrong
  // maximum.
  EXPECT_EQ(seen, item.kernels);
  EXPECT_EQ(most, item.most_at_once);
}

INSTANTIATE_TEST_SUITE_P(KernelTool, Jobs,
                         testing::Values(JobsCase{"OneAtATime", "1", 3, 1},
                                         JobsCase{"TwoOfThreeAtOnce", "2", 3,
                                                  2},
                                         JobsCase{"AllAtOnce", "3", 3, 3}),
                         CaseName());

// An interrupt stops every qemu; the kernels that had not ended are marked
// so, and the report bails out.
TEST_F(SeveralKernels, InterruptStopsEveryQemu) {
  const auto settings = fake_qemus();
  const std::string first = kernel("first", bzimage(), "exec sleep 600\n");
  const std::string second = kernel("second", bzimage(), "exec sleep 600\n");
  Invocation request;
  request.path = kernel_tool();
  request.argv = std::vector<std::string>{kernel_tool(), first, second};
  request.env = environment_with(settings);
  // Signals the tool once both guests have recorded their process numbers, after at most 10 s. A
  // signal sent earlier could meet a tool with one qemu or none, and the test would not show that
  // several are stopped.
  request.while_running = [this](pid_t pid) {
    for (int wait = 0;
         wait < 200 && (guest_pid("first") == 0 || guest_pid("second") == 0);
         ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGTERM);
  };
  const Result result = run(request);
  EXPECT_EQ(result.exit_status, 128 + SIGTERM) << result.describe();
  // Neither guest had begun its report, so the tool marks each kernel as one point and writes the
  // plan itself, after the points.
  EXPECT_EQ(result.out, "TAP version 13\nnot ok 1 " + first +
                            " # interrupted\nnot ok 2 " + second +
                            " # interrupted\n1..2\nBail out! interrupted by "
                            "SIGTERM\n");
  // A search and not a comparison of the whole, since other lines may stand before this message.
  EXPECT_NE(result.err.find("exec-tid-check-kernel: interrupted by SIGTERM; "
                            "every qemu is stopped\n"),
            std::string::npos)
      << result.err;
  EXPECT_FALSE(is_running(guest_pid("first"))) << guest_pid("first");
  EXPECT_FALSE(is_running(guest_pid("second"))) << guest_pid("second");
}

// An image with a declared size, and the message that tells how far the tool got with it.
struct SizeCase {
  const char *name;
  std::string image;
  std::string refusal; // after "exec-tid-check-kernel: ", {path} first
};

std::ostream &operator<<(std::ostream &stream, const SizeCase &item) {
  return stream << item.name;
}

// A bzImage of boot protocol version with the setup sectors and syssize
// (16-byte paragraphs) given, at the field's width for that protocol.
std::string bzimage_declaring(uint32_t version, char setup_sects,
                              uint32_t syssize, size_t syssize_bytes) {
  // Starts from the ordinary test image, 1024 bytes long, and rewrites three header fields without
  // changing the length. What the header declares and what the file holds can thus disagree.
  std::string image = bzimage();
  image[0x1f1] = setup_sects;
  // Version 0x20f is protocol 2.15 and 0x202 is 2.02. It decides how many bytes of syssize count.
  put_little_endian(image, 0x206, version, 2);
  put_little_endian(image, 0x1f4, syssize, syssize_bytes);
  return image;
}

class ImageSize : public KernelTool,
                  public testing::WithParamInterface<SizeCase> {};

// A file shorter than its header declares is refused before any boot; one
// that is whole goes on, here to a qemu that is not installed.
TEST_P(ImageSize, ShorterThanTheHeaderDeclaresIsBadInput) {
  const SizeCase &item = GetParam();
  const std::string path = write_file("Image", item.image);
  // With no qemu on PATH both outcomes end in status 2, and the message tells them apart:
  // "truncated" means the size check refused the file, "not installed" means the file passed it.
  const Result result = run_kernel_tool({path}, {"PATH=" + scratch.string()});
  EXPECT_EQ(result.exit_status, 2) << result.describe();
  std::string expected = item.refusal;
  // The cases are built before a test has its scratch directory, so {path}, six characters, stands
  // for the image's path until here. The messages about qemu do not begin with it and stay as they
  // are.
  if (expected.rfind("{path}", 0) == 0) {
    expected.replace(0, 6, path);
  }
  EXPECT_EQ(result.err, "exec-tid-check-kernel: " + expected);
  EXPECT_EQ(result.out, "");
}

// This and the two messages below stand for success in these cases: the tool got past the size
// check and then found no qemu to start.
constexpr char no_pc[] = "qemu-system-x86_64 is not installed (Debian "
                         "package qemu-system-x86)\n";
constexpr char no_virt[] = "qemu-system-aarch64 is not installed (Debian "
                           "package qemu-system-arm)\n";
constexpr char no_riscv_virt[] = "qemu-system-riscv64 is not installed "
                                 "(Debian package qemu-system-misc)\n";

// A bzImage declares (setup sectors + 1) * 512 + syssize * 16 bytes: with 1 and 100 that is 1024 +
// 1600 = 2624. The old protocol reads just the low half of 0xffff0064, which is 100 again. Zero
// setup sectors count as four, so 5 * 512 = 2560. A file of 1024 + 1472 bytes with 1024 declared
// is longer than needed and passes. For arm64 and RISC-V 0x1400 is 5120 bytes of file, while the
// second number, 0x2000, is larger than the whole file and must not matter.
INSTANTIATE_TEST_SUITE_P(
    KernelTool, ImageSize,
    testing::Values(
        SizeCase{
            "BzImageCutShort", bzimage_declaring(0x20f, 1, 100, 4),
            "{path} is truncated: its header declares 2624 bytes, the file "
            "has 1024\n"},
        // Before protocol 2.04 syssize has 16 bits: the next two bytes are
        // another field's.
        SizeCase{
            "BzImageOfAnOldProtocolCutShort",
            bzimage_declaring(0x202, 1, 0xffff0064, 4),
            "{path} is truncated: its header declares 2624 bytes, the file "
            "has 1024\n"},
        SizeCase{
            "BzImageWithNoSetupSectsCountsFour",
            bzimage_declaring(0x20f, 0, 0, 4),
            "{path} is truncated: its header declares 2560 bytes, the file "
            "has 1024\n"},
        SizeCase{"BzImageWithMoreThanItDeclaresBoots",
                 bzimage_declaring(0x20f, 1, 0, 4) + std::string(1472, '\0'),
                 no_pc},
        SizeCase{
            "Arm64ImageCutShort", arm64_image_declaring(0x1400, 0x2000),
            "{path} is truncated: its header declares 5120 bytes, the file "
            "has 1024\n"},
        SizeCase{"WholeArm64ImageBoots", arm64_image_declaring(0x400, 0x2000),
                 no_virt},
        // Its image_size counts the memory it takes, BSS included: never
        // the file's size.
        SizeCase{"Arm64ImageWithoutEfiStubBoots", arm64_image(), no_virt},
        SizeCase{
            "RiscvImageCutShort", riscv_image_declaring(0x1400, 0x2000),
            "{path} is truncated: its header declares 5120 bytes, the file "
            "has 1024\n"},
        SizeCase{"WholeRiscvImageBoots", riscv_image_declaring(0x400, 0x2000),
                 no_riscv_virt},
        SizeCase{"RiscvImageWithoutEfiStubBoots", riscv_image(),
                 no_riscv_virt}),
    CaseName());

// --bisect: the statuses git bisect run reads, for each way a call ends.
// A kernel to check, by its file name: its bytes (none: no file at all)
// and what its stand-in guest does.
struct BisectKernel {
  std::string name;
  // An empty optional and an empty string differ: the first leaves the path without a file, the
  // second writes a file of no bytes.
  std::optional<std::string> image;
  std::string guest;
};

// A call and its two statuses, so that each row shows how --bisect translates the ordinary one.
struct BisectCase {
  const char *name;
  std::vector<std::string> arguments; // before the kernels
  std::vector<BisectKernel> kernels;
  int status;        // without --bisect
  int bisect_status; // with --bisect after the kernels
};

std::ostream &operator<<(std::ostream &stream, const BisectCase &item) {
  return stream << item.name;
}

class Bisect : public SeveralKernels,
               public testing::WithParamInterface<BisectCase> {
public:
  // Static and public, like the two below, because the table of cases and the tests of the
  // progress line use them without an object of this fixture.
  static std::string ok_guest() {
    return reporting("ok 1 /bin/exec-tid-check 2 runs: 2 ok\\r\\n", 0);
  }
  static std::string not_ok_guest() {
    return reporting("not ok 1 /bin/exec-tid-check 2 runs: 1 ok, 1 fail\\r\\n",
                     1);
  }
  // The report is complete, but 2 on its end marker is no verdict.
  static std::string no_verdict_guest() { return reporting("", 2); }
};

// Only the status differs: what the tool says is the same with --bisect,
// and a --bisect after a mistake counts as much as one before it.
TEST_P(Bisect, StatusIsWhatGitBisectRunReads) {
  const BisectCase &item = GetParam();
  const auto settings = fake_qemus();
  std::vector<std::string> arguments = item.arguments;
  for (const BisectKernel &named : item.kernels) {
    // For a missing image only the path goes into the call; kernel() would create the file.
    if (named.image) {
      arguments.push_back(kernel(named.name, *named.image, named.guest));
    } else {
      arguments.push_back((scratch / named.name).string());
    }
  }
  // The plain run comes first with the same files. The option is then added behind the kernels,
  // where the tool meets it after a mistake earlier in the call and must still take its status
  // from it.
  const Result plain = run_kernel_tool(arguments, settings);
  arguments.emplace_back("--bisect");
  const Result bisect = run_kernel_tool(arguments, settings);
  EXPECT_EQ(plain.exit_status, item.status) << plain.describe();
  EXPECT_EQ(bisect.exit_status, item.bisect_status) << bisect.describe();
  // The guests run twice, so their times differ and have to be taken out before the reports can be
  // compared.
  EXPECT_EQ(without_varying_numbers(bisect.out),
            without_varying_numbers(plain.out));
  EXPECT_EQ(bisect.err, plain.err);
  for (const BisectKernel &named : item.kernels) {
    // A guest that was never started has the process number 0, for which is_running() is false, so
    // the check also holds for calls that were refused.
    EXPECT_FALSE(is_running(guest_pid(named.name))) << named.name;
  }
}

const std::string panic_guest =
    "printf 'Kernel panic - not syncing: VFS: Unable to mount root fs\\r\\n'\n";

// git bisect run takes 0 as good, 125 as "skip this commit", other values from 1 to 127 as bad,
// and 128 or more as a reason to stop. Status 2 therefore splits: an image that is missing, empty
// or cut short comes from a failed build and gives 125, while a wrong option or a file of another
// kind would fail at each commit and gives 128. With several kernels one not ok gives 1 whatever
// the rest did, and one ok beside one without a verdict is 1 normally but 125 here.
INSTANTIATE_TEST_SUITE_P(
    KernelTool, Bisect,
    testing::Values(
        BisectCase{"OkIsGood",
                   {"--runs", "2"},
                   {{"bzImage", bzimage(), Bisect::ok_guest()}},
                   0,
                   0},
        BisectCase{"NotOkIsBad",
                   {"--runs", "2"},
                   {{"bzImage", bzimage(), Bisect::not_ok_guest()}},
                   1,
                   1},
        BisectCase{"NoBootIsSkipped",
                   {},
                   {{"bzImage", bzimage(), "exit 0\n"}},
                   3,
                   125},
        BisectCase{"PanicIsSkipped",
                   {},
                   {{"bzImage", bzimage(), panic_guest}},
                   3,
                   125},
        BisectCase{"HungGuestIsSkipped",
                   {"--timeout", "1"},
                   {{"bzImage", bzimage(), "echo SeaBIOS\nexec sleep 600\n"}},
                   3,
                   125},
        BisectCase{"RunnerWithoutAVerdictIsSkipped",
                   {},
                   {{"bzImage", bzimage(), Bisect::no_verdict_guest()}},
                   3,
                   125},
        BisectCase{"MissingImageIsSkipped", {}, {{"bzImage", {}, ""}}, 2, 125},
        BisectCase{"EmptyImageIsSkipped", {}, {{"bzImage", "", ""}}, 2, 125},
        BisectCase{"TruncatedImageIsSkipped",
                   {},
                   {{"bzImage", bzimage_declaring(0x20f, 1, 100, 4), ""}},
                   2,
                   125},
        BisectCase{"FileOfAnotherKindStops",
                   {},
                   {{"notes.txt", "not a kernel\n", ""}},
                   2,
                   128},
        BisectCase{"ArchOfAnotherImageStops",
                   {"--arch", "aarch64"},
                   {{"bzImage", bzimage(), ""}},
                   2,
                   128},
        BisectCase{"UnknownOptionStops",
                   {"--frobnicate"},
                   {{"bzImage", bzimage(), ""}},
                   2,
                   128},
        BisectCase{"BadCountBeforeBisectStops",
                   {"--runs", "0"},
                   {{"bzImage", bzimage(), ""}},
                   2,
                   128},
        BisectCase{"OneOkOneWithoutAVerdictIsSkipped",
                   {"--runs", "2"},
                   {{"first", bzimage(), Bisect::ok_guest()},
                    {"second", bzimage(), panic_guest}},
                   1,
                   125},
        BisectCase{"OneNotOkOneWithoutAVerdictIsBad",
                   {"--runs", "2"},
                   {{"first", bzimage(), Bisect::not_ok_guest()},
                    {"second", bzimage(), panic_guest}},
                   1,
                   1},
        BisectCase{"NoKernelWithAVerdictIsSkipped",
                   {},
                   {{"first", bzimage(), "exit 0\n"},
                    {"second", bzimage(), panic_guest}},
                   3,
                   125},
        BisectCase{"SeveralImagesMissingOrCutAreSkipped",
                   {},
                   {{"first", bzimage(), Bisect::ok_guest()},
                    {"second", {}, ""},
                    {"third", "", ""}},
                   2,
                   125},
        BisectCase{"AnImageOfAnotherKindAmongSeveralStops",
                   {},
                   {{"first", {}, ""}, {"notes.txt", "not a kernel\n", ""}},
                   2,
                   128}),
    CaseName());

// An interrupt stops the bisection, whatever its signal: 128, not 128 + N.
TEST_F(SeveralKernels, InterruptUnderBisectStops) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    const auto settings = fake_qemus();
    const std::string image = kernel("bzImage", bzimage(), "exec sleep 600\n");
    // A process number from an earlier guest would end the wait below at once, and the signal
    // could arrive before qemu is up.
    std::filesystem::remove(scratch / "bzImage.pid");
    Invocation request;
    request.path = kernel_tool();
    request.argv = std::vector<std::string>{kernel_tool(), "--bisect", image};
    request.env = environment_with(settings);
    request.while_running = [this, signal](pid_t pid) {
      for (int wait = 0; wait < 200 && guest_pid("bzImage") == 0; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      kill(pid, signal);
    };
    const Result result = run(request);
    EXPECT_EQ(result.exit_status, 128) << result.describe();
    // The guest printed no plan, so the tool writes 1..1 itself after the marked point.
    EXPECT_EQ(result.out, "TAP version 13\nnot ok 1 " + image +
                              " # interrupted\n1..1\nBail out! interrupted "
                              "by " +
                              "SIG" + sigabbrev_np(signal) + "\n");
    EXPECT_FALSE(is_running(guest_pid("bzImage"))) << guest_pid("bzImage");
    // The next signal starts from an empty directory. It must exist again before fake_qemus() and
    // kernel() write into it.
    std::filesystem::remove_all(scratch);
    std::filesystem::create_directory(scratch);
  }
}

// --bisect judges a boot, and the word after --append is its value.
TEST_F(KernelTool, BisectGoesWithABootOnly) {
  const std::string path = write_file("bzImage", bzimage());
  // The refusal itself already follows --bisect: bad usage is 128 and not 2.
  const Result lava = run_kernel_tool(
      {"--bisect", "--lava-job", (scratch / "job").string(), path});
  EXPECT_EQ(lava.exit_status, 128) << lava.describe();
  EXPECT_EQ(lava.err, "exec-tid-check-kernel: --bisect judges a boot: not "
                      "with --lava-job or --write-initramfs\n" +
                          std::string(usage_line));
  EXPECT_FALSE(std::filesystem::exists(scratch / "job"));
  const Result appended =
      run_kernel_tool({"--append", "--bisect", (scratch / "none").string()});
  // Here --bisect is the text to append, so the missing image gives the ordinary status 2. Had the
  // word been taken as the option, a missing image would give 125.
  EXPECT_EQ(appended.exit_status, 2) << appended.describe();
}

// Each "(N s)" of a text as "({s} s)".
std::string without_seconds(const std::string &text) {
  std::string kept;
  for (size_t at = 0; at < text.size();) {
    // The position after the digits that may follow this character, or npos at the end of the
    // text.
    const size_t digits = text.find_first_not_of("0123456789", at + 1);
    // Asks for an opening bracket, at least one digit and then " s)". In "(12 s)" the bracket is
    // at 0 and the digits end at 3, so copying goes on at 6. A bracket with no digit behind it,
    // such as "(s)", is left as it is.
    if (text[at] == '(' && digits != std::string::npos && digits > at + 1 &&
        text.compare(digits, 3, " s)") == 0) {
      kept += "({s} s)";
      at = digits + 3;
    } else {
      // Whatever is no such time is copied one character at a time.
      kept += text[at++];
    }
  }
  return kept;
}

// The states of the progress line a terminal was given: the texts between
// carriage returns, each kernel's seconds as {s}, a state repeated in a
// row once. "\033[K" alone is the line erased.
std::vector<std::string> progress_states(const std::string &written) {
  std::vector<std::string> states;
  std::istringstream frames(written);
  // The text before the first carriage return is a state as well, so a line that begins with one
  // gives an empty first state, which the expected lists contain.
  for (std::string frame; std::getline(frames, frame, '\r');) {
    // The seconds are replaced before the comparison, so a line redrawn just because the clock
    // moved on folds into the one before it.
    frame = without_seconds(frame);
    if (states.empty() || states.back() != frame) {
      states.push_back(frame);
    }
  }
  return states;
}

// The states without those where a guest that was booting is reporting,
// right after it: whether the tool looks again between a quick guest's
// first report line and its end is the scheduler's choice.
std::vector<std::string>
without_quick_reports(std::vector<std::string> states) {
  // The blanks and the semicolon keep the word from matching inside a kernel's name.
  constexpr std::string_view booting = "; booting ";
  // Starts at 1 because each state is compared with the one before it.
  for (size_t at = 1; at < states.size(); ++at) {
    std::string reporting = states[at - 1];
    const size_t word = reporting.find(booting);
    // A comma behind the word would mean several booting guests. Such a state is left alone, since
    // replacing the word would claim that all of them had begun to report at once.
    if (word != std::string::npos &&
        reporting.find(", ", word) == std::string::npos) {
      reporting.replace(word, booting.size(), "; reporting ");
      if (states[at] == reporting) {
        // The state that moves into this place is not compared again. It cannot be the same
        // report, because progress_states() leaves no two equal neighbours.
        states.erase(states.begin() + static_cast<std::ptrdiff_t>(at));
      }
    }
  }
  return states;
}

// The bytes on standard error after its last whole line: the messages
// before the boots (the builds this tree lacks) end in line feeds.
std::string after_last_line(const std::string &err) {
  // Without a line feed rfind() gives npos, npos + 1 is 0 and the whole text is returned.
  return err.substr(err.rfind('\n') + 1);
}

// On a terminal the line says how many kernels are done, how they went and
// which boots, and is erased at the end; standard output is the same TAP
// as without a terminal, and nothing of the line shows on a pipe.
TEST_F(SeveralKernels, ProgressLineOnATerminalOnly) {
  const auto settings = fake_qemus();
  // One job at a time fixes the order of the states: each boot has to end before the next begins.
  // The three guests cover the three counters of the line.
  const std::vector<std::string> arguments{
      "--runs",
      "2",
      "--jobs",
      "1",
      kernel("first", bzimage(), Bisect::ok_guest()),
      kernel("second", bzimage(), Bisect::not_ok_guest()),
      kernel("third", bzimage(), panic_guest)};
  Invocation request;
  request.path = kernel_tool();
  request.argv = std::vector<std::string>{kernel_tool()};
  request.argv->insert(request.argv->end(), arguments.begin(), arguments.end());
  request.env = environment_with(settings);
  // Only standard error is a terminal here, which is enough for the line to appear.
  request.err = Stream::terminal;
  const Result on_terminal = run(request);
  // The same call with the same files again, with standard error on a pipe.
  const Result on_pipe = run_kernel_tool(arguments, settings);
  EXPECT_EQ(on_terminal.exit_status, 1) << on_terminal.describe();
  // Between two boots the line is erased, so "\033[K" stands alone after each of them. A
  // short-lived "reporting" state may or may not be caught and is taken out first.
  EXPECT_EQ(
      without_quick_reports(progress_states(after_last_line(on_terminal.err))),
      (std::vector<std::string>{
          "",
          "0 of 3 kernels done: 0 ok, 0 not ok, 0 without a verdict; booting "
          "1 first ({s} s)\033[K",
          "\033[K",
          "1 of 3 kernels done: 1 ok, 0 not ok, 0 without a verdict; booting "
          "2 second ({s} s)\033[K",
          "\033[K",
          "2 of 3 kernels done: 1 ok, 1 not ok, 0 without a verdict; booting "
          "3 third ({s} s)\033[K",
          "\033[K"}))
      << on_terminal.describe();
  EXPECT_EQ(on_pipe.exit_status, 1) << on_pipe.describe();
  EXPECT_EQ(without_varying_numbers(on_terminal.out),
            without_varying_numbers(on_pipe.out));
  EXPECT_EQ(on_pipe.err, "");
}

// Guests that boot at once are each named, with the seconds they have
// taken so far.
TEST_F(SeveralKernels, ProgressLineNamesEachBootAndItsTime) {
  const auto settings = fake_qemus();
  // The guests stay silent for 2.5 s, long enough for the line to be redrawn with "1 s" in it, and
  // then pass.
  const std::string slow = "sleep 2.5\n" + Bisect::ok_guest();
  Invocation request;
  request.path = kernel_tool();
  request.argv = std::vector<std::string>{kernel_tool(),
                                          "--runs",
                                          "2",
                                          "--jobs",
                                          "2",
                                          kernel("first", bzimage(), slow),
                                          kernel("second", bzimage(), slow)};
  request.env = environment_with(settings);
  request.err = Stream::terminal;
  const Result result = run(request);
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  const std::string written = after_last_line(result.err);
  const std::vector<std::string> states = progress_states(written);
  // states[1] is read next, so a shorter list has to end the test here.
  ASSERT_GE(states.size(), 2u) << result.describe();
  EXPECT_EQ(states[1], "0 of 2 kernels done: 0 ok, 0 not ok, 0 without a "
                       "verdict; booting 1 first ({s} s), 2 second ({s} s)"
                       "\033[K");
  EXPECT_EQ(states.back(), "\033[K");
  // Searched in the raw text, since progress_states() has replaced the numbers. It shows that the
  // seconds do move on and that both guests are counted in the same line.
  EXPECT_NE(written.find("booting 1 first (1 s), 2 second (1 s)\033[K"),
            std::string::npos)
      << result.describe();
}

// A guest whose report has begun is reporting, no longer booting: the line
// names the booting guests first, then the reporting ones.
TEST_F(SeveralKernels, ProgressLineSaysWhichGuestsAreReporting) {
  const auto settings = fake_qemus();
  const std::string slow_report =
      "printf 'exec-tid-check-run: guest report begins\\r\\nTAP version "
      "13\\r\\n# kernel %s #1 SMP\\r\\n1..1\\r\\n' \"$name\"\n"
      "sleep 2.5\n"
      "printf 'ok 1 /bin/exec-tid-check 2 runs: 2 ok\\r\\n'\n"
      "printf 'exec-tid-check-run: guest report ends, status 0\\r\\n'\n";
  const std::string slow_boot = "sleep 2.5\n" + Bisect::ok_guest();
  Invocation request;
  request.path = kernel_tool();
  request.argv =
      std::vector<std::string>{kernel_tool(),
                               "--runs",
                               "2",
                               "--jobs",
                               "2",
                               kernel("first", bzimage(), slow_report),
                               kernel("second", bzimage(), slow_boot)};
  request.env = environment_with(settings);
  request.err = Stream::terminal;
  const Result result = run(request);
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  const std::string written = after_last_line(result.err);
  // The second kernel stands before the first, as the line is ordered by what the guests do and
  // then by their places.
  EXPECT_NE(written.find("0 of 2 kernels done: 0 ok, 0 not ok, 0 without a "
                         "verdict; booting 2 second (1 s); reporting 1 first "
                         "(1 s)\033[K"),
            std::string::npos)
      << result.describe();
  // After one second the first guest has long begun its report, so it must not be listed as
  // booting with that time.
  EXPECT_EQ(written.find("booting 1 first (1 s)"), std::string::npos)
      << result.describe();
  EXPECT_EQ(progress_states(written).back(), "\033[K");
}

// A terminal width and the first line the tool must draw on it.
struct WidthCase {
  const char *name;
  unsigned short columns;
  const char *first_state;
};

std::ostream &operator<<(std::ostream &stream, const WidthCase &item) {
  return stream << item.name;
}

class ProgressWidth : public SeveralKernels,
                      public testing::WithParamInterface<WidthCase> {};

// The boots are named where their names fit the terminal's width (one
// column left free), by their place alone where they do not, and the line
// is cut where even that does not fit.
TEST_P(ProgressWidth, LineFitsTheTerminal) {
  const WidthCase &item = GetParam();
  const auto settings = fake_qemus();
  Invocation request;
  request.path = kernel_tool();
  request.argv =
      std::vector<std::string>{kernel_tool(), "--runs", "2",
                               kernel("first", bzimage(), Bisect::ok_guest()),
                               kernel("second", bzimage(), Bisect::ok_guest())};
  request.env = environment_with(settings);
  request.err = Stream::terminal;
  // The tool can read this width from the terminal on its standard error.
  request.terminal_columns = item.columns;
  const Result result = run(request);
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  const std::vector<std::string> states =
      progress_states(after_last_line(result.err));
  ASSERT_GE(states.size(), 2u) << result.describe();
  // states[0] is the empty text before the first carriage return, so the first drawn line is at 1.
  EXPECT_EQ(states[1], item.first_state) << result.describe();
}

// With one digit of seconds the line with names is 58 + 37 = 95 characters long. It fits 96
// columns with one left free, and at 95 columns the names go. At 41 columns the text is cut after
// 40 characters, in the middle of "without". The erase sequence "\033[K" takes up no column and is
// kept in each case.
INSTANTIATE_TEST_SUITE_P(
    KernelTool, ProgressWidth,
    testing::Values(
        WidthCase{"NamesWhereTheyFit", 96,
                  "0 of 2 kernels done: 0 ok, 0 not ok, 0 without a verdict; "
                  "booting 1 first ({s} s), 2 second ({s} s)\033[K"},
        WidthCase{"PlacesWhereNamesDoNotFit", 95,
                  "0 of 2 kernels done: 0 ok, 0 not ok, 0 without a verdict; "
                  "booting 1 ({s} s), 2 ({s} s)\033[K"},
        WidthCase{"CutWhereNothingMoreFits", 41,
                  "0 of 2 kernels done: 0 ok, 0 not ok, 0 w\033[K"}),
    CaseName());

// What a guest prints reaches the terminal only as text: control
// characters but tab escaped, bytes that are no UTF-8 replaced; the
// markers and the verdict are read from the bytes as they came.
TEST_F(KernelTool, GuestBytesAreShownSafely) {
  const std::string path = write_file("bzImage", bzimage());
  // The escapes are octal and the shell's printf turns them into bytes. The first line holds NUL,
  // ESC, tab, DEL and 302 233, which is valid UTF-8 for the control character U+009B. The second
  // holds a lone 377, a lead byte followed by "(", a correct é, and a three-byte character that
  // breaks off after two bytes.
  const auto settings = fake_qemu(
      "printf 'exec-tid-check-run: guest report begins\\r\\n'\n"
      "printf 'TAP version 13\\r\\n1..1\\r\\n'\n"
      "printf '# a\\000b\\033[2Jc\\td\\177e\\302\\233f\\r\\n'\n"
      "printf '# \\377 \\303\\050 caf\\303\\251 \\342\\202\\r\\n'\n"
      "printf '[    3.5] \\033]0;title\\007\\r\\n'\n"
      "printf 'ok 1 /bin/exec-tid-check 2 runs: 2 ok\\r\\n'\n"
      "printf 'exec-tid-check-run: guest report ends, status 0\\r\\n'\n");
  const Result result = run_kernel_tool({"--runs", "2", path}, settings);
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  // Control characters are written as \x and two hexadecimal digits, U+009B as its two bytes, and
  // the tab stays. Each broken sequence becomes one replacement character (ef bf bd): the "("
  // after 303 is no part of it and survives, and the two bytes of the cut character give one
  // replacement, not two.
  EXPECT_EQ(without_varying_numbers(result.out),
            "TAP version 13\n1..1\n"
            "# a\\x00b\\x1b[2Jc\td\\x7fe\\xc2\\x9bf\n"
            "# \xef\xbf\xbd \xef\xbf\xbd( caf\xc3\xa9 \xef\xbf\xbd\n"
            "ok 1 /bin/exec-tid-check 2 runs: 2 ok\n"
            "# qemu-system-x86_64 (tcg): the guest's runner started {seconds} "
            "s after qemu, whose guest ended at {seconds} s\n");
  // Kernel messages go to another stream and get the same treatment: this sequence would otherwise
  // set the terminal's title.
  EXPECT_EQ(result.err, "console: [    3.5] \\x1b]0;title\\x07\n");
}

// A report line too long to hold passes on as it comes, shown the same
// way, a character cut between two reads whole.
TEST_F(KernelTool, LongGuestLineIsShownSafely) {
  const std::string path = write_file("bzImage", bzimage());
  // The loop prints 3000 times the two bytes of é and an ESC, 9000 bytes in one line. Wherever the
  // tool's reads divide the line, some of them can end between the two bytes of a character.
  const auto settings = fake_qemu(
      "printf 'exec-tid-check-run: guest report begins\\r\\n'\n"
      "printf 'TAP version 13\\r\\n1..1\\r\\n# '\n"
      "i=0; while [ $i -lt 3000 ]; do printf '\\303\\251\\033'; "
      "i=$((i+1)); done\n"
      "printf '\\r\\nok 1 /bin/exec-tid-check 2 runs: 2 ok\\r\\n'\n"
      "printf 'exec-tid-check-run: guest report ends, status 0\\r\\n'\n");
  const Result result = run_kernel_tool({"--runs", "2", path}, settings);
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  std::string shown;
  for (int count = 0; count < 3000; ++count) {
    // The é passes unchanged and the ESC becomes four visible characters. A character divided by a
    // read and judged in halves would show as replacement characters.
    shown += "\xc3\xa9\\x1b";
  }
  EXPECT_EQ(without_varying_numbers(result.out),
            "TAP version 13\n1..1\n# " + shown +
                "\nok 1 /bin/exec-tid-check 2 runs: 2 ok\n"
                "# qemu-system-x86_64 (tcg): the guest's runner started "
                "{seconds} s after qemu, whose guest ended at {seconds} s\n");
}

// A kernel named by a link that loops is refused with that cause.
TEST_F(KernelTool, SymlinkLoopIsNamedAsSuch) {
  const std::string path = (scratch / "loop").string();
  // The link points to itself, so opening it fails with ELOOP. The name does exist, so "no such
  // file" would be the wrong reason.
  ASSERT_EQ(symlink(path.c_str(), path.c_str()), 0);
  const Result result = run_kernel_tool({path});
  EXPECT_EQ(result.exit_status, 2) << result.describe();
  EXPECT_EQ(result.err, "exec-tid-check-kernel: " + path +
                            ": Too many levels of symbolic links\n");
}

// A timeout past what the clock holds is bad usage that names the
// largest; the largest itself is taken.
TEST_F(KernelTool, TimeoutPastWhatTheClockHoldsIsBadUsage) {
  const std::string path = write_file("bzImage", bzimage());
  const auto settings = fake_qemu(guest_report_script(0));
  // In nanoseconds a signed 64-bit number ends at about 9223372036.85 s, so the first value is
  // just past it. The second is one more than the largest the tool takes, 4611686018, which is
  // 2^62 nanoseconds in whole seconds. The third does not fit into 64 bits even as seconds.
  for (const char *timeout :
       {"9223372037", "4611686019", "99999999999999999999999999"}) {
    const Result result = run_kernel_tool({"--timeout", timeout, path});
    EXPECT_EQ(result.exit_status, 2) << result.describe();
    EXPECT_EQ(result.err,
              "exec-tid-check-kernel: --timeout: more seconds than the clock "
              "holds (at most 4611686018): " +
                  std::string(timeout) + "\n" + usage_line);
  }
  // The guest reports at once, so the huge timeout never runs out. A verdict shows that the tool
  // can work with the limit itself and does not take it for a time already past.
  const Result result = run_kernel_tool(
      {"--runs", "2", "--timeout", "4611686018", path}, settings);
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(without_varying_numbers(result.out),
            "TAP version 13\n1..1\nok 1 /bin/exec-tid-check 2 runs: 2 ok\n"
            "# qemu-system-x86_64 (tcg): the guest's runner started {seconds} "
            "s after qemu, whose guest ended at {seconds} s\n");
}

} // namespace
} // namespace exec_tid_check_test
