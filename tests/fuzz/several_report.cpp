// A guest's report as several-kernel mode keeps it and passes it on: its
// version and plan dropped, its points numbered on and named by the
// kernel's release, a bail-out made a comment; then the closing plan.
#include "boot/boot.h"
#include "fuzz_input.h"
#include "report/combined_report.h"

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/) {
  fuzz::silence_standard_output();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  kernel::report_plan plan;
  plan.image = "vmlinuz";
  plan.target = kernel::machine_named("mips64el");
  if (plan.target == nullptr) {
    __builtin_trap();
  }
  plan.header_note = kernel::header_note(*plan.target);
  kernel::combined_report report({&plan}, size % 3 == 0, plan.chosen.fail_fast);
  report.open_streams();
  if (!base::write_all(plan.streams.report, fuzz::bytes_of(data, size))) {
    __builtin_trap();
  }
  kernel::boot_outcome outcome;
  outcome.how = size % 2 == 0 ? kernel::ending::reported
                              : kernel::ending::stopped_in_report;
  outcome.status = 0;
  outcome.status_text = "0";
  outcome.last_lines.emplace_back(
      fuzz::text_of(data, std::min<std::size_t>(size, 200)));
  report.ended(0, outcome);
  static_cast<void>(report.finish());
  return 0;
}
