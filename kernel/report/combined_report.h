// Several kernels in one report: each guest's report is kept aside in a
// memory file while its guest runs, then passes on, rewritten, in the
// order the kernels were named.
#pragma once

#include "report/kernel_report.h"
#include "report/outcome.h"

#include "clock.h"
#include "file_descriptor.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kernel {

class combined_report {
public:
  // The plans, in the order the kernels were named, outlive the report.
  combined_report(std::vector<report_plan *> plans, bool bisect, bool fail_fast)
      : plans_(std::move(plans)), outcomes_(plans_.size()), bisect_(bisect),
        fail_fast_(fail_fast) {}
  // Under --fail-fast, no guest starts once one kernel was not ok.
  [[nodiscard]] bool start_more() const { return !failed_; }

  // A stream for each guest's report.
  void open_streams();
  void ended(std::size_t index, const boot_outcome &outcome);
  // The plan, a summary line and the tool's exit status.
  int finish() const;
  int interrupted(int signal);

private:
  void print_kernel(std::size_t index);
  void pass_report(std::size_t index, std::string &name);
  std::optional<std::string> rewritten(std::string_view head, std::size_t index,
                                       std::string &name);
  void print_failure(std::size_t index, const std::string &name,
                     const boot_outcome &outcome);
  void print_broken(std::size_t index, const std::string &name,
                    const boot_outcome &outcome);

  std::vector<report_plan *> plans_;
  std::vector<base::file_descriptor> reports_;
  std::vector<std::optional<boot_outcome>> outcomes_;
  base::clock::time_point started_ = base::clock::now();
  std::size_t printed_ = 0; // kernels passed on, in their order
  std::size_t points_ = 0;
  std::size_t ok_ = 0;
  std::size_t not_ok_ = 0;
  std::size_t no_verdict_ = 0;
  std::size_t events_incomplete_ = 0; // guests whose event log lacks lines
  bool bisect_; // a kernel without a verdict leaves the call unjudged
  bool fail_fast_;
  bool failed_ = false; // under fail_fast_: a kernel ended not ok
};

} // namespace kernel
