// The runner's exit statuses.
#pragma once

namespace runner {

constexpr int status_ok = 0;
constexpr int status_not_ok = 1;
constexpr int status_usage = 2;
// The runner could not start even one run for want of its own resources.
constexpr int status_runner_fault = 3;
constexpr int status_all_skipped = 4;

} // namespace runner
