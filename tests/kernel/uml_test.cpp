// exec-tid-check-kernel with User-mode Linux kernels: a stand-in kernel
// (an x86-64 program with the section that marks one, running a shell
// script as the kernel) for the command line, the ends, the kill path and
// bad input. The real UML kernels are in uml_kernel_test.cpp.
#include "case_name.h"
#include "elf_file.h"
#include "kernel_tool_run.h"
#include "program.h"
#include "scratch_directory.h"
#include "shared_copies.h"
#include "stand_in_images.h"
#include "tool_paths.h"
#include "uml_guests.h"

#include <elf.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <thread>

namespace exec_tid_check_test {
namespace {

using namespace std::string_literals;

constexpr char both_trees[] = "CONFIG_BLK_DEV_INITRD=y\nCONFIG_HOSTFS=y\n";

std::string uml_stand_in() {
  return setting("EXEC_TID_CHECK_STAND_INS") + "/uml-kernel";
}

// Whether any process of the group is left.
bool group_left(pid_t group) {
  return group > 0 && (kill(-group, 0) == 0 || errno != ESRCH);
}

// The stand-in's script: --showconfig prints config; a boot records the
// kernel's words, its TMPDIR and its PID (its group's), then runs boot.
class UmlStandIn : public ScratchDirectory, protected GuestTmpfs {
protected:
  void SetUp() override {
    ScratchDirectory::SetUp();
    if (host_machine() != EM_X86_64) {
      GTEST_SKIP() << "User-mode Linux kernels here are x86-64 programs; "
                      "this machine is not one";
    }
    make_tmpfs();
  }

  std::string script(const std::string &boot,
                     const std::string &config = both_trees) {
    const std::string out = scratch.string();
    return "ulimit -c 0\n"
           "if [ \"$1\" = --showconfig ]; then printf '" +
           config +
           "'; exit 0; fi\n"
           "echo $$ >'" +
           out + "/group'\nprintf '%s\\n' \"$@\" >'" + out +
           "/words'\necho \"$TMPDIR\" >'" + out + "/tmpdir'\n" + boot;
  }
  std::vector<std::string> settings(const std::string &boot,
                                    const std::string &config = both_trees) {
    return {"EXEC_TID_CHECK_UML_SCRIPT=" + script(boot, config),
            "TMPDIR=" + tmpfs.string()};
  }
  pid_t group() {
    std::ifstream file(scratch / "group");
    pid_t pid = 0;
    file >> pid;
    return pid;
  }
  bool booted() { return std::filesystem::exists(scratch / "group"); }
  // The kernel's words, its private directory as {dir}, the initramfs's
  // descriptor as {fd}.
  std::string words() {
    std::string text = read_file(scratch / "words");
    std::string directory = read_file(scratch / "tmpdir");
    if (!directory.empty()) {
      directory.pop_back();
      for (size_t at = text.find(directory); at != std::string::npos;
           at = text.find(directory, at)) {
        text.replace(at, directory.size(), "{dir}");
      }
    }
    const std::string fd_path = "/proc/self/fd/";
    const size_t at = text.find(fd_path);
    if (at != std::string::npos) {
      const size_t digits =
          text.find_first_not_of("0123456789", at + fd_path.size());
      text.replace(at + fd_path.size(), digits - at - fd_path.size(), "{fd}");
    }
    return text;
  }
};

struct TreeCase {
  const char *name;
  std::vector<std::string> options;
  const char *config;
  const char *tree;  // as the timing line names it
  const char *words; // the kernel's, from the tree on
};

std::ostream &operator<<(std::ostream &stream, const TreeCase &item) {
  return stream << item.name;
}

class UmlTrees : public UmlStandIn,
                 public testing::WithParamInterface<TreeCase> {};

// A UML kernel is known by its section, and runs itself: the private
// directory on the tmpfs is its uml_dir and its TMPDIR, the guest's tree
// comes as the kernel can take it, and the report passes on with the
// machine's notes and the kernel's timing.
TEST_P(UmlTrees, KernelRunsItselfWithItsPrivateDirectory) {
  const TreeCase &item = GetParam();
  const std::string tree = (scratch / "tree").string();
  const auto settings_used =
      settings("for word; do case $word in\n"
               "  initrd=*) head -c 6 \"${word#initrd=}\" >'" +
                   tree +
                   "';;\n"
                   "  hostfs=*) readlink \"${word#hostfs=}/init\" >'" +
                   tree +
                   "';;\n"
                   "esac; done\n" +
                   guest_report_script(0),
               item.config);
  std::vector<std::string> arguments = item.options;
  arguments.insert(arguments.end(), {"--runs", "2", uml_stand_in()});
  const Result result = run_kernel_tool(arguments, settings_used);
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(without_varying_numbers(result.out),
            "TAP version 13\n"s + uml_notes +
                "1..1\nok 1 /bin/exec-tid-check 2 runs: 2 ok\n"
                "# uml-kernel (User-mode Linux, " +
                item.tree +
                "): the guest's runner started {seconds} s after the kernel, "
                "which ended at {seconds} s\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(words(), with_pid("uml_dir={dir}\n"
                              "umid=exec-tid-check-{pid}-1\n"
                              "mem=256M\ncon=null\ncon0=null,fd:1\nssl=null\n",
                              result.pid) +
                         item.words +
                         "console=tty0\nquiet\npanic=-1\n"
                         "exec_tid_check.runs=2\nprintk.time=1\n"
                         "initcall_blacklist=raid6_select_algo,calibrate_xor_"
                         "blocks\n");
  const std::string directory = read_file(scratch / "tmpdir");
  EXPECT_EQ(directory.rfind(tmpfs.string() + "/exec-tid-check-uml.", 0), 0u)
      << directory;
  // The initramfs, or the tree unpacked from it with /init in place.
  EXPECT_EQ(read_file(tree), std::string(item.tree) == "initrd"
                                 ? "070701"
                                 : "bin/exec-tid-check-run\n");
  EXPECT_EQ(entries_in(tmpfs), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    KernelTool, UmlTrees,
    testing::Values(
        TreeCase{"InitrdWhereTheKernelTakesOne",
                 {},
                 both_trees,
                 "initrd",
                 "initrd=/proc/self/fd/{fd}\n"},
        TreeCase{"HostfsRootWhereItTakesNoInitrd",
                 {},
                 "# CONFIG_BLK_DEV_INITRD is not set\\nCONFIG_HOSTFS=y\\n",
                 "hostfs",
                 "root=/dev/root\nrootfstype=hostfs\nhostfs={dir}/root\nrw\n"
                 "init=/init\n"},
        TreeCase{"HostfsRootAsAsked",
                 {"--uml-tree", "hostfs"},
                 both_trees,
                 "hostfs",
                 "root=/dev/root\nrootfstype=hostfs\nhostfs={dir}/root\nrw\n"
                 "init=/init\n"}),
    CaseName());

struct EndCase {
  const char *name;
  std::string boot;
  int status;
  std::string err;
};

std::ostream &operator<<(std::ostream &stream, const EndCase &item) {
  return stream << item.name;
}

class UmlEnds : public UmlStandIn,
                public testing::WithParamInterface<EndCase> {};

// The kernel's own end must confirm its runner's report: its exit status
// is the one on the end marker, and a panic (SIGABRT) is no verdict.
TEST_P(UmlEnds, KernelsEndConfirmsTheReportOrGivesNoVerdict) {
  const EndCase &item = GetParam();
  const Result result =
      run_kernel_tool({"--runs", "2", uml_stand_in()}, settings(item.boot));
  EXPECT_EQ(result.exit_status, item.status) << result.describe();
  EXPECT_EQ(result.err, item.err);
  EXPECT_FALSE(group_left(group()));
  EXPECT_EQ(entries_in(tmpfs), 0u);
}

constexpr char report_lines[] =
    "exec-tid-check-kernel: the last 5 console lines:\n"
    "  exec-tid-check-run: guest report begins\n"
    "  TAP version 13\n"
    "  1..1\n"
    "  ok 1 /bin/exec-tid-check 2 runs: 2 ok\n";

INSTANTIATE_TEST_SUITE_P(
    KernelTool, UmlEnds,
    testing::Values(
        EndCase{"ExitStatusOfTheMarker", guest_report_script(1) + "exit 1\n", 1,
                ""},
        EndCase{"OtherExitStatusThanTheMarkers",
                guest_report_script(0) + "exit 7\n", 3,
                "exec-tid-check-kernel: the kernel exited with status 7, but "
                "its guest's runner reported status 0\n"s +
                    report_lines +
                    "  exec-tid-check-run: guest report ends, status 0\n"},
        EndCase{"PanicAfterTheReport",
                guest_report_script(0) + "kill -ABRT $$\n", 3,
                "exec-tid-check-kernel: the kernel ended by SIGABRT (a panic) "
                "after its guest's runner reported\n"s +
                    report_lines +
                    "  exec-tid-check-run: guest report ends, status 0\n"},
        EndCase{"PanicBeforeTheReport",
                "echo 'Kernel panic - not syncing: stand-in'\nkill -ABRT $$\n",
                3,
                "exec-tid-check-kernel: the guest stopped without a report: "
                "the kernel ended by SIGABRT (a panic)\n"
                "exec-tid-check-kernel: the last 1 console lines:\n"
                "  Kernel panic - not syncing: stand-in\n"}),
    CaseName());

// A report that passed on a not ok point: whatever the kernel's end, the
// kernel is bad; the end that does not confirm the report is said beside
// it, and the not ok stands (the notify-count mutant's kernel, whose hung
// execs keep it from ending, was once no verdict for it).
const std::string not_ok_report =
    "printf 'exec-tid-check-run: guest report begins\\r\\n'\n"
    "printf 'TAP version 13\\r\\n1..1\\r\\n'\n"
    "printf 'not ok 1 /bin/exec-tid-check 1 runs: 1 hung\\r\\n'\n"
    "printf 'exec-tid-check-run: guest report ends, status 1\\r\\n'\n";

const EndCase not_ok_ends[] = {
    {"OtherExitStatus", not_ok_report + "exit 7\n", 1,
     "the kernel exited with status 7, but its guest's runner reported "
     "status 1"},
    {"NoEndByItself", not_ok_report + "exec sleep 600\n", 1,
     "the kernel did not end by itself after its guest's runner reported, "
     "so its exit status does not confirm the report"},
};

class UmlNotOkEnds : public UmlStandIn,
                     public testing::WithParamInterface<EndCase> {};

TEST_P(UmlNotOkEnds, NotOkPointStandsWhateverTheKernelsEnd) {
  const EndCase &item = GetParam();
  const Result result =
      run_kernel_tool({"--runs", "2", uml_stand_in()}, settings(item.boot));
  EXPECT_EQ(result.exit_status, item.status) << result.describe();
  EXPECT_EQ(result.out, "TAP version 13\n"s + uml_notes +
                            "1..1\nnot ok 1 /bin/exec-tid-check 1 runs: 1 "
                            "hung\n# " +
                            item.err + "\n");
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(group_left(group()));
  EXPECT_EQ(entries_in(tmpfs), 0u);
}

INSTANTIATE_TEST_SUITE_P(KernelTool, UmlNotOkEnds,
                         testing::ValuesIn(not_ok_ends), CaseName());

class UmlGroup : public UmlStandIn,
                 public testing::WithParamInterface<KillCase> {};

// Every way a boot ends, the kernel's whole process group ends with it,
// helpers the kernel started included, and its private directory goes:
// the tool's own end, a timeout, an interrupt, a kernel that ignores
// SIGTERM, and a tool that is killed itself.
TEST_P(UmlGroup, NoProcessAndNoFileIsLeft) {
  const KillCase &item = GetParam();
  const std::string boot =
      "sleep 600 </dev/null >/dev/null 2>&1 &\necho helper >'" +
      (scratch / "helper").string() + "'\n" + item.boot;
  std::vector<std::string> arguments = item.options;
  arguments.insert(arguments.end(), {"--runs", "2", uml_stand_in()});
  arguments.insert(arguments.begin(), kernel_tool());
  Invocation request;
  request.path = kernel_tool();
  request.argv = arguments;
  request.env = environment_with(settings(boot));
  const std::filesystem::path helper = scratch / "helper";
  const Result result = run_signalled(
      request, item, [&helper] { return std::filesystem::exists(helper); });
  if (item.signal == SIGINT) {
    EXPECT_EQ(without_builds_left_out(result.err),
              "exec-tid-check-kernel: interrupted by SIGINT; the "
              "kernel is stopped\n");
  }
  const pid_t kernel = group();
  ASSERT_GT(kernel, 0) << result.describe();
  EXPECT_TRUE(within_ten_seconds([kernel] { return !group_left(kernel); }))
      << "group " << kernel;
  EXPECT_TRUE(within_ten_seconds([this] { return entries_in(tmpfs) == 0; }))
      << tmpfs;
}

INSTANTIATE_TEST_SUITE_P(
    KernelTool, UmlGroup,
    testing::Values(
        KillCase{"AfterTheReport", guest_report_script(0), {}, 0, 0},
        KillCase{"OnATimeout", "exec sleep 600\n", {"--timeout", "1"}, 0, 3},
        KillCase{"OnAnInterrupt", "exec sleep 600\n", {}, SIGINT, 128 + SIGINT},
        KillCase{"WhenTheKernelIgnoresSigterm",
                 "trap '' TERM\nwhile :; do sleep 1; done\n",
                 {"--timeout", "1"},
                 0,
                 3},
        KillCase{"WhenTheToolIsKilled", "exec sleep 600\n", {}, SIGKILL, -1}),
    CaseName());

struct RefusalCase {
  const char *name;
  std::vector<std::string> options; // before the kernel
  const char *config;
  const char *err; // after "exec-tid-check-kernel: "; {kernel} is its path
};

std::ostream &operator<<(std::ostream &stream, const RefusalCase &item) {
  return stream << item.name;
}

class UmlRefusals : public UmlStandIn,
                    public testing::WithParamInterface<RefusalCase> {};

std::string with_kernel(std::string text, const std::string &kernel) {
  return with_marker(std::move(text), "{kernel}", kernel);
}

// Input that cannot boot is refused before any boot, saying what it is.
TEST_P(UmlRefusals, RefusedBeforeAnyBoot) {
  const RefusalCase &item = GetParam();
  std::vector<std::string> arguments;
  for (const std::string &option : item.options) {
    arguments.push_back(with_kernel(option, scratch.string()));
  }
  arguments.push_back(uml_stand_in());
  const Result result =
      run_kernel_tool(arguments, settings(guest_report_script(0), item.config));
  EXPECT_EQ(result.exit_status, 2) << result.describe();
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            with_kernel("exec-tid-check-kernel: "s + item.err, uml_stand_in()));
  EXPECT_FALSE(booted());
  EXPECT_FALSE(std::filesystem::exists(scratch / "job"));
  EXPECT_EQ(entries_in(tmpfs), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    KernelTool, UmlRefusals,
    testing::Values(
        RefusalCase{"NamedAsX86_64",
                    {"--arch", "x86_64"},
                    both_trees,
                    "{kernel} is a User-mode Linux kernel, not an image for "
                    "x86_64\n"},
        RefusalCase{"ForALavaLab",
                    {"--lava-job", "{kernel}/job"},
                    both_trees,
                    "{kernel} is a User-mode Linux kernel, which runs as a "
                    "process here: a LAVA lab boots boards and qemu\n"},
        RefusalCase{"WithNeitherTree",
                    {},
                    "# CONFIG_BLK_DEV_INITRD is not set\\n# CONFIG_HOSTFS is "
                    "not set\\n",
                    "{kernel} takes the guest's tree neither from an initrd "
                    "(CONFIG_BLK_DEV_INITRD) nor as a hostfs root "
                    "(CONFIG_HOSTFS): build it with one of them\n"},
        RefusalCase{"HostfsAskedOfAKernelWithout",
                    {"--uml-tree", "hostfs"},
                    "CONFIG_BLK_DEV_INITRD=y\\n",
                    "{kernel} is built without CONFIG_HOSTFS: --uml-tree "
                    "hostfs cannot reach it\n"},
        RefusalCase{"InitrdAskedOfAKernelWithout",
                    {"--uml-tree", "initrd"},
                    "CONFIG_HOSTFS=y\\n",
                    "{kernel} is built without CONFIG_BLK_DEV_INITRD: "
                    "--uml-tree initrd cannot reach it\n"},
        RefusalCase{"WithoutAConfiguration",
                    {},
                    "",
                    "{kernel} --showconfig printed no configuration: no "
                    "User-mode Linux kernel\n"},
        // A start that would serve, then more than any kernel's whole
        // configuration: not judged by its part.
        RefusalCase{"WithAConfigurationPastAnyKernels",
                    {},
                    "CONFIG_HOSTFS=y\\n'; head -c 16777217 /dev/zero; "
                    "printf '",
                    "{kernel} --showconfig printed more than 16 MiB: no "
                    "User-mode Linux kernel\n"}),
    CaseName());

// An x86-64 ELF file that is neither a UML kernel nor a vmlinux with a
// PVH entry boots on no machine, whichever --arch is named.
TEST_F(UmlStandIn, X86_64ElfOfNeitherKindIsBadInputWhateverTheArch) {
  const std::string path = write_file("vmlinux", read_file("/bin/true"), 0755);
  for (const std::vector<std::string> &arguments :
       {std::vector<std::string>{path},
        std::vector<std::string>{"--arch", "x86_64", path},
        std::vector<std::string>{"--arch", "um", path}}) {
    const Result result = run_kernel_tool(arguments);
    EXPECT_EQ(result.exit_status, 2) << result.describe();
    EXPECT_EQ(result.err,
              "exec-tid-check-kernel: " + path +
                  " is an x86-64 ELF file, but neither a User-mode Linux "
                  "kernel (it has no .uml.setup.init section) nor a vmlinux "
                  "with a PVH entry note: neither qemu nor the file itself "
                  "boots it\n");
  }
}

// --arch um starts only what its own ELF sections make a User-mode Linux
// kernel: a script, or a kernel that is still gzip-compressed, would be
// run as a program (through the shell, where it has no ELF header).
TEST_F(UmlStandIn, ArchUmRunsNothingThatIsNotAUmlKernel) {
  const std::filesystem::path ran = scratch / "ran";
  const std::string script =
      write_file("script", "touch '" + ran.string() + "'\n", 0755);
  const std::string kernel =
      write_file("linux", read_file(uml_stand_in()), 0755);
  const std::string command = "gzip -k '" + kernel + "'";
  ASSERT_EQ(system(command.c_str()), 0);
  const std::string compressed = kernel + ".gz";
  ASSERT_EQ(chmod(compressed.c_str(), 0755), 0);
  for (const std::string &path : {script, compressed}) {
    const Result result = run_kernel_tool({"--arch", "um", path},
                                          settings(guest_report_script(0)));
    EXPECT_EQ(result.exit_status, 2) << result.describe();
    EXPECT_EQ(result.err, "exec-tid-check-kernel: " + path +
                              " is not a User-mode Linux kernel (an x86-64 "
                              "ELF program with a .uml.setup.init section): "
                              "it is not run\n");
    EXPECT_FALSE(std::filesystem::exists(ran)) << path << " was run";
  }
}

TEST_F(UmlStandIn, KernelThatCannotBeRunIsBadInput) {
  const std::string path = write_file("linux", read_file(uml_stand_in()), 0644);
  const Result result =
      run_kernel_tool({path}, settings(guest_report_script(0)));
  EXPECT_EQ(result.exit_status, 2) << result.describe();
  EXPECT_EQ(result.err, "exec-tid-check-kernel: " + path +
                            " is not executable, and a User-mode Linux "
                            "kernel boots by running it\n");
  EXPECT_FALSE(booted());
}

TEST_F(UmlStandIn, UnknownTreeIsBadUsage) {
  const Result result = run_kernel_tool({"--uml-tree", "ubd", uml_stand_in()});
  EXPECT_EQ(result.exit_status, 2) << result.describe();
  EXPECT_EQ(
      result.err,
      "exec-tid-check-kernel: --uml-tree is initrd or hostfs, not ubd\n"s +
          usage_line);
}

struct TmpfsCase {
  const char *name;
  const char *mounts; // shell commands in a private mount namespace
  const char *tmpdir;
  const char *err; // empty: it boots, with its directory in /dev/shm
};

std::ostream &operator<<(std::ostream &stream, const TmpfsCase &item) {
  return stream << item.name;
}

class UmlTmpfs : public UmlStandIn,
                 public testing::WithParamInterface<TmpfsCase> {};

// The memory file needs an exec-able tmpfs as large as the guest's
// memory: looked for in TMPDIR, /dev/shm and /tmp, before any boot, each
// place that cannot hold it named with the reason.
TEST_P(UmlTmpfs, MemoryFileNeedsAnExecableTmpfsOfTheGuestsMemory) {
  const TmpfsCase &item = GetParam();
  // /tmp is mounted over: the scratch directory must stay in sight.
  const std::string out = tmpfs.string();
  const std::string boot =
      "echo \"$TMPDIR\" >'" + out + "/seen'\n" + guest_report_script(0);
  std::vector<std::string> settings_used = {
      "EXEC_TID_CHECK_UML_SCRIPT=ulimit -c 0\nif [ \"$1\" = --showconfig ]; "
      "then printf '" +
          std::string(both_trees) + "'; exit 0; fi\n" + boot,
      "TMPDIR="s + item.tmpdir};
  // A build tree under /tmp stays in sight through the /tmp mounted over:
  // its top directory is bound back from the old /tmp, held open on fd 9.
  std::string kept;
  const std::string tool = kernel_tool();
  if (tool.rfind("/tmp/", 0) == 0) {
    kept = tool.substr(5, tool.find('/', 5) - 5);
  }
  const std::string keep_build =
      kept.empty()
          ? std::string("true")
          : "mkdir -p '/tmp/" + kept +
                "' && mount --no-canonicalize --bind '/proc/self/fd/9/" + kept +
                "' '/tmp/" + kept + "'";
  Invocation request;
  request.path = "/usr/bin/unshare";
  request.argv = std::vector<std::string>{
      "unshare",
      "--user",
      "--map-root-user",
      "--mount",
      "sh",
      "-c",
      "exec 9</tmp && " + std::string(item.mounts) + " && " + keep_build +
          " && exec 9<&- && exec \"$@\"",
      "sh",
      tool,
      "--runs",
      "2",
      uml_stand_in()};
  request.env = environment_with(settings_used);
  const Result booted_result = run(request);
  if (booted_result.exit_status != 0 &&
      booted_result.err.find("exec-tid-check-kernel") == std::string::npos) {
    GTEST_SKIP() << "no private mount namespace: " << booted_result.err;
  }
  if (*item.err == '\0') {
    EXPECT_EQ(booted_result.exit_status, 0) << booted_result.describe();
    const std::string seen = read_file(tmpfs / "seen");
    EXPECT_EQ(seen.rfind("/dev/shm/exec-tid-check-uml.", 0), 0u) << seen;
  } else {
    EXPECT_EQ(booted_result.exit_status, 2) << booted_result.describe();
    EXPECT_EQ(booted_result.err, item.err);
    EXPECT_FALSE(std::filesystem::exists(tmpfs / "seen"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    KernelTool, UmlTmpfs,
    testing::Values(
        TmpfsCase{"NoexecAndTooSmall",
                  "mount -t tmpfs -o noexec none /dev/shm && "
                  "mount -t tmpfs -o size=1m none /tmp",
                  "",
                  "exec-tid-check-kernel: User-mode Linux needs an exec-able "
                  "tmpfs of at least the guest's memory (256 MiB) for its "
                  "memory file, and none is here: /dev/shm is mounted "
                  "noexec; /tmp has 1 MiB free\n"},
        TmpfsCase{"TmpdirOfNoTmpfsNamedToo",
                  "mount -t tmpfs -o noexec none /dev/shm && "
                  "mount -t tmpfs -o size=1m none /tmp",
                  "/proc",
                  "exec-tid-check-kernel: User-mode Linux needs an exec-able "
                  "tmpfs of at least the guest's memory (256 MiB) for its "
                  "memory file, and none is here: TMPDIR /proc is not a "
                  "tmpfs; /dev/shm is mounted noexec; /tmp has 1 MiB free\n"},
        TmpfsCase{"TmpdirOfNoTmpfsGivesWayToDevShm", "true", "/proc", ""}),
    CaseName());

// Several kernels in one call: a UML kernel and a qemu one, one report.
TEST_F(UmlStandIn, UmlAndQemuKernelsInOneReport) {
  const std::string bzimage_path = write_file("bzImage", bzimage());
  write_file("qemu-system-x86_64", "#!/bin/sh\n" + guest_report_script(0),
             0755);
  std::vector<std::string> settings_used = settings(guest_report_script(0));
  settings_used.push_back("PATH=" + scratch.string() + ":/usr/bin:/bin");
  const Result result = run_kernel_tool(
      {"--runs", "2", uml_stand_in(), bzimage_path}, settings_used);
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(without_varying_numbers(result.out),
            "TAP version 13\n"
            "# image 1 of 2: " +
                uml_stand_in() +
                " (um)\n"
                "ok 1 " +
                uml_stand_in() +
                " /bin/exec-tid-check 2 runs: 2 ok\n"
                "# uml-kernel (User-mode Linux, initrd): the guest's runner "
                "started {seconds} s after the kernel, which ended at "
                "{seconds} s\n"
                "# image 2 of 2: " +
                bzimage_path +
                " (x86_64)\n"
                "ok 2 " +
                bzimage_path +
                " /bin/exec-tid-check 2 runs: 2 ok\n"
                "# qemu-system-x86_64 (tcg): the guest's runner started "
                "{seconds} s after qemu, whose guest ended at {seconds} s\n"
                "1..2\n"
                "# 2 kernels: 2 ok, 0 not ok, 0 without a verdict; {seconds} "
                "s\n");
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(group_left(group()));
  EXPECT_EQ(entries_in(tmpfs), 0u);
}

} // namespace
} // namespace exec_tid_check_test
