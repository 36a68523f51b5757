// exec-tid-check-kernel's LAVA jobs: what --lava-job and --write-initramfs
// write for stand-in images, byte for byte; and every job it writes
// through LAVA's own schema. The real kernels' jobs, run by lava-run, are
// in lava_run_test.cpp.
#include "case_name.h"
#include "kernel_tool_run.h"
#include "program.h"
#include "scratch_directory.h"
#include "stand_in_images.h"
#include "tool_paths.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <tuple>

namespace exec_tid_check_test {
namespace {

constexpr char lava_schema[] = "/usr/share/lava-common/lava-schema.py";

// The monitor's pattern, as every job carries it.
constexpr char case_pattern[] =
    R"((?m)^(?=(?:ok [^\r\n]*# (?=SKIP)|exec-tid-check-run: guest report ends, (?=status)|(?=(?:not )?ok \d)|\[[^\]\r\n]*\] (?=Kernel panic - not syncing|Oops|BUG:|kernel BUG at|general protection fault|Unable to handle kernel|Internal error: Oops))(?P<result>SKIP|not ok|ok|status 0(?=\r*$)|status|))(?=(?:(?:not )?ok \d+ (?:\S*/)?|\[[^\]\r\n]*\] )?(?P<test_case_id>Kernel panic(?= - not syncing)|Oops|BUG(?=:)|kernel BUG(?= at)|general protection fault|Unable to handle kernel|Internal error(?=: Oops)|exec-tid-check-run(?=: )|[^\s/]+(?=\s)))(?:\[[^\]\r\n]*\] (?=Kernel panic - not syncing)|exec-tid-check-run(?=[^\r\n]*\r*\n)|[^\r\n]*\r*\n))";

// The job from its boot action to the end, with one value for both the boot and the test timeout.
// The fixupdict keys are what the pattern's result group can yield: an ok line with "# SKIP" gives
// SKIP, so skip; "status 0" at the line's end is a pass; "status 10" matches as "status" alone, so
// fail; and a kernel message such as Oops gives the empty string, also fail.
std::string job_ending(const std::string &test_seconds) {
  // The end expression relies on what case_pattern leaves unread. Of the report's last line the
  // pattern consumes "exec-tid-check-run" alone, so the rest starts with ": guest report ends",
  // where \A can match. Before a panic it consumes just the bracketed prefix, which leaves "Kernel
  // panic - not syncing" for the other half. The pattern holds no single quote, so it fits in
  // YAML's single quotes unchanged.
  return "- boot:\n"
         "    method: qemu\n"
         "    media: tmpfs\n"
         "    timeout:\n"
         "      seconds: " +
         test_seconds +
         "\n"
         "- test:\n"
         "    timeout:\n"
         "      seconds: " +
         test_seconds +
         "\n"
         "    monitors:\n"
         "    - name: exec-tid-check\n"
         "      start: 'exec-tid-check-run: guest report begins'\n"
         "      end: '\\A: guest report ends|Kernel panic - not syncing'\n"
         "      pattern: '" +
         case_pattern +
         "'\n"
         "      fixupdict:\n"
         "        'ok': pass\n"
         "        'not ok': fail\n"
         "        'SKIP': skip\n"
         "        'status 0': pass\n"
         "        'status': fail\n"
         "        '': fail\n";
}

// gzip -dc of a file.
std::string gunzipped(const std::string &path) {
  Invocation request;
  request.argv = std::vector<std::string>{"gzip", "-dc", path};
  request.path = "gzip";
  // The name has no directory, so it has to be looked up on PATH.
  request.search_path = true;
  const Result result = run(request);
  // A failed gzip is recorded here but does not end the test: the output so far is still returned,
  // and the caller's comparison then reports its own failure.
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  return result.out;
}

// The arch each machine's job names in its context, for the qemu devices
// in lava/.
const std::vector<std::string> job_arches{"x86_64",   "aarch64", "arm",
                                          "i386",     "ppc64",   "s390x",
                                          "mips64el", "riscv64"};

// The fixture for all the tests below. The images have a directory apart from the job's, so a file
// found under job was put there by the tool, unless the test itself wrote it.
class LavaJob : public ScratchDirectory {
protected:
  void SetUp() override {
    // The base goes first, because the next line already builds on the scratch path.
    ScratchDirectory::SetUp();
    std::filesystem::create_directory(scratch / "images");
  }
  // Stores the bytes under images and returns the path to hand to the tool. The file name matters
  // as well as the bytes, since the job repeats it in its name and its kernel URL.
  std::string image(const std::string &name, const std::string &bytes) {
    return write_file("images/" + name, bytes);
  }
  // Names the directory without creating it, so a plain run also shows that the tool makes it.
  std::string job_directory() const { return (scratch / "job").string(); }
  // The job's text, with the scratch directory as "{scratch}".
  std::string job_text() const {
    // Each run has its own scratch path; with the marker in its place the whole text can be
    // compared with a constant.
    return with_marker(read_file(scratch / "job" / "job.yaml"),
                       scratch.string(), "{scratch}");
  }
};

// One accepted run: the image and options that go in, then the values expected in the job. The
// expected values are written out rather than derived, so a change in the tool's defaults shows up
// as a difference.
struct JobCase {
  std::string name;
  std::string image_name;
  // A function rather than the bytes, so that the image is built when the test runs and not when
  // the table is registered.
  std::string (*image)();
  std::vector<std::string> arguments; // before --lava-job
  // These go between the job directory and the image.
  std::vector<std::string> url_arguments;
  // What the job says; "{scratch}" is the scratch directory.
  std::string job_name;
  // In each row this is test_seconds plus 420: 300 gives 720, 90 gives 510 and 60 gives 480. A new
  // row with another --timeout has to keep the two in step.
  std::string job_seconds;
  // The suffix of the device file's name too: the test looks for qemu-<arch>.yaml. It can differ
  // from the machine in job_name and in the initramfs's name, as arm does from armhf.
  std::string arch;
  std::string kernel_url;
  // Written as it stands inside YAML's single quotes, where two quotes mean one. For note='a b'
  // the command line is first quoted for a shell-like split, giving note='\''a b'\''' at its end;
  // doubling each quote then gives note=''\''''a b''\''''''.
  std::string kernel_arguments;
  std::string ramdisk_url;
  std::string test_seconds;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failing row would be shown as raw bytes.
void PrintTo(const JobCase &job, std::ostream *out) { *out << job.name; }

// WithParamInterface rather than TestWithParam, because LavaJob already brings testing::Test and a
// second copy of that base would be ambiguous.
class LavaJobText : public LavaJob,
                    public testing::WithParamInterface<JobCase> {};

TEST_P(LavaJobText, NamesTheFilesTheMachineAndTheCommandLine) {
  const JobCase &job = GetParam();
  const std::string kernel = image(job.image_name, job.image());
  std::vector<std::string> arguments = job.arguments;
  // The order is the row's options, the job directory, the URL options and last the image, so
  // options are tried on both sides of --lava-job.
  arguments.insert(arguments.end(), {"--lava-job", job_directory()});
  arguments.insert(arguments.end(), job.url_arguments.begin(),
                   job.url_arguments.end());
  arguments.push_back(kernel);
  const Result result = run_kernel_tool(arguments);
  // Asked before the exit status is checked, so that a tree without the guest's runner for this
  // machine skips the row instead of failing it.
  if (lacks_guest_runner(result)) {
    GTEST_SKIP() << result.err;
  }
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  // A successful run is silent on both streams; a stray warning fails the row.
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  // The kernel is copied into the job directory under its own name, byte for byte, which is what
  // lets the job's URL end in that name.
  EXPECT_EQ(read_file(scratch / "job" / job.image_name), read_file(kernel));
  // A job whose arch has no device file could not be run by lava-run, so a new machine needs its
  // device in the same change.
  EXPECT_TRUE(std::filesystem::exists(setting("EXEC_TID_CHECK_LAVA_DIR") +
                                      "/qemu-" + job.arch + ".yaml"))
      << "no qemu device in lava/ for arch " << job.arch;
  // The whole text is compared, so an added key or a changed order fails too. The deploy timeout
  // is a fixed 300 seconds, even in the rows where --timeout makes the boot and test limits 60 or
  // 90.
  EXPECT_EQ(
      job_text(),
      "# A LAVA job for a qemu device, written by exec-tid-check-kernel: one "
      "test\n"
      "# case for each program in the guest, and exec-tid-check-run for its "
      "status.\n"
      "job_name: '" +
          job.job_name +
          "'\n"
          "device_type: qemu\n"
          "visibility: public\n"
          "priority: medium\n"
          "timeouts:\n"
          "  job:\n"
          "    seconds: " +
          job.job_seconds +
          "\n"
          "context:\n"
          "  arch: " +
          job.arch +
          "\n"
          "actions:\n"
          "- deploy:\n"
          "    to: tmpfs\n"
          "    timeout:\n"
          "      seconds: 300\n"
          "    images:\n"
          "      kernel:\n"
          "        url: '" +
          job.kernel_url +
          "'\n"
          "        image_arg: '" +
          job.kernel_arguments +
          "'\n"
          "      ramdisk:\n"
          "        url: '" +
          job.ramdisk_url +
          "'\n"
          "        image_arg: '-initrd {ramdisk}'\n" +
          job_ending(job.test_seconds));
}

// A lab serves the files at the base URL. A quote in the command line
// survives both the YAML and LAVA's splitting of qemu's command. Each
// machine's job names the qemu binary's suffix as its arch (armhf's is
// arm, ppc64le's ppc64), its machine and CPUs, its console, and its image
// as the tool was given it.
INSTANTIATE_TEST_SUITE_P(
    StandInImages, LavaJobText,
    testing::Values(
        JobCase{"X86InItsDirectory",
                "bzImage",
                bzimage,
                {"--runs", "7"},
                {},
                "exec-tid-check on bzImage (x86_64)",
                "720",
                "x86_64",
                "file://{scratch}/job/bzImage",
                "-M pc -smp 2 -m 512M -no-reboot -kernel {kernel} -append "
                "''console=ttyS0 quiet panic=-1 exec_tid_check.runs=7 "
                "syscall.x32=y no_timer_check tsc=unstable''",
                "file://{scratch}/job/initramfs-x86_64.cpio.gz",
                "300"},
        JobCase{"X86WithScenarios",
                "bzImage",
                bzimage,
                {"--runs", "7", "--scenario", "leader-exited,racing-execs"},
                {},
                "exec-tid-check on bzImage (x86_64)",
                "720",
                "x86_64",
                "file://{scratch}/job/bzImage",
                "-M pc -smp 2 -m 512M -no-reboot -kernel {kernel} -append "
                "''console=ttyS0 quiet panic=-1 exec_tid_check.runs=7 "
                "exec_tid_check.scenario=leader-exited,racing-execs "
                "syscall.x32=y no_timer_check tsc=unstable''",
                "file://{scratch}/job/initramfs-x86_64.cpio.gz",
                "300"},
        JobCase{"Arm64ServedByALab",
                "Image",
                arm64_image,
                {"--timeout", "60", "--append", "note='a b'"},
                {"--base-url", "https://lab.example/exec-tid-check"},
                "exec-tid-check on Image (aarch64)",
                "480",
                "aarch64",
                "https://lab.example/exec-tid-check/Image",
                "-M virt -cpu max,pauth-impdef=on -smp 2 -m 512M -no-reboot "
                "-kernel {kernel} -append ''console=ttyAMA0 quiet panic=-1 "
                "exec_tid_check.runs=100 note=''\\''''a b''\\''''''",
                "https://lab.example/exec-tid-check/initramfs-aarch64.cpio.gz",
                "60"},
        JobCase{"ArmhfZImage",
                "zImage",
                zimage,
                {"--runs", "3"},
                {},
                "exec-tid-check on zImage (armhf)",
                "720",
                "arm",
                "file://{scratch}/job/zImage",
                "-M virt -cpu cortex-a15 -smp 2 -m 512M -no-reboot -kernel "
                "{kernel} -append ''console=ttyAMA0 quiet panic=-1 "
                "exec_tid_check.runs=3''",
                "file://{scratch}/job/initramfs-armhf.cpio.gz",
                "300"},
        JobCase{"I386BzImageServedByALab",
                "bzImage",
                bzimage_32,
                {},
                {"--base-url", "https://lab.example/i386/"},
                "exec-tid-check on bzImage (i386)",
                "720",
                "i386",
                "https://lab.example/i386/bzImage",
                "-M pc -smp 2 -m 512M -no-reboot -kernel {kernel} -append "
                "''console=ttyS0 quiet panic=-1 exec_tid_check.runs=100 "
                "no_timer_check tsc=unstable''",
                "https://lab.example/i386/initramfs-i386.cpio.gz",
                "300"},
        JobCase{"Ppc64leElfVmlinux",
                "vmlinux",
                ppc64le_vmlinux,
                {"--timeout", "90"},
                {},
                "exec-tid-check on vmlinux (ppc64le)",
                "510",
                "ppc64",
                "file://{scratch}/job/vmlinux",
                "-M pseries,x-vof=on,cap-cfpc=broken,cap-sbbc=broken,cap-ibs="
                "broken,cap-ccf-assist=off -smp 2 -m 512M -no-reboot -kernel "
                "{kernel} -append ''console=hvc0 quiet panic=-1 "
                "exec_tid_check.runs=100''",
                "file://{scratch}/job/initramfs-ppc64le.cpio.gz",
                "90"},
        JobCase{"S390xImage",
                "vmlinuz",
                s390x_image,
                {},
                {},
                "exec-tid-check on vmlinuz (s390x)",
                "720",
                "s390x",
                "file://{scratch}/job/vmlinuz",
                "-M s390-ccw-virtio -smp 2 -m 512M -no-reboot -kernel {kernel} "
                "-append ''console=ttysclp0 quiet panic=-1 "
                "exec_tid_check.runs=100''",
                "file://{scratch}/job/initramfs-s390x.cpio.gz",
                "300"},
        JobCase{
            "Mips64elElfVmlinuxOnOneCpu",
            "vmlinux",
            mips64el_vmlinux,
            {"--runs", "8"},
            {},
            "exec-tid-check on vmlinux (mips64el)",
            "720",
            "mips64el",
            "file://{scratch}/job/vmlinux",
            "-M malta -cpu 5KEc -smp 1 -m 512M -no-reboot -kernel {kernel} "
            "-append ''console=ttyS0 quiet panic=-1 exec_tid_check.runs=8''",
            "file://{scratch}/job/initramfs-mips64el.cpio.gz",
            "300"},
        JobCase{"RiscvImageOnOneCpu",
                "Image",
                riscv_image,
                {"--runs", "5"},
                {},
                "exec-tid-check on Image (riscv64)",
                "720",
                "riscv64",
                "file://{scratch}/job/Image",
                "-M virt -bios default -smp 1 -m 512M -no-reboot -kernel "
                "{kernel} -append ''console=ttyS0 quiet panic=-1 "
                "exec_tid_check.runs=5''",
                "file://{scratch}/job/initramfs-riscv64.cpio.gz",
                "300"}),
    CaseName());

// The job's initramfs is the one --write-initramfs writes, compressed with
// no name or time in it, so that the same tree gives the same bytes.
TEST_F(LavaJob, InitramfsIsPlainOrGzipByItsNameAndTheJobsIsTheSame) {
  const std::string kernel = image("bzImage", bzimage());
  const std::string plain = (scratch / "initramfs.cpio").string();
  const std::string compressed = (scratch / "initramfs.cpio.gz").string();
  // The same option writes both files; the .gz ending alone asks for compression.
  for (const std::string &file : {plain, compressed}) {
    const Result result = run_kernel_tool({"--write-initramfs", file, kernel});
    EXPECT_EQ(result.exit_status, 0) << result.describe();
    EXPECT_EQ(result.out + result.err, "");
  }
  const Result result =
      run_kernel_tool({"--lava-job", job_directory(), kernel});
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  const std::string archive = read_file(plain);
  // The magic number that opens a cpio archive in the "newc" format, which the kernel unpacks as
  // an initramfs.
  EXPECT_EQ(archive.substr(0, 6), "070701");
  EXPECT_NE(archive.find("bin/exec-tid-check-run"), std::string::npos);
  EXPECT_EQ(gunzipped(compressed), archive);
  // Compares the compressed bytes themselves. Unpacking both, as the line above does for one,
  // would hide a name or time stored in the gzip header.
  EXPECT_EQ(read_file(scratch / "job" / "initramfs-x86_64.cpio.gz"),
            read_file(compressed));
}

// The initramfs holds the builds of the image's own machine, and no
// other's.
TEST_F(LavaJob, InitramfsHoldsTheBuildOfTheImagesMachineAlone) {
  // Both rows use the file name Image, so the machine can be told from the image's bytes alone.
  // Each row's own build is the other row's forbidden one.
  for (const auto &[image_bytes, own, other] :
       {std::tuple{riscv_image(), "bin/exec-tid-check-riscv64",
                   "bin/exec-tid-check-aarch64"},
        std::tuple{arm64_image(), "bin/exec-tid-check-aarch64",
                   "bin/exec-tid-check-riscv64"}}) {
    const std::string kernel = image("Image", image_bytes);
    const std::string file = (scratch / "initramfs.cpio").string();
    const Result result = run_kernel_tool({"--write-initramfs", file, kernel});
    if (lacks_guest_runner(result)) {
      // This returns from the whole test, so a skip in the first row leaves the second one unrun.
      GTEST_SKIP() << result.err;
    }
    EXPECT_EQ(result.exit_status, 0) << result.describe();
    EXPECT_EQ(result.out + result.err, "");
    const std::string archive = read_file(file);
    // With the closing NUL the entry's name must end here, so a longer name that merely starts the
    // same way does not count.
    EXPECT_NE(archive.find(std::string(own) + '\0'), std::string::npos) << own;
    // Searched without the NUL, so that any variant whose name starts like this is caught as well.
    EXPECT_EQ(archive.find(other), std::string::npos) << other;
  }
}

// The image's source and its destination in the job directory are one file here. A plain copy that
// emptied its destination first would destroy the kernel it was about to read.
TEST_F(LavaJob, ImageAlreadyInTheDirectoryStaysWhole) {
  std::filesystem::create_directory(scratch / "job");
  const std::string kernel = write_file("job/bzImage", bzimage());
  const Result result =
      run_kernel_tool({"--lava-job", job_directory(), kernel});
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  // Compared with freshly made bytes, because the file on disk is the very one that could have
  // been damaged.
  EXPECT_EQ(read_file(kernel), bzimage());
}

// With scenarios, each build's launcher goes in beside it, in the job's
// initramfs as in the one written; without, none does.
TEST_F(LavaJob, ScenariosPackEachBuildsLauncher) {
  const std::string kernel = image("bzImage", bzimage());
  const std::string without = (scratch / "without.cpio").string();
  const std::string with = (scratch / "with.cpio").string();
  // Three runs on one image: no scenario, all of them to a plain archive, and a single one to a
  // job. The last two are compared with each other at the end.
  for (const std::vector<std::string> &arguments :
       {std::vector<std::string>{"--write-initramfs", without, kernel},
        std::vector<std::string>{"--scenario", "all", "--write-initramfs", with,
                                 kernel},
        std::vector<std::string>{"--scenario", "many-threads", "--lava-job",
                                 job_directory(), kernel}}) {
    const Result result = run_kernel_tool(arguments);
    EXPECT_EQ(result.exit_status, 0) << result.describe();
  }
  // A cpio entry's name ends in a NUL. Each x86-64 build this tree has
  // gets its launcher, the plain build at least.
  const auto entry = [](const std::string &name) {
    // The NUL is added as a counted character, since appending the literal "\0" would add nothing.
    // It keeps "exec-tid-check" from matching the start of "exec-tid-check-static".
    return "bin/" + name + std::string(1, '\0');
  };
  const std::string archive = read_file(with);
  // Makes sure the loop below has something to check: if no build were found, its condition would
  // never hold and it would pass without testing a launcher.
  EXPECT_NE(archive.find(entry("exec-tid-check")), std::string::npos);
  for (const std::string suffix : {"", "-static", "-musl", "-x86-32", "-x32"}) {
    // Builds that this tree lacks are passed over. For "-musl", for example, finding
    // exec-tid-check-musl requires exec-tid-check-scenario-musl.
    if (archive.find(entry("exec-tid-check" + suffix)) != std::string::npos) {
      EXPECT_NE(archive.find(entry("exec-tid-check-scenario" + suffix)),
                std::string::npos)
          << suffix;
    }
  }
  // No NUL here, so this one prefix rules out the launcher of every suffix.
  EXPECT_EQ(read_file(without).find("bin/exec-tid-check-scenario"),
            std::string::npos);
  // One archive was written for "all" and the other for "many-threads", yet they must be equal:
  // the choice of scenarios does not change the files packed. It travels on the kernel command
  // line, as exec_tid_check.scenario in the X86WithScenarios row.
  EXPECT_EQ(gunzipped((scratch / "job" / "initramfs-x86_64.cpio.gz").string()),
            read_file(with));
}

// The programs the guest checks can be stand-ins, for the suite only.
TEST_F(LavaJob, StandInsTakeTheBuildsPlace) {
  const std::string kernel = image("bzImage", bzimage());
  const std::string stand_in =
      setting("EXEC_TID_CHECK_STAND_INS") + "/stand-in-fail-line";
  const Result result = run_kernel_tool(
      {"--write-initramfs", (scratch / "x.cpio").string(), kernel},
      {"EXEC_TID_CHECK_KERNEL_STAND_INS=" + stand_in});
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  const std::string archive = read_file(scratch / "x.cpio");
  EXPECT_NE(archive.find("bin/exec-tid-check-stand-in-fail-line"),
            std::string::npos);
  EXPECT_EQ(archive.find("bin/exec-tid-check-static"), std::string::npos);
}

// One refused run. Its texts hold markers because the table is built before any scratch directory
// exists.
struct RefusedCase {
  std::string name;
  std::string image_name;
  std::vector<std::string> arguments; // "{job}" is the job's directory
  std::string error;                  // "{image}" is the image's path
};

void PrintTo(const RefusedCase &refused, std::ostream *out) {
  *out << refused.name;
}

class LavaJobRefuses : public LavaJob,
                       public testing::WithParamInterface<RefusedCase> {};

TEST_P(LavaJobRefuses, WritesNothingAndEndsWithStatus2) {
  const RefusedCase &refused = GetParam();
  // The bytes are a good x86 image in every row, so the refusal comes from the options or the
  // file's name, not from its contents.
  const std::string kernel = image(refused.image_name, bzimage());
  std::vector<std::string> arguments;
  for (const std::string &argument : refused.arguments) {
    // Replaces the marker inside a longer argument too: "{job}.cpio" names a file beside the job
    // directory, and "{job}#1" a directory whose name holds a '#'.
    arguments.push_back(with_marker(argument, "{job}", job_directory()));
  }
  arguments.push_back(kernel);
  const Result result = run_kernel_tool(arguments);
  EXPECT_EQ(result.exit_status, 2) << result.describe();
  EXPECT_EQ(result.out, "");
  // The image's path goes first because it lies within the scratch directory. The other way round,
  // its beginning would already read "{scratch}" and the full path would no longer be found.
  EXPECT_EQ(with_marker(with_marker(result.err, kernel, "{image}"),
                        scratch.string(), "{scratch}"),
            refused.error);
  EXPECT_FALSE(std::filesystem::exists(scratch / "job" / "job.yaml"));
}

// The two rows about options that do not go together expect the usage line after the message; the
// rows about a bad value expect the message alone.
INSTANTIATE_TEST_SUITE_P(
    BadInput, LavaJobRefuses,
    testing::Values(
        RefusedCase{"BothJobAndInitramfs",
                    "bzImage",
                    {"--lava-job", "{job}", "--write-initramfs", "{job}.cpio"},
                    "exec-tid-check-kernel: --lava-job or --write-initramfs, "
                    "not both\n" +
                        std::string(usage_line)},
        RefusedCase{"BaseUrlWithoutJob",
                    "bzImage",
                    {"--base-url", "https://lab.example"},
                    "exec-tid-check-kernel: --base-url is where a lab serves "
                    "a --lava-job's files\n" +
                        std::string(usage_line)},
        RefusedCase{"ImageNameWithABlank",
                    "my bzImage",
                    {"--lava-job", "{job}"},
                    "exec-tid-check-kernel: my bzImage: a LAVA job cannot "
                    "name this kernel file (letters, digits and ._+-~,=@ "
                    "only); copy it to a plainer name\n"},
        RefusedCase{"ControlCharacterInAppend",
                    "bzImage",
                    {"--lava-job", "{job}", "--append", "a\tb"},
                    "exec-tid-check-kernel: --append: a LAVA job carries "
                    "printable ASCII only\n"},
        RefusedCase{
            "BlankInBaseUrl",
            "bzImage",
            {"--lava-job", "{job}", "--base-url", "https://lab.example/a b"},
            "exec-tid-check-kernel: --base-url: not a URL (printable "
            "ASCII without blanks): https://lab.example/a b\n"},
        RefusedCase{"DirectoryNoFileUrlNames",
                    "bzImage",
                    {"--lava-job", "{job}#1"},
                    "exec-tid-check-kernel: {scratch}/job#1: no file:// URL "
                    "names this directory (it holds '?', '#' or a control "
                    "character); serve it and give --base-url\n"}),
    CaseName());

// lava-schema.py's verdict on a job file: its exit status and output.
Result schema_check(const std::string &job) {
  Invocation request;
  // With --strict, keys unknown to the schema are errors; the test with unknown_key below shows
  // that this takes effect.
  request.argv = std::vector<std::string>{lava_schema, "job", "--strict", job};
  request.path = lava_schema;
  return run(request);
}

// Holds no expected text: the verdict is the schema's, so a row needs just an image and options
// that lead to a different job.
struct SchemaCase {
  std::string name;
  std::string image_name;
  std::string (*image)();
  std::vector<std::string> arguments;
};

void PrintTo(const SchemaCase &job, std::ostream *out) { *out << job.name; }

class LavaSchema : public LavaJob,
                   public testing::WithParamInterface<SchemaCase> {
protected:
  // A skip raised in SetUp keeps the test's body from running, so the body can take the script for
  // granted.
  void SetUp() override {
    LavaJob::SetUp();
    if (access(lava_schema, X_OK) != 0) {
      GTEST_SKIP() << "lava-common is not installed (no " << lava_schema << ")";
    }
  }
};

TEST_P(LavaSchema, StrictSchemaAcceptsTheJob) {
  const SchemaCase &job = GetParam();
  const std::string kernel = image(job.image_name, job.image());
  std::vector<std::string> arguments{"--lava-job", job_directory()};
  arguments.insert(arguments.end(), job.arguments.begin(), job.arguments.end());
  arguments.push_back(kernel);
  const Result written = run_kernel_tool(arguments);
  if (lacks_guest_runner(written)) {
    GTEST_SKIP() << written.err;
  }
  // Fatal, because without a job written there is nothing for the schema to judge, and its
  // complaint would hide the real cause.
  ASSERT_EQ(written.exit_status, 0) << written.describe();
  const std::string path = job_directory() + "/job.yaml";
  const Result checked = schema_check(path);
  EXPECT_EQ(checked.exit_status, 0) << checked.describe();
  // An accepted file gives its own path behind "* " and nothing more; complaints would follow on
  // further lines.
  EXPECT_EQ(checked.out, "* " + path + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    EveryJob, LavaSchema,
    testing::Values(
        SchemaCase{"X86", "bzImage", bzimage, {}},
        SchemaCase{"X86ServedByALab",
                   "vmlinuz-6.1.0-59-amd64",
                   bzimage,
                   {"--base-url", "https://lab.example/files/"}},
        SchemaCase{"Arm64", "Image", arm64_image, {"--runs", "3"}},
        SchemaCase{"Arm64ServedByALab",
                   "Image",
                   arm64_image,
                   {"--base-url", "http://127.0.0.1:8000", "--append",
                    "it's='quoted'"}},
        SchemaCase{"Armhf",
                   "zImage",
                   zimage,
                   {"--context", "plain,ptrace,seccomp-notify,pid-namespace"}},
        SchemaCase{"I386", "vmlinuz-6.1.0-59-686-pae", bzimage_32, {}},
        SchemaCase{"Ppc64le",
                   "vmlinux",
                   ppc64le_vmlinux,
                   {"--base-url", "https://lab.example/ppc"}},
        SchemaCase{"S390x", "vmlinuz", s390x_image, {"--timeout", "30"}},
        SchemaCase{"Mips64el", "vmlinux", mips64el_vmlinux, {"--runs", "1"}},
        SchemaCase{"Riscv64", "Image", riscv_image, {"--runs", "2"}}),
    CaseName());

// The check above can fail: under --strict, a key LAVA does not know is
// refused.
TEST_F(LavaJob, StrictSchemaRefusesAJobWithAnUnknownKey) {
  // Repeats the check of LavaSchema's SetUp, since that fixture takes a parameter and this single
  // test does not.
  if (access(lava_schema, X_OK) != 0) {
    GTEST_SKIP() << "lava-common is not installed (no " << lava_schema << ")";
  }
  const std::string kernel = image("bzImage", bzimage());
  const Result written =
      run_kernel_tool({"--lava-job", job_directory(), kernel});
  ASSERT_EQ(written.exit_status, 0) << written.describe();
  // Rewrites the job in place with one line more. The job ends in a newline, so the added key
  // starts at column 0 and is a top-level one, although the text before it is deeply nested.
  const std::string path =
      write_file("job/job.yaml",
                 read_file(scratch / "job" / "job.yaml") + "unknown_key: 1\n");
  const Result checked = schema_check(path);
  EXPECT_EQ(checked.exit_status, 1) << checked.describe();
  // The script's output word for word, "mgs" included.
  EXPECT_EQ(checked.out, "* " + path +
                             "\n  -> invalid job definition:\n"
                             "  -> key: ['unknown_key']\n"
                             "  -> mgs: extra keys not allowed\n");
}

// lava-run's devices, one for each qemu a job can name, as LAVA reads a
// device dictionary.
TEST_F(LavaJob, SchemaAcceptsEveryDeviceAndEachNamesItsOwnQemu) {
  if (access(lava_schema, X_OK) != 0) {
    GTEST_SKIP() << "lava-common is not installed (no " << lava_schema << ")";
  }
  const std::filesystem::path directory = setting("EXEC_TID_CHECK_LAVA_DIR");
  std::vector<std::string> devices;
  for (const auto &entry : std::filesystem::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    // The directory holds other files too, such as the dispatcher.yaml given to lava-run.
    if (!name.starts_with("qemu-") || !name.ends_with(".yaml")) {
      continue;
    }
    // Cuts off "qemu-" and ".yaml", five characters each: qemu-x86_64.yaml has 16 characters, and
    // the 6 from position 5 are x86_64.
    const std::string arch = name.substr(5, name.size() - 10);
    devices.push_back(arch);
    const std::string text = read_file(entry.path());
    // The newlines on both sides pin the whole line. Without the last one, a device for mips64
    // could name qemu-system-mips64el and still pass.
    EXPECT_NE(text.find("\n          command: qemu-system-" + arch + "\n"),
              std::string::npos)
        << name;
    // The arch must come first in the device's list, directly under the key.
    EXPECT_NE(text.find("\navailable_architectures:\n  - " + arch + "\n"),
              std::string::npos)
        << name;
    Invocation request;
    request.argv =
        std::vector<std::string>{lava_schema, "device", entry.path().string()};
    request.path = lava_schema;
    const Result checked = run(request);
    EXPECT_EQ(checked.exit_status, 0) << checked.describe();
    EXPECT_EQ(checked.out, "* " + entry.path().string() + "\n");
  }
  // A directory is listed in no set order, so both lists are sorted before they are compared;
  // job_arches is const and is copied for that.
  std::sort(devices.begin(), devices.end());
  std::vector<std::string> wanted = job_arches;
  std::sort(wanted.begin(), wanted.end());
  // Equality works both ways: an arch without a device fails, and so does a device file for an
  // arch not in job_arches.
  EXPECT_EQ(devices, wanted)
      << "a qemu device for each arch a job names, in " << directory;
}

} // namespace
} // namespace exec_tid_check_test
