// exec-tid-check-kernel: boots a kernel image under qemu-system with a small
// initramfs whose init is exec-tid-check-run, and passes on the guest's
// report and verdict.
#pragma once

#include <stddef.h>

constexpr int status_ok = 0;
constexpr int status_not_ok = 1;
constexpr int status_bad_input = 2;
constexpr int status_no_verdict = 3;

enum image_kind { image_bzimage, image_arm64 };

// One architecture the tool can boot: a row of a table.
struct machine {
  const char *arch;                   // as --arch names it
  const char *qemu;                   // qemu-system-ARCH
  const char *package;                // the Debian package that brings it
  const char *const *machine_options; // the machine and its CPU
  const char *console;                // the guest's serial console
  const char *append;                 // always on its command line
  const char *runner;                 // the guest runner, beside the tool
  const char *const *builds;          // the builds put into its initramfs
  image_kind kind;
  const char *image_name; // for messages
};

const machine *machine_named(const char *arch);
// The machine whose image the file is, or null; reason says why not.
const machine *machine_of_image(const char *path, const char **reason);

struct boot_settings {
  long runs = 100;
  long timeout_seconds = 300;
  const char *accel = "tcg";
  const char *append = nullptr;
  bool unpacked = false; // an x86 kernel boots from its unpacked vmlinux
};

// Finds a file installed beside this tool; returns a malloc'd path or null.
char *installed_file(const char *name);

// Writes all of bytes, through short writes and interruptions.
bool write_all(int fd, const void *bytes, size_t size);

// Whether an executable of that name is in a directory of $PATH.
bool on_path(const char *program);

// The vmlinux inside an x86 bzImage, decompressed into a memory file that
// qemu can boot through the PVH entry point; -1 where it cannot be had
// (the bzImage then boots as it is).
int unpacked_kernel(const char *path);

// Writes the guest's initramfs into a new memory file and returns its
// descriptor, or -1 after saying why.
int make_initramfs(const machine &target);

// Boots the kernel with the initramfs; returns the tool's exit status.
int boot(const machine &target, const char *kernel, int initramfs,
         const boot_settings &chosen);

// Starts a helper (qemu, gzip, a loader) with standard input /dev/null and
// standard output on a pipe; returns its pid, or -1, and stores the pipe's
// read end. A failed exec is named on standard error.
int start_with_output(const char *path, char *const *argv, int *output);
