// PID 1 of a guest: its set-up, its settings from the kernel command line,
// the heartbeat, and the power-off.
#pragma once

#include "settings.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace runner {

bool is_guest_init(const char *argv0);
bool set_up_guest(settings &chosen);
// The settings in a kernel command line's words; false with the reason and
// the word in refusal for a word that is refused.
bool parse_kernel_command_line(std::string_view words, settings &chosen,
                               std::string &refusal);
// "kernel RELEASE VERSION MACHINE", from uname.
std::string describe_kernel();
// The event log a kernel command line asks for (protocol::events_word)
// goes on the console, each line framed as protocol::event_line; the
// guest's PID 1 holds it until the power-off, which writes its end.
std::shared_ptr<event_log> &console_event_log();
// A line of the event log as the console carries it.
std::string console_event_line(std::size_t number, std::string_view line);
[[noreturn]] void power_off_guest(int status);
// The line that tells the host the guest is alive, on the console between
// the report's lines: what the report has written so far goes out first.
void write_heartbeat();
// How often the heartbeat goes out while runs go on.
constexpr std::chrono::seconds heartbeat_interval(1);

} // namespace runner
