// The runner's options: each setting as an option and as a word of a
// guest's kernel command line, and the parser of a command line.
#pragma once

#include "guest_protocol.h"
#include "settings.h"
#include "usage.h"

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace runner {

// Each setting, as an option and as a word of a guest's kernel command
// line: "--runs 100" or "exec_tid_check.runs=100" (an empty prefix: an
// option only). parse returns false for a value it does not accept, and
// says why in reason.
struct setting_entry {
  std::string_view option;
  std::string_view cmdline_prefix;
  bool (*parse)(std::string_view value, settings &chosen, std::string &reason);
};

bool parse_runs(std::string_view value, settings &chosen, std::string &reason);
bool parse_jobs(std::string_view value, settings &chosen, std::string &reason);
bool parse_timeout(std::string_view value, settings &chosen,
                   std::string &reason);
bool parse_contexts(std::string_view value, settings &chosen,
                    std::string &reason);
bool parse_under(std::string_view value, settings &chosen, std::string &reason);
bool parse_runtime_flag(std::string_view value, settings &chosen,
                        std::string &reason);
bool parse_scenarios(std::string_view value, settings &chosen,
                     std::string &reason);
bool parse_events(std::string_view value, settings &chosen,
                  std::string &reason);
bool parse_observer(std::string_view value, settings &chosen,
                    std::string &reason);
bool parse_filter(std::string_view value, settings &chosen,
                  std::string &reason);
bool parse_fail_fast(std::string_view value, settings &chosen,
                     std::string &reason);
bool parse_junit(std::string_view value, settings &chosen, std::string &reason);

inline constexpr std::array setting_entries{
    setting_entry{"--runs", protocol::runs_word, parse_runs},
    setting_entry{"--jobs", protocol::jobs_word, parse_jobs},
    setting_entry{"--timeout", protocol::timeout_word, parse_timeout},
    setting_entry{"--context", protocol::context_word, parse_contexts},
    setting_entry{"--under", "", parse_under},
    setting_entry{"--runtime-flag", "", parse_runtime_flag},
    setting_entry{"--scenario", protocol::scenario_word, parse_scenarios},
    setting_entry{"--events", "", parse_events},
    setting_entry{"--observer", "", parse_observer},
    setting_entry{"--filter", protocol::filter_word, parse_filter},
    setting_entry{"--junit", "", parse_junit},
    // --fail-fast takes no value: as an option it is a flag of its own.
    setting_entry{"", protocol::fail_fast_word, parse_fail_fast},
};

// The usage, which follows a refusal on standard error.
extern const char *const usage_text;
// The programs a command line names (arguments[0] is the first word after
// the runner's name), its settings into chosen; throws usage_answer or
// usage_refusal.
std::vector<std::string> parse_command_line(std::span<char *const> arguments,
                                            settings &chosen);

} // namespace runner
