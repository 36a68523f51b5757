// Hostile input for both tools, as an attacker would make it: images whose
// headers lie, files that change under the tool, guests whose reports lie
// or never end, a runner's files that are not what they say. (A guest's
// bytes that a terminal should never see are kernel_test.cpp's, with the
// kernel tool's other tests.)
// Each file is made here, small or sparse.
#include "case_name.h"
#include "guest.h"
#include "kernel_tool_fixtures.h"
#include "kernel_tool_run.h"
#include "program.h"
#include "settings.h"
#include "stand_in_images.h"
#include "tool_paths.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>

namespace exec_tid_check_test {
namespace {

using namespace std::string_literals;

constexpr char ok_report[] =
    "TAP version 13\n1..1\nok 1 /bin/exec-tid-check 2 runs: 2 ok\n"
    "# qemu-system-x86_64 (tcg): the guest's runner started {seconds} s "
    "after qemu, whose guest ended at {seconds} s\n";

bool is_running(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

// Waits, a wide margin at most, until the file is there.
bool appears(const std::string &path) {
  for (int wait = 0; wait < 400 && access(path.c_str(), F_OK) != 0; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return access(path.c_str(), F_OK) == 0;
}

class HostileImage : public KernelTool {
protected:
  // The bzImage whose payload is the file compressed by gzip.
  std::string bzimage_of_vmlinux(const std::string &vmlinux) {
    write_file("vmlinux", vmlinux);
    const std::string command = "gzip -c <'" + (scratch / "vmlinux").string() +
                                "' >'" + (scratch / "payload").string() + "'";
    EXPECT_EQ(system(command.c_str()), 0) << command;
    return write_file("bzImage",
                      bzimage_with_payload(read_file(scratch / "payload")));
  }
  // A bzImage whose payload starts as xz's does: the xz on PATH, a fake of
  // the test's own, is what unpacks it.
  std::string bzimage_for_fake_xz() {
    std::string payload = "\xfd\x37\x7a\x58\x5a\x00"s + std::string(58, '\0');
    put_little_endian(payload, payload.size() - 4, 1024, 4);
    return write_file("bzImage", bzimage_with_payload(payload));
  }
  void fake_program(const std::string &name, const std::string &script) {
    write_file(name,
               "#!/bin/sh\necho $$ >'" + (scratch / name).string() + ".pid'\n" +
                   script,
               0755);
  }
  pid_t pid_of(const std::string &name) {
    std::ifstream file(scratch / (name + ".pid"));
    pid_t pid = 0;
    file >> pid;
    return pid;
  }
};

// A note segment whose offset plus size passes what a file offset holds
// is read nowhere (UBSan saw the signed overflow): the bzImage boots as it
// is.
TEST_F(HostileImage, NoteSegmentPastAnyFileBootsAsItIs) {
  const std::string path = bzimage_of_vmlinux(
      vmlinux_with_notes({{0x7fffffffffffff00, 0x1000}}, "Xen"));
  const Result result =
      run_kernel_tool({"--runs", "2", path}, fake_qemu(guest_report_script(0)));
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(without_varying_numbers(result.out), ok_report);
  EXPECT_EQ(result.err, "");
}

// 65,535 note headers over the same 8 MiB of zeros: the scan reads the
// notes once over the file's size, so qemu starts at once instead of
// after hours of reading 12 bytes at a time.
TEST_F(HostileImage, ManyNoteHeadersOverTheSameBytesAreReadOnce) {
  constexpr uint64_t zeros = 8 << 20;
  const uint64_t notes_at = sizeof(Elf64_Ehdr) + 65535 * sizeof(Elf64_Phdr);
  const std::string path = bzimage_of_vmlinux(vmlinux_with_notes(
      std::vector<std::pair<uint64_t, uint64_t>>(65535, {notes_at, zeros}),
      std::string(zeros, '\0')));
  Invocation request;
  request.path = kernel_tool();
  request.argv = std::vector<std::string>{kernel_tool(), "--runs", "2", path};
  request.env = environment_with(fake_qemu(guest_report_script(0)));
  request.while_running = [this](pid_t pid) {
    // A tool still scanning takes only SIGKILL.
    if (!appears((scratch / "qemu.pid").string())) {
      kill(pid, SIGKILL);
    }
  };
  const Result result = run(request);
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(without_varying_numbers(result.out), ok_report);
}

struct UnpackStop {
  const char *name;
  std::vector<std::string> options;
  int signal; // sent once the decompressor runs; 0: none
  int exit_status;
  const char *out; // {path}: the image's
  const char *err;
};

std::ostream &operator<<(std::ostream &stream, const UnpackStop &item) {
  return stream << item.name;
}

class UnpackStops : public HostileImage,
                    public testing::WithParamInterface<UnpackStop> {};

// Unpacking is part of the boot: an interrupt ends it at once with
// 128+N, the timeout ends it as a guest that never reported; either way
// the decompressor is stopped and qemu never starts.
TEST_P(UnpackStops, DecompressorThatNeverEndsStopsWithTheTool) {
  const UnpackStop &item = GetParam();
  const std::string path = bzimage_for_fake_xz();
  const auto settings = fake_qemu(guest_report_script(0));
  fake_program("xz", "exec sleep 600\n");
  Invocation request;
  request.path = kernel_tool();
  request.argv = std::vector<std::string>{kernel_tool()};
  request.argv->insert(request.argv->end(), item.options.begin(),
                       item.options.end());
  request.argv->push_back(path);
  request.env = environment_with(settings);
  std::chrono::steady_clock::time_point signalled{};
  request.while_running = [&](pid_t pid) {
    ASSERT_TRUE(appears((scratch / "xz.pid").string()));
    if (item.signal != 0) {
      signalled = std::chrono::steady_clock::now();
      kill(pid, item.signal);
    }
  };
  const Result result = run(request);
  EXPECT_EQ(result.exit_status, item.exit_status) << result.describe();
  std::string out = item.out;
  if (const size_t at = out.find("{path}"); at != std::string::npos) {
    out.replace(at, 6, path);
  }
  EXPECT_EQ(result.out, out);
  EXPECT_EQ(without_builds_left_out(result.err), item.err);
  if (item.signal != 0) {
    EXPECT_LT(std::chrono::steady_clock::now() - signalled,
              std::chrono::seconds(5));
  }
  EXPECT_FALSE(is_running(pid_of("xz"))) << "xz " << pid_of("xz");
  EXPECT_FALSE(std::filesystem::exists(scratch / "qemu.pid"));
}

INSTANTIATE_TEST_SUITE_P(
    KernelTool, UnpackStops,
    testing::Values(
        UnpackStop{"Interrupt",
                   {},
                   SIGTERM,
                   128 + SIGTERM,
                   "TAP version 13\nnot ok 1 {path} # interrupted\n1..1\n"
                   "Bail out! interrupted by SIGTERM\n",
                   "exec-tid-check-kernel: interrupted by SIGTERM; qemu is "
                   "stopped\n"},
        UnpackStop{"Timeout",
                   {"--timeout", "2"},
                   0,
                   3,
                   "",
                   "exec-tid-check-kernel: no report from the guest within 2 "
                   "s\nexec-tid-check-kernel: the last 0 console lines:\n"}),
    CaseName());

// The image qemu boots is the one checked, read through the same
// descriptor: a file put in its place meanwhile (here by the decompressor,
// between the check and qemu's start) is not what boots.
TEST_F(HostileImage, FileSwappedAfterTheCheckIsNotWhatBoots) {
  const std::string path = bzimage_for_fake_xz();
  const std::string checked = read_file(path);
  write_file("other", "not a kernel\n");
  fake_program("xz", "mv '" + (scratch / "other").string() + "' '" + path +
                         "'\nexit 1\n");
  const std::string seen = (scratch / "kernel.seen").string();
  const auto settings = fake_qemu("while [ $# -gt 0 ]; do\n"
                                  "  [ \"$1\" = -kernel ] && cat \"$2\" >'" +
                                  seen +
                                  "'\n"
                                  "  shift\n"
                                  "done\n" +
                                  guest_report_script(0));
  const Result result = run_kernel_tool({"--runs", "2", path}, settings);
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(read_file(path), "not a kernel\n");
  EXPECT_EQ(read_file(seen), checked);
}

// A payload far larger than any kernel's (a sparse 1 GiB file that claims
// 1 GiB of payload) is never copied into memory: no decompressor starts,
// and the bzImage boots as it is.
TEST_F(HostileImage, HugePayloadIsNeverCopied) {
  std::string image = bzimage_with_payload("\x1f\x8b"s);
  put_little_endian(image, 0x24c, (1U << 30) - 1024, 4);
  const std::string path = write_file("bzImage", image);
  ASSERT_EQ(truncate(path.c_str(), 1L << 30), 0);
  fake_program("gzip", "exit 1\n");
  const Result result =
      run_kernel_tool({"--runs", "2", path}, fake_qemu(guest_report_script(0)));
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(without_varying_numbers(result.out), ok_report);
  EXPECT_FALSE(std::filesystem::exists(scratch / "gzip.pid"));
}

struct CutImage {
  const char *name;
  std::string image;
  std::string refusal; // after the path
};

std::ostream &operator<<(std::ostream &stream, const CutImage &item) {
  return stream << item.name;
}

class CutImages : public KernelTool,
                  public testing::WithParamInterface<CutImage> {};

// An arm64 or a RISC-V Image whose PE header promises more than the file
// holds is truncated, and one whose PE header is not where it says is
// broken: each is refused before any boot, where it would wait out the
// timeout.
TEST_P(CutImages, PeHeaderPastTheEndIsTruncated) {
  const CutImage &item = GetParam();
  const std::string path = write_file("Image", item.image);
  const Result result = run_kernel_tool({path}, {"PATH=" + scratch.string()});
  EXPECT_EQ(result.exit_status, 2) << result.describe();
  EXPECT_EQ(result.err, "exec-tid-check-kernel: " + path + item.refusal);
  EXPECT_EQ(result.out, "");
}

std::string with_number(std::string image, size_t at, uint32_t value,
                        size_t size) {
  put_little_endian(image, at, value, size);
  return image;
}

INSTANTIATE_TEST_SUITE_P(
    KernelTool, CutImages,
    testing::Values(
        CutImage{"CutInItsSectionTable",
                 arm64_image_declaring(0x400, 0x2000).substr(0, 280),
                 " is truncated: its header declares 288 bytes, the file has "
                 "280\n"},
        CutImage{"ClaimingEverySection",
                 with_number(arm64_image_declaring(0x400, 0x2000), 0x40 + 6,
                             65535, 2),
                 " is truncated: its header declares 2621648 bytes, the file "
                 "has 1024\n"},
        CutImage{
            "PeHeaderPastTheEnd",
            with_number(arm64_image_declaring(0x400, 0x2000), 0x3c, 0x10000, 4),
            " is truncated: its header declares 65560 bytes, the file has "
            "1024\n"},
        // The PE header at 0x40: the cut falls in its section count.
        CutImage{"RiscvImageCutInItsPeHeader",
                 riscv_image_declaring(0x400, 0x2000).substr(0, 0x44),
                 " is truncated: its header declares 88 bytes, the file has "
                 "68\n"},
        CutImage{"RiscvSectionTablePastTheEnd",
                 with_number(riscv_image_declaring(0x400, 0x2000), 0x40 + 20,
                             0xfff0, 2),
                 " is truncated: its header declares 65648 bytes, the file "
                 "has 1024\n"},
        // "MZ" promises an EFI stub; its PE offset names bytes that are
        // none: no section table bounds the file.
        CutImage{"RiscvMagicWithNoPeHeaderBehindIt",
                 with_number(riscv_image_declaring(0x400, 0x2000), 0x40, 0, 4),
                 " starts as an EFI stub (\"MZ\"), but holds no PE header "
                 "where it says, at byte 64\n"},
        CutImage{
            "Arm64MagicWithNoPeHeaderBehindIt",
            with_number(arm64_image_declaring(0x400, 0x2000), 0x3c, 0x200, 4),
            " starts as an EFI stub (\"MZ\"), but holds no PE header "
            "where it says, at byte 512\n"}),
    CaseName());

struct PlanCase {
  const char *name;
  std::vector<std::string> options;
  const char *plan;
  bool interrupted; // SIGTERM after the first point, else the report ends
  int exit_status;
  const char *out;
  const char *err;
};

std::ostream &operator<<(std::ostream &stream, const PlanCase &item) {
  return stream << item.name;
}

class GuestPlans : public KernelTool,
                   public testing::WithParamInterface<PlanCase> {};

constexpr char broken_plan[] =
    "the guest's report plans 1000 points, more than the 5 its builds in "
    "their contexts make: a broken guest";

// A plan of more points than the guest's builds in their contexts make is
// a broken guest's: never a verdict, and never the cause of that many
// points added when the report is interrupted.
TEST_P(GuestPlans, PlanBeyondTheBuildsInTheirContextsIsABrokenGuest) {
  const PlanCase &item = GetParam();
  const std::string path = write_file("bzImage", bzimage());
  const std::string printed = (scratch / "printed").string();
  const auto settings =
      fake_qemu("printf 'exec-tid-check-run: guest report begins\\r\\n'\n"
                "printf 'TAP version 13\\r\\n1..%s\\r\\n' " +
                std::string(item.plan) +
                "\n"
                "printf 'ok 1 /bin/exec-tid-check 2 runs: 2 ok\\r\\n'\n"
                "touch '" +
                printed + "'\n" +
                (item.interrupted
                     ? "exec sleep 600\n"
                     : "printf 'exec-tid-check-run: guest report ends, status "
                       "0\\r\\n'\n"));
  Invocation request;
  request.path = kernel_tool();
  request.argv = std::vector<std::string>{kernel_tool(), "--runs", "2"};
  request.argv->insert(request.argv->end(), item.options.begin(),
                       item.options.end());
  request.argv->push_back(path);
  request.env = environment_with(settings);
  if (item.interrupted) {
    request.while_running = [&printed](pid_t pid) {
      ASSERT_TRUE(appears(printed));
      // Time for the tool to pass the lines on, with a wide margin.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      kill(pid, SIGTERM);
    };
  }
  const Result result = run(request);
  EXPECT_EQ(result.exit_status, item.exit_status) << result.describe();
  EXPECT_EQ(without_varying_numbers(result.out), item.out);
  EXPECT_EQ(without_builds_left_out(result.err), item.err);
}

INSTANTIATE_TEST_SUITE_P(
    KernelTool, GuestPlans,
    testing::Values(
        PlanCase{"Interrupted",
                 {},
                 "1000",
                 true,
                 128 + SIGTERM,
                 "TAP version 13\n1..1000\n"
                 "ok 1 /bin/exec-tid-check 2 runs: 2 ok\n"
                 "# the guest's report plans 1000 points, more than the 5 its "
                 "builds in their contexts make: a broken guest\n"
                 "Bail out! interrupted by SIGTERM\n",
                 "exec-tid-check-kernel: interrupted by SIGTERM; qemu is "
                 "stopped\n"},
        PlanCase{"Ended",
                 {},
                 "1000",
                 false,
                 3,
                 "TAP version 13\n1..1000\n"
                 "ok 1 /bin/exec-tid-check 2 runs: 2 ok\n"
                 "# qemu-system-x86_64 (tcg): the guest's runner started "
                 "{seconds} s after qemu, whose guest ended at {seconds} s\n",
                 "exec-tid-check-kernel: the guest's report plans 1000 points, "
                 "more than the 5 its builds in their contexts make: a broken "
                 "guest\n"},
        PlanCase{"EveryBuildInEveryContextIsNoMore",
                 {"--context", "plain,ptrace"},
                 "10",
                 false,
                 0,
                 "TAP version 13\n1..10\n"
                 "ok 1 /bin/exec-tid-check 2 runs: 2 ok\n"
                 "# qemu-system-x86_64 (tcg): the guest's runner started "
                 "{seconds} s after qemu, whose guest ended at {seconds} s\n",
                 ""}),
    CaseName());

class SeveralHostileGuests : public KernelTool {};

// In one call for several kernels, a report waiting for its turn is held
// up to 64 MiB: a guest that prints more ends without a verdict, what it
// printed up to there passes on, and the others go on.
TEST_F(SeveralHostileGuests, ReportPastItsBoundEndsOnlyItsGuest) {
  const std::string second_pid = (scratch / "second.pid").string();
  const auto settings = fake_qemu("while [ $# -gt 0 ]; do\n"
                                  "  [ \"$1\" = -kernel ] && "
                                  "kernel=$(readlink -f \"$2\")\n"
                                  "  shift\n"
                                  "done\n"
                                  ". \"$kernel.guest\"\n");
  // The first reports once the second has ended: the second's report
  // waits for its turn all along.
  write_file("first.guest", "i=0; until [ -e '" + second_pid +
                                "' ] && ! kill -0 $(cat '" + second_pid +
                                "') 2>/dev/null || [ $i -ge 600 ]; do "
                                "sleep 0.1; i=$((i+1)); done\n" +
                                guest_report_script(0));
  // 70,000 comment lines of 1,000 bytes each: more than the bound.
  write_file("second.guest",
             "echo $$ >'" + second_pid +
                 "'\n"
                 "printf 'exec-tid-check-run: guest report begins\\r\\n'\n"
                 "printf 'TAP version 13\\r\\n1..1\\r\\n'\n"
                 "yes '# " +
                 std::string(997, 'x') +
                 "' | head -n 70000\n"
                 "exec sleep 600\n");
  const std::string first = write_file("first", bzimage());
  const std::string second = write_file("second", bzimage());
  const Result result = run_kernel_tool(
      {"--runs", "2", "--timeout", "60", first, second}, settings);
  EXPECT_EQ(result.exit_status, 1) << result.err;
  // What the second guest's report held: its lines up to the bound.
  std::string held = "TAP version 13\n1..1\n";
  const std::string line = "# " + std::string(997, 'x') + "\n";
  while (held.size() < (64U << 20)) {
    held += line;
  }
  held.resize(64U << 20);
  const std::string failure = "the guest's report passed 67108864 bytes, the "
                              "most kept while it waits its turn";
  const std::string expected =
      "TAP version 13\n# image 1 of 2: " + first + " (x86_64)\nok 1 " + first +
      " /bin/exec-tid-check 2 runs: 2 ok\n# qemu-system-x86_64 (tcg): the "
      "guest's runner started {seconds} s after qemu, whose guest ended at "
      "{seconds} s\n# image 2 of 2: " +
      second + " (x86_64)\n" + held.substr(20) + "\nnot ok 2 " + second + ": " +
      failure + "\n  ---\n  image: \"" + second + "\"\n  failure: \"" +
      failure + "\"\n  console:\n    - \"" + line.substr(0, line.size() - 1) +
      "\"\n    - \"" + line.substr(0, line.size() - 1) + "\"\n";
  const std::string out = without_varying_numbers(result.out);
  EXPECT_EQ(out.substr(0, out.find("\n  console:\n")),
            expected.substr(0, expected.find("\n  console:\n")))
      << out.size();
  EXPECT_NE(out.find("\n  ...\n1..2\n# 2 kernels: 1 ok, 0 not ok, 1 without "
                     "a verdict; {seconds} s\n"),
            std::string::npos)
      << out.substr(out.size() - std::min<size_t>(out.size(), 2000));
  EXPECT_EQ(result.err, "");
}

// The runner, like the kernel tool, names a program's file error by its
// cause.
class HostileRunnerFiles : public ScratchDirectory {};

TEST_F(HostileRunnerFiles, ProgramThatIsASymlinkLoopIsNamedAsSuch) {
  const std::string path = (scratch / "loop").string();
  ASSERT_EQ(symlink(path.c_str(), path.c_str()), 0);
  const Result result =
      run_command({setting("EXEC_TID_CHECK_RUNNER"), "--runs", "1", path});
  EXPECT_EQ(result.exit_status, 2) << result.describe();
  EXPECT_EQ(result.err.substr(0, result.err.find('\n') + 1),
            "exec-tid-check-run: " + path +
                ": Too many levels of symbolic links\n");
}

} // namespace
} // namespace exec_tid_check_test
