// What the tool writes instead of booting: a LAVA job with the files it
// boots, for a lab; or the guest's initramfs alone.
#pragma once

#include "boot_settings.h"
#include "machines.h"

#include <string>

namespace kernel {

struct lava_request {
  std::string directory; // where the job and its files are written
  std::string base_url;  // where a lab serves them; empty: file://directory
};

// Writes DIRECTORY/initramfs-ARCH.cpio.gz, DIRECTORY/<the kernel's file
// name> (read from image, the kernel's descriptor) and DIRECTORY/job.yaml;
// returns the tool's exit status.
int write_lava_job(const machine &target, const std::string &kernel, int image,
                   const boot_settings &chosen, const lava_request &request);

// Writes the initramfs into path: gzip-compressed where the name ends in
// ".gz", else a plain cpio archive, with each build's scenario launcher
// where scenarios; returns the tool's exit status.
int write_initramfs(const machine &target, const std::string &path,
                    bool scenarios);

} // namespace kernel
