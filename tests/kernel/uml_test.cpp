// exec-tid-check-kernel with User-mode Linux kernels: a stand-in kernel
// (an x86-64 program with the section that marks one, running a shell
// script as the kernel) for the command line, the ends, the kill path and
// bad input; then Debian's own UML kernel, as root and as a user without
// privileges, with either way of reaching the guest's tree.
#include "case_name.h"
#include "elf_file.h"
#include "kernel_tool_run.h"
#include "program.h"
#include "scratch_directory.h"
#include "shared_copies.h"
#include "tool_paths.h"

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

constexpr char uml_notes[] =
    "# one CPU: the race between the two threads is decided by the scheduler "
    "alone\n"
    "# the x86-32 and x32 builds are not in a User-mode Linux guest: its "
    "kernel has no IA32 or x32 support\n";
constexpr char both_trees[] = "CONFIG_BLK_DEV_INITRD=y\nCONFIG_HOSTFS=y\n";

std::string uml_stand_in() {
  return setting("EXEC_TID_CHECK_STAND_INS") + "/uml-kernel";
}

// Whether any process of the group is left.
bool group_left(pid_t group) {
  return group > 0 && (kill(-group, 0) == 0 || errno != ESRCH);
}

// Waits up to ten seconds, with a wide margin, for a condition.
template <class Condition> bool within_ten_seconds(Condition holds) {
  for (int step = 0; step < 200; ++step) {
    if (holds()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return holds();
}

// A tmpfs that can hold a UML guest's memory file (256 MiB) and the tree
// beside it: a container's 64 MiB /dev/shm cannot.
bool is_usable_tmpfs(const std::string &place) {
  struct statfs facts {};
  return statfs(place.c_str(), &facts) == 0 && facts.f_type == TMPFS_MAGIC &&
         (facts.f_flags & ST_NOEXEC) == 0 &&
         static_cast<unsigned long long>(facts.f_bavail) *
                 static_cast<unsigned long long>(facts.f_bsize) >=
             (320ULL << 20) &&
         access(place.c_str(), W_OK | X_OK) == 0;
}

size_t entries_in(const std::filesystem::path &directory) {
  std::error_code ignored;
  return static_cast<size_t>(
      std::distance(std::filesystem::directory_iterator(directory, ignored),
                    std::filesystem::directory_iterator()));
}

// The stand-in's script: --showconfig prints config; a boot records the
// kernel's words, its TMPDIR and its PID (its group's), then runs boot.
class UmlStandIn : public ScratchDirectory {
protected:
  void SetUp() override {
    ScratchDirectory::SetUp();
    if (host_machine() != EM_X86_64) {
      GTEST_SKIP() << "User-mode Linux kernels here are x86-64 programs; "
                      "this machine is not one";
    }
    if (!is_usable_tmpfs("/dev/shm")) {
      GTEST_SKIP() << "/dev/shm is no exec-able tmpfs with 320 MiB free "
                      "that this test may write";
    }
    std::string pattern = "/dev/shm/exec-tid-check-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    tmpfs = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    if (!tmpfs.empty()) {
      std::filesystem::remove_all(tmpfs, ignored);
    }
    ScratchDirectory::TearDown();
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

  std::filesystem::path tmpfs;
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

struct KillCase {
  const char *name;
  std::string boot; // the stand-in kernel's
  std::vector<std::string> options;
  int signal; // sent to the tool once the kernel runs; 0: none
  int status; // the tool's; -1: killed
};

std::ostream &operator<<(std::ostream &stream, const KillCase &item) {
  return stream << item.name;
}

// Runs the tool; once the kernel runs, sends it the case's signal, then
// checks its status.
Result run_signalled(Invocation request, const KillCase &item,
                     const std::function<bool()> &kernel_runs) {
  request.while_running = [&item, &kernel_runs](pid_t pid) {
    if (item.signal == 0) {
      return;
    }
    within_ten_seconds(kernel_runs);
    // Into the guest's runs, with a wide margin.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(pid, item.signal);
  };
  const Result result = run(request);
  if (item.status >= 0) {
    EXPECT_EQ(result.exit_status, item.status) << result.describe();
  } else {
    EXPECT_EQ(result.signal, SIGKILL) << result.describe();
  }
  return result;
}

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

// kernel.uml: Debian's User-mode Linux kernel (or the one named), as
// the other kernel.NAME tests, and as this suite alone can: unprivileged,
// through both trees, and with nothing left after any end.
// Real User-mode Linux kernels, booted by the tool: each guest's memory
// file and private directory go into a tmpfs of the test's own.
class UmlGuests : public testing::Test {
protected:
  void SetUp() override {
    if (!is_usable_tmpfs("/dev/shm")) {
      GTEST_SKIP() << "/dev/shm is no exec-able tmpfs with 320 MiB free "
                      "that this test may write";
    }
    std::string pattern = "/dev/shm/exec-tid-check-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    tmpfs = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    if (!tmpfs.empty()) {
      std::filesystem::remove_all(tmpfs, ignored);
    }
  }
  // The processes whose command line names the private directories made
  // in tmpfs: the kernels and every helper they forked.
  size_t kernel_processes() const {
    size_t found = 0;
    std::error_code ignored;
    for (const auto &entry :
         std::filesystem::directory_iterator("/proc", ignored)) {
      // A /proc file says it is empty: it is read to its end instead.
      std::ifstream file(entry.path() / "cmdline", std::ios::binary);
      std::ostringstream read;
      read << file.rdbuf();
      const std::string words = read.str();
      if (words.find("uml_dir=" + tmpfs.string() + "/") != std::string::npos) {
        ++found;
      }
    }
    return found;
  }
  // The tool with these arguments, then these kernels.
  Invocation tool(const std::vector<std::string> &arguments,
                  const std::vector<std::string> &kernels) const {
    Invocation request;
    request.path = kernel_tool();
    request.argv = std::vector<std::string>{kernel_tool()};
    request.argv->insert(request.argv->end(), arguments.begin(),
                         arguments.end());
    request.argv->insert(request.argv->end(), kernels.begin(), kernels.end());
    request.env = environment_with({"TMPDIR=" + tmpfs.string()});
    return request;
  }

  std::filesystem::path tmpfs;
};

// The one kernel of EXEC_TID_CHECK_KERNEL_IMAGE.
class UmlKernel : public UmlGuests {
protected:
  void SetUp() override {
    image = setting("EXEC_TID_CHECK_KERNEL_IMAGE");
    if (access(image.c_str(), X_OK) != 0) {
      GTEST_SKIP() << "no User-mode Linux kernel at " << image;
    }
    UmlGuests::SetUp();
  }
  Invocation tool(const std::vector<std::string> &arguments) const {
    return UmlGuests::tool(arguments, {image});
  }

  std::string image;
};

void expect_every_context_ok(const Result &result, const char *runs) {
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(result.out.rfind("TAP version 13\n# kernel ", 0), 0u) << result.out;
  EXPECT_NE(result.out.find(uml_notes), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("not ok"), std::string::npos) << result.out;
  for (const char *build :
       {"exec-tid-check", "exec-tid-check-static", "exec-tid-check-musl"}) {
    for (const char *context :
         {"plain", "ptrace", "seccomp-notify", "pid-namespace"}) {
      EXPECT_NE(result.out.find("/bin/"s + build + " (" + context + ") " +
                                runs + " runs: " + runs + " ok\n"),
                std::string::npos)
          << build << " " << context << "\n"
          << result.out;
    }
  }
}

// Every context, as a user without privileges and without a home: the
// private directory is its uml_dir, so UML needs neither.
TEST_F(UmlKernel, EveryContextIsOkForAnUnprivilegedUser) {
  const std::vector<std::string> options{
      "--runs", "20", "--context", "plain,ptrace,seccomp-notify,pid-namespace"};
  Invocation request = tool(options);
  std::optional<SharedCopies> programs;
  if (geteuid() == 0) {
    const passwd *nobody = getpwnam("nobody");
    if (nobody == nullptr) {
      GTEST_SKIP() << "no user nobody to drop to";
    }
    ASSERT_EQ(chown(tmpfs.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    // The tree may lie below a directory only root enters: the tool, its
    // guest runner and the builds beside it are copied where nobody can
    // run them.
    const std::filesystem::path beside =
        std::filesystem::path(kernel_tool()).parent_path();
    std::vector<std::filesystem::path> files;
    for (const char *name :
         {"exec-tid-check-kernel", "exec-tid-check-run", "exec-tid-check",
          "exec-tid-check-static", "exec-tid-check-musl"}) {
      files.push_back(beside / name);
    }
    programs.emplace(files);
    if (!programs->refusal().empty()) {
      GTEST_SKIP() << programs->refusal();
    }
    std::vector<std::string> argv{"setpriv",
                                  "--reuid=" + std::to_string(nobody->pw_uid),
                                  "--regid=" + std::to_string(nobody->pw_gid),
                                  "--clear-groups",
                                  "--",
                                  programs->path("exec-tid-check-kernel")};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(image);
    request.argv = argv;
    request.path = "/usr/bin/setpriv";
    request.env =
        environment_with({"TMPDIR=" + tmpfs.string(), "HOME=/nonexistent"});
  }
  const Result result = run(request);
  programs.reset();
  expect_every_context_ok(result, "20");
  EXPECT_EQ(kernel_processes(), 0u);
  EXPECT_EQ(entries_in(tmpfs), 0u);
}

// A check that fails in the guest ends its kernel with the runner's
// status, through /proc/exitcode: the tool's status is the verdict, not
// the disagreement of a kernel that exited with 0.
TEST_F(UmlKernel, FailingCheckEndsTheKernelWithItsStatus) {
  Invocation request = tool({"--runs", "2"});
  request.env->push_back(
      "EXEC_TID_CHECK_KERNEL_STAND_INS=" + setting("EXEC_TID_CHECK_STAND_INS") +
      "/stand-in-fail-line");
  const Result result = run(request);
  EXPECT_EQ(result.exit_status, 1) << result.describe();
  EXPECT_NE(result.out.find("\nnot ok 1 /bin/exec-tid-check-stand-in-fail-line "
                            "2 runs: "),
            std::string::npos)
      << result.out;
  EXPECT_EQ(kernel_processes(), 0u);
  EXPECT_EQ(entries_in(tmpfs), 0u);
}

// Debian's kernel takes either tree.
TEST_F(UmlKernel, BothTreesReachTheGuest) {
  for (const char *tree : {"initrd", "hostfs"}) {
    const Result result =
        run(tool({"--runs", "5", "--uml-tree", tree, "--context",
                  "plain,ptrace,seccomp-notify,"
                  "pid-namespace"}));
    expect_every_context_ok(result, "5");
    EXPECT_NE(result.out.find("\n# " +
                              std::filesystem::path(image).filename().string() +
                              " (User-mode Linux, " + tree + "): "),
              std::string::npos)
        << result.out;
    EXPECT_EQ(kernel_processes(), 0u);
    EXPECT_EQ(entries_in(tmpfs), 0u);
  }
}

class UmlKernelEnds : public UmlKernel,
                      public testing::WithParamInterface<KillCase> {};

// However the check ends, no process of the kernel and no file of its
// (its memory file, its sockets, its tree) is left.
TEST_P(UmlKernelEnds, NothingIsLeftBehind) {
  const KillCase &item = GetParam();
  size_t most_seen = 0;
  run_signalled(tool(item.options), item, [this, &most_seen] {
    most_seen = std::max(most_seen, kernel_processes());
    // The kernel, and helpers beside it.
    return most_seen > 1;
  });
  if (item.signal != 0) {
    EXPECT_GT(most_seen, 1u);
  }
  EXPECT_TRUE(within_ten_seconds([this] { return kernel_processes() == 0; }))
      << kernel_processes() << " processes left";
  EXPECT_TRUE(within_ten_seconds([this] { return entries_in(tmpfs) == 0; }))
      << tmpfs;
}

INSTANTIATE_TEST_SUITE_P(
    Uml, UmlKernelEnds,
    testing::Values(
        KillCase{"AtTheEnd", "", {"--runs", "2"}, 0, 0},
        KillCase{
            "OnATimeout", "", {"--runs", "100000", "--timeout", "3"}, 0, 3},
        KillCase{
            "OnAnInterrupt", "", {"--runs", "100000"}, SIGINT, 128 + SIGINT},
        KillCase{"WhenTheToolIsKilled", "", {"--runs", "100000"}, SIGKILL, -1}),
    CaseName());

// kernel.faulty-uml: a User-mode Linux kernel built from Debian's source
// with a fault in de_thread() (tests/kernels/exchange-tids.patch): the
// execing thread keeps its own TID, and the PID the runner started names
// no thread once the old leader is gone, so no end of that PID ever comes.
// The guest's runner finds the check's FAIL line and, the run's outputs
// having ended without its end coming within 3 s, calls it lost then,
// unexpected, and starts no more runs of that build: not ok, status 1, and
// bad for git bisect too, at the runs the bisect script asks for, well
// within the tool's timeout and long before the run's.
class FaultyKernel : public UmlKernel,
                     public testing::WithParamInterface<const char *> {};

TEST_P(FaultyKernel, BrokenExecIsNotOkAndBadForGitBisect) {
  std::vector<std::string> options{"--runs",    "200",
                                   "--timeout", "300",
                                   "--append",  "exec_tid_check.timeout=60"};
  if (*GetParam() != '\0') {
    options.emplace_back(GetParam());
  }
  const bool bisect = *GetParam() != '\0';
  const Result result = run(tool(options));
  EXPECT_EQ(result.exit_status, 1) << result.describe();
  const std::string plan = "1..3\n";
  const size_t report = result.out.find(plan);
  ASSERT_NE(report, std::string::npos) << result.describe();
  std::string expected = plan;
  // musl's stdout is line-buffered until its first line: that line is
  // out before the exec.
  const std::pair<const char *, const char *> builds[] = {
      {"exec-tid-check", ""},
      {"exec-tid-check-musl", "Creating thread 0\\n"},
      {"exec-tid-check-static", ""}};
  size_t number = 0;
  // Under --bisect the guest's runner stops at its first not ok point.
  for (const auto &[build, progress] :
       std::span(builds).first(bisect ? 1 : std::size(builds))) {
    expected +=
        "not ok " + std::to_string(++number) + " /bin/" + build +
        " 1 runs: 1 unexpected\n  ---\n  first_unexpected:\n    pid: {pid}\n"
        "    ended: \"both outputs ended, and it was never reaped: killed "
        "with SIGKILL then, and left to the kernel\"\n    why: \"the kernel "
        "lost the process: its outputs ended at 0 s, and no end came within "
        "3 s\"\n    stdout: \"" +
        progress +
        "\"\n    stderr: \"FAIL: Child Parent PID {pid} == Exec PID "
        "{pid}\\n\"\n"
        "    pidfd: \"readable: the kernel says the process has ended\"\n"
        "    waitid: \"-1, ECHILD (No child processes)\"\n    proc_listing: "
        "\"lists {pid}\"\n    proc_entry: \"/proc/{pid} is there\"\n    "
        "proc_threads:\n      - {tid}\n  ...\n# the kernel lost a run: no "
        "more were started, 1 of 200 runs done\n";
  }
  expected += bisect
                  ? "# 1 program (0 skipped), 1 runs: 0 ok, 0 fail, 0 error, "
                    "0 signal, 0 hung, 1 unexpected; {seconds} s\n# left to "
                    "the kernel: 1 killed run whose end never came: PID "
                    "{pid}\nBail out! --fail-fast: point 1 is not ok, 2 more "
                    "not run\n"
                  : "# 3 programs (0 skipped), 3 runs: 0 ok, 0 fail, 0 "
                    "error, 0 signal, 0 hung, 3 unexpected; {seconds} s\n# "
                    "left to the kernel: 3 killed runs whose end never came: "
                    "PID {pid}, PID {pid}, PID {pid}\n";
  expected += "# linux (User-mode Linux, hostfs): the guest's runner started "
              "{seconds} s after the kernel, which ended at {seconds} s\n";
  EXPECT_EQ(
      with_tid_placeholders(with_pid_placeholders(result.out.substr(report))),
      expected)
      << result.describe();
  EXPECT_EQ(kernel_processes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Uml, FaultyKernel, testing::Values("", "--bisect"),
    [](const testing::TestParamInfo<const char *> &option) {
      return *option.param == '\0' ? "Alone" : "Bisect";
    });

// kernel.mutants: User-mode Linux kernels from one tree of Debian's 6.1,
// each with one mutant of de_thread() (tests/kernels/NAME.patch, built by
// .ci/build-uml-kernels), and the tree's unmutated kernel. Each fault must
// be named, with the words below, under the bisect script's call and with
// every scenario; the unmutated kernel and the equivalent mutant must stay
// ok. The good kernels are booted in one call, as the bisect script boots
// a kernel, and the faulty ones in another, with the guide's shorter run
// timeout (a hung run found at 5 s, a wedge at 20 s): each call's status
// is asserted, and each kernel's own part, which alone would give that
// status (a not ok point, from a report that began: 1; every point ok: 0).
enum class Expected {
  ok,
  named,
  // Not named by the check yet: not booted, and said so.
  not_named,
};

struct Expectation {
  Expected verdict = Expected::ok;
  std::vector<std::string> words; // that name the fault
};

struct Mutant {
  const char *name;
  Expectation bisect;
  Expectation scenarios;
};

Expectation named(std::vector<std::string> words) {
  return {Expected::named, std::move(words)};
}

const Expectation ok{};

constexpr char lost_at_output_end[] =
    "why: \"the kernel lost the process: its outputs ended at ";
constexpr char panicked[] = "the kernel panicked while this point ran";
constexpr char mode_fault[] = "Kernel panic - not syncing: Kernel mode fault";

constexpr char stuck_exec[] =
    "    ended: \"killed with SIGKILL once its exec was found stuck\"\n"
    "    state_at_timeout: \"Z (zombie)\"\n    threads_at_timeout: 2\n"
    "    why: \"the exec is stuck: thread ";
constexpr char stuck_exec_tail[] =
    " has slept in begin_new_exec for 2 s (state D), with no CPU time spent, "
    "while the leader {pid} is a zombie and no other thread is left\"\n";

const Mutant mutants[] = {
    {"unmutated", ok, ok},
    {"equivalent-pgid-sid", ok, ok},
    // The execing thread keeps its own TID: the PID the runner started
    // names no thread once the old leader is gone.
    {"exchange-tids",
     named({lost_at_output_end, "stderr: \"FAIL: Child Parent PID "}),
     named({lost_at_output_end, "stderr: \"FAIL: Child Parent PID "})},
    {"transfer-tgid", named({lost_at_output_end}), named({lost_at_output_end})},
    {"transfer-pgid-sid", named({panicked, mode_fault}),
     named({panicked, mode_fault})},
    // The parent's list of children keeps the freed leader: no wait for
    // any child reports the run's end, and the guest's runner, waiting for
    // its children, never answers again; under --bisect its guest has
    // stopped at that first point.
    {"leader-sibling",
     named({"    why: \"the process's end reached a wait for its PID, but no "
            "wait for any child reported it within 3 s of its outputs' "
            "end\"\n",
            "\n# Bail out! --fail-fast: point 1 is not ok, 2 more not run\n"}),
     named({"the guest stopped answering "})},
    {"start-time",
     named({"why: \"the start time changed across the exec: /proc/"}),
     named({"why: \"the start time changed across the exec: /proc/"})},
    // Every exec from a thread waits in de_thread until SIGKILL: hung once
    // seen stuck so for 2 s, not at the run timeout.
    {"notify-count",
     named({" 1 runs: 1 hung\n", stuck_exec, stuck_exec_tail,
            "\n# a run hung: no more were started, 1 of 200 runs done\n"}),
     named({" 1 runs: 1 hung\n", stuck_exec, stuck_exec_tail})},
    {"leader-wait", named({panicked, "Kernel panic - not syncing: BUG!"}),
     named({panicked, "Kernel panic - not syncing: BUG!"})},
    // The old leader is never released: its TID stays in the process.
    {"release-task",
     named({lost_at_output_end,
            "    proc_threads:\n      - {pid}\n      - {tid}\n"}),
     named({lost_at_output_end,
            "    proc_threads:\n      - {pid}\n      - {tid}\n"})},
    {"exit-signal", named({panicked, mode_fault}),
     named({panicked, mode_fault})},
    {"zap-spares-one",
     named({"why: \"the new image is not the process's only thread: /proc/"}),
     named({"why: \"the new image is not the process's only thread: /proc/"})},
};

struct MutantCall {
  const char *name;
  std::vector<std::string> options;
  Expectation Mutant::*expected;
};

std::ostream &operator<<(std::ostream &stream, const MutantCall &call) {
  return stream << call.name;
}

class MutantKernels : public UmlGuests,
                      public testing::WithParamInterface<MutantCall> {};

// The kernels of EXEC_TID_CHECK_MUTANT_KERNELS, NAME=PATH, by name.
std::map<std::string, std::string> mutant_kernels() {
  std::map<std::string, std::string> kernels;
  std::istringstream list(setting("EXEC_TID_CHECK_MUTANT_KERNELS"));
  for (std::string entry; std::getline(list, entry, ':');) {
    const size_t equals = entry.find('=');
    kernels[entry.substr(0, equals)] =
        equals == std::string::npos ? "" : entry.substr(equals + 1);
  }
  return kernels;
}

// Each kernel's part of a several-kernel report, in the order named.
std::vector<std::string> kernel_parts(const std::string &report,
                                      const std::vector<std::string> &images) {
  std::vector<std::string> parts;
  size_t at = 0;
  for (size_t index = 0; index < images.size(); ++index) {
    at = report.find("# image " + std::to_string(index + 1) + " of " +
                         std::to_string(images.size()) + ": " + images[index] +
                         " (um)\n",
                     at);
    if (at == std::string::npos) {
      break;
    }
    const size_t next = report.find("\n# image ", at);
    parts.push_back(report.substr(
        at, next == std::string::npos ? std::string::npos : next - at));
  }
  return parts;
}

TEST_P(MutantKernels, EveryFaultIsNamedAndTheRestIsOk) {
  const MutantCall &call = GetParam();
  std::map<std::string, std::string> kernels = mutant_kernels();
  std::vector<const Mutant *> faulty;
  std::vector<std::string> good_images;
  std::vector<std::string> faulty_images;
  for (const Mutant &mutant : mutants) {
    const auto kernel = kernels.find(mutant.name);
    ASSERT_NE(kernel, kernels.end()) << "no kernel of " << mutant.name;
    ASSERT_EQ(access(kernel->second.c_str(), X_OK), 0)
        << mutant.name << ": no kernel at " << kernel->second;
    const Expectation &expected = mutant.*call.expected;
    if (expected.verdict == Expected::ok) {
      good_images.push_back(kernel->second);
    } else if (expected.verdict == Expected::named) {
      faulty.push_back(&mutant);
      faulty_images.push_back(kernel->second);
    } else {
      std::cout << mutant.name << ": not named by the check yet, not booted\n";
    }
    kernels.erase(kernel);
  }
  for (const auto &[name, path] : kernels) {
    ADD_FAILURE() << "the kernel " << path << " of " << name
                  << " has no row of what it must give";
  }

  const Result fine = run(tool(call.options, good_images));
  EXPECT_EQ(fine.exit_status, 0) << fine.describe();
  EXPECT_EQ(fine.out.find("\nnot ok "), std::string::npos) << fine.describe();
  EXPECT_EQ(kernel_parts(fine.out, good_images).size(), good_images.size())
      << fine.describe();

  std::vector<std::string> options = call.options;
  options.insert(options.end(), {"--append", "exec_tid_check.timeout=5"});
  const Result bad = run(tool(options, faulty_images));
  EXPECT_EQ(bad.exit_status, 1) << bad.describe();
  const std::vector<std::string> parts = kernel_parts(bad.out, faulty_images);
  ASSERT_EQ(parts.size(), faulty_images.size()) << bad.describe();
  for (size_t index = 0; index < parts.size(); ++index) {
    const std::string part =
        with_tid_placeholders(with_pid_placeholders(parts[index]));
    const Mutant &mutant = *faulty[index];
    // Its report began: a verdict of its own, not a kernel without one.
    EXPECT_NE(part.find("\n# kernel "), std::string::npos)
        << mutant.name << "\n"
        << part;
    EXPECT_EQ(part.find("\n  failure: "), std::string::npos)
        << mutant.name << "\n"
        << part;
    EXPECT_NE(part.find("\nnot ok "), std::string::npos) << mutant.name << "\n"
                                                         << part;
    for (const std::string &words : (mutant.*call.expected).words) {
      EXPECT_NE(part.find(words), std::string::npos)
          << mutant.name << ": no \"" << words << "\"\n"
          << part;
    }
  }
  EXPECT_EQ(kernel_processes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Uml, MutantKernels,
    testing::Values(
        MutantCall{"Bisect", {"--bisect", "--runs", "200"}, &Mutant::bisect},
        MutantCall{"EveryScenario",
                   {"--runs", "20", "--scenario", "all"},
                   &Mutant::scenarios}),
    CaseName());

} // namespace
} // namespace exec_tid_check_test
