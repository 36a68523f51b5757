// The check of the kernels a call names, once each is ready to boot: one
// kernel's report passes on as its guest gives it; several kernels' are
// combined into one.
#pragma once

#include "boot/boot.h"

#include <cstddef>
#include <vector>

namespace kernel {

// One kernel: its guest's report passes on as it comes; the tool's exit
// status.
int check_one(boot_plan plan);
// Several kernels in one report (report/combined_report.h). Under bisect a
// kernel without a verdict beside others that are ok is no verdict for the
// call; under fail_fast no guest boots after a kernel not ok.
int check_several(std::vector<boot_plan> plans, std::size_t jobs, bool bisect,
                  bool fail_fast);

} // namespace kernel
