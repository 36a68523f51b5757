// exec-tid-check-kernel [--arch x86_64|aarch64] [--runs N] [--timeout SECONDS]
//                       [--accel tcg|kvm] [--append TEXT] KERNEL
#include "kernel_tool.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char usage_text[] =
    "usage: exec-tid-check-kernel [--arch x86_64|aarch64] [--runs N] "
    "[--timeout SECONDS] [--accel tcg|kvm] [--append TEXT] KERNEL\n";

struct request {
  const char *arch = nullptr;
  const char *kernel = nullptr;
  boot_settings chosen;
};

[[noreturn]] void bad_input(const char *reason, const char *subject) {
  fprintf(stderr, "exec-tid-check-kernel: %s%s\n", reason, subject);
  exit(status_bad_input);
}

[[noreturn]] void usage_error(const char *reason, const char *subject) {
  fprintf(stderr, "exec-tid-check-kernel: %s%s\n%s", reason, subject,
          usage_text);
  exit(status_bad_input);
}

long positive(const char *option, const char *text) {
  char *end = nullptr;
  errno = 0;
  const long value = strtol(text, &end, 10);
  if (text[0] < '0' || text[0] > '9' || errno != 0 || *end != '\0' ||
      value <= 0) {
    fprintf(stderr, "exec-tid-check-kernel: %s: not a positive integer: %s\n%s",
            option, text, usage_text);
    exit(status_bad_input);
  }
  return value;
}

// Every option takes a value, as "--runs N" or "--runs=N".
const char *option_value(int argc, char **argv, int &index, const char *name) {
  const size_t length = strlen(name);
  const char *argument = argv[index];
  if (strncmp(argument, name, length) != 0) {
    return nullptr;
  }
  if (argument[length] == '=') {
    return argument + length + 1;
  }
  if (argument[length] != '\0') {
    return nullptr;
  }
  if (index + 1 >= argc) {
    usage_error("a value must follow ", name);
  }
  return argv[++index];
}

request take_arguments(int argc, char **argv) {
  request taken;
  for (int index = 1; index < argc; ++index) {
    const char *value = nullptr;
    if ((value = option_value(argc, argv, index, "--arch")) != nullptr) {
      taken.arch = value;
    } else if ((value = option_value(argc, argv, index, "--runs")) != nullptr) {
      taken.chosen.runs = positive("--runs", value);
    } else if ((value = option_value(argc, argv, index, "--timeout")) !=
               nullptr) {
      taken.chosen.timeout_seconds = positive("--timeout", value);
    } else if ((value = option_value(argc, argv, index, "--accel")) !=
               nullptr) {
      if (strcmp(value, "tcg") != 0 && strcmp(value, "kvm") != 0) {
        usage_error("--accel is tcg or kvm, not ", value);
      }
      taken.chosen.accel = value;
    } else if ((value = option_value(argc, argv, index, "--append")) !=
               nullptr) {
      taken.chosen.append = value;
    } else if (argv[index][0] == '-' && argv[index][1] != '\0') {
      usage_error("unknown option: ", argv[index]);
    } else if (taken.kernel != nullptr) {
      usage_error("one kernel at a time, not also ", argv[index]);
    } else {
      taken.kernel = argv[index];
    }
  }
  if (taken.kernel == nullptr) {
    usage_error("no kernel image named", "");
  }
  return taken;
}

// The machine to boot: from --arch, else from the image's header. An
// image of one architecture never boots as another.
const machine &choose_machine(const request &taken) {
  struct stat facts {};
  if (stat(taken.kernel, &facts) != 0) {
    bad_input("no such file: ", taken.kernel);
  }
  if (!S_ISREG(facts.st_mode)) {
    bad_input("not a file: ", taken.kernel);
  }
  const char *reason = nullptr;
  const machine *found = machine_of_image(taken.kernel, &reason);
  if (taken.arch == nullptr) {
    if (found == nullptr) {
      fprintf(stderr, "exec-tid-check-kernel: %s %s\n", taken.kernel, reason);
      exit(status_bad_input);
    }
    return *found;
  }
  const machine *named = machine_named(taken.arch);
  if (named == nullptr) {
    usage_error("--arch is x86_64 or aarch64, not ", taken.arch);
  }
  if (found != nullptr && found != named) {
    fprintf(stderr, "exec-tid-check-kernel: %s is %s, not an image for %s\n",
            taken.kernel, found->image_name, named->arch);
    exit(status_bad_input);
  }
  return *named;
}

} // namespace

bool on_path(const char *program) {
  const char *path = getenv("PATH");
  if (path == nullptr) {
    return false;
  }
  char *directories = strdup(path);
  bool found = false;
  for (char *directory = strtok(directories, ":");
       directory != nullptr && !found; directory = strtok(nullptr, ":")) {
    char *candidate = nullptr;
    if (asprintf(&candidate, "%s/%s", directory, program) >= 0) {
      found = access(candidate, X_OK) == 0;
      free(candidate);
    }
  }
  free(directories);
  return found;
}

int main(int argc, char **argv) {
  const request taken = take_arguments(argc, argv);
  const machine &target = choose_machine(taken);
  if (!on_path(target.qemu)) {
    fprintf(stderr,
            "exec-tid-check-kernel: %s is not installed (Debian package %s)\n",
            target.qemu, target.package);
    return status_bad_input;
  }
  const int initramfs = make_initramfs(target);
  if (initramfs < 0) {
    return status_bad_input;
  }
  // Under TCG most of an x86 boot is the kernel decompressing itself.
  boot_settings chosen = taken.chosen;
  const char *kernel = taken.kernel;
  char unpacked_path[64];
  const int unpacked =
      target.kind == image_bzimage && strcmp(chosen.accel, "tcg") == 0
          ? unpacked_kernel(taken.kernel)
          : -1;
  if (unpacked >= 0) {
    snprintf(unpacked_path, sizeof unpacked_path, "/proc/self/fd/%d", unpacked);
    kernel = unpacked_path;
    chosen.unpacked = true;
  }
  return boot(target, kernel, initramfs, chosen);
}
