// What the kernel tool and the runner in its guest say to each other: the
// lines the runner prints on the guest's console around its report and
// while it runs. Both tools take them from here; they are constants, no
// code that either tool links.
#pragma once

#include <string_view>

namespace protocol {

// Printed by the guest's runner around its report, each a line of its
// own; the end marker is followed by the runner's exit status.
inline constexpr std::string_view report_begins =
    "exec-tid-check-run: guest report begins";
inline constexpr std::string_view report_ends =
    "exec-tid-check-run: guest report ends, status ";
// Printed by the guest's runner, a line of its own, about once a second
// while a point runs: the guest is alive. It is no line of the report.
inline constexpr std::string_view heartbeat = "exec-tid-check-run: alive";

} // namespace protocol
