// The guest protocol held to both tools: the words the kernel tool writes
// on a guest kernel's command line are the words the runner in that guest
// takes, every context and scenario that one accepts the other accepts
// too, and neither tool spells the protocol's texts itself.
#include "guest_protocol.h"

#include "boot_settings.h"
#include "context.h"
#include "context_container_engine.h"
#include "events/event_lines.h"
#include "guest.h"
#include "machines.h"
#include "options.h"
#include "report/guest_events.h"
#include "scenarios.h"
#include "settings.h"
#include "tool_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace exec_tid_check_test {
namespace {

// The names of a comma-separated list, as the runner keeps them.
std::vector<std::string> words_of(std::string_view list) {
  std::vector<std::string> words;
  for (std::string_view rest = list; !rest.empty();) {
    const std::string_view word = rest.substr(0, rest.find(','));
    words.emplace_back(word);
    rest.remove_prefix(std::min(rest.size(), word.size() + 1));
  }
  return words;
}

// What the kernel tool says of a command line: the refusal's message, or
// nothing where it takes it.
std::string refusal_of(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "exec-tid-check-kernel");
  arguments.emplace_back("vmlinuz");
  std::vector<char *> words;
  for (std::string &argument : arguments) {
    words.push_back(argument.data());
  }
  bool bisect = false;
  try {
    static_cast<void>(kernel::take_arguments(words, bisect));
  } catch (const kernel::refusal &refused) {
    return refused.message;
  }
  return {};
}

// What the runner in a guest says of one word of its kernel command line:
// the refusal, or nothing where it takes the word.
std::string runner_refusal(std::string_view prefix, std::string_view value) {
  runner::settings taken;
  std::string refusal;
  const std::string word = std::string(prefix) + std::string(value);
  return runner::parse_kernel_command_line(word, taken, refusal)
             ? std::string()
             : "refused: " + refusal;
}

TEST(GuestProtocol, TheRunnerTakesEveryWordOfTheKernelToolsCommandLine) {
  kernel::boot_settings chosen;
  chosen.runs = 7;
  chosen.contexts = "ptrace,events";
  chosen.scenarios = "leader-exited,racing-execs";
  chosen.filter = "*static*";
  chosen.fail_fast = true;
  chosen.events = true;
  chosen.append = "exec_tid_check.timeout=9";
  for (const kernel::machine &target : kernel::machines()) {
    for (const kernel::command_line_for who :
         {kernel::command_line_for::this_tool_emulating,
          kernel::command_line_for::this_tool, kernel::command_line_for::lab}) {
      const std::string line = kernel::kernel_command_line(target, chosen, who);
      runner::settings taken;
      std::string refusal;
      ASSERT_TRUE(runner::parse_kernel_command_line(line, taken, refusal))
          << line << ": " << refusal;
      EXPECT_EQ(refusal, "") << line;
      EXPECT_EQ(taken.runs, 7) << line;
      EXPECT_EQ(taken.timeout_seconds, 9) << line;
      EXPECT_EQ(taken.contexts, words_of(chosen.contexts)) << line;
      EXPECT_EQ(taken.scenarios, words_of(chosen.scenarios)) << line;
      EXPECT_EQ(taken.filter, chosen.filter) << line;
      EXPECT_TRUE(taken.fail_fast) << line;
      // The guest's log goes on its console.
      EXPECT_EQ(taken.events_path, "/dev/console") << line;
    }
  }
}

// Without settings the line holds the runs alone, and the runner's own
// defaults stand for the rest.
TEST(GuestProtocol, TheRunnerKeepsItsDefaultsForWhatTheLineLeavesOut) {
  const kernel::machine *target = kernel::machine_named("um");
  ASSERT_NE(target, nullptr);
  const std::string line =
      kernel::kernel_command_line(*target, {}, kernel::command_line_for::lab);
  runner::settings taken;
  std::string refusal;
  ASSERT_TRUE(runner::parse_kernel_command_line(line, taken, refusal))
      << refusal;
  const runner::settings defaults;
  EXPECT_EQ(taken.runs, kernel::boot_settings{}.runs);
  EXPECT_EQ(taken.contexts, defaults.contexts);
  EXPECT_EQ(taken.scenarios, defaults.scenarios);
  EXPECT_EQ(taken.filter, "");
  EXPECT_FALSE(taken.fail_fast);
  EXPECT_EQ(taken.events_path, "");
  EXPECT_EQ(runner_refusal(protocol::events_word, "2"),
            "refused: events is 1 or absent, not: " +
                std::string(protocol::events_word) + "2");
}

// A line of the runner's event log, framed by the guest's runner as its
// console carries it, is the line the kernel tool takes: the same number,
// the same bytes, and no fault.
TEST(GuestProtocol, TheKernelToolTakesTheEventLinesTheRunnerFrames) {
  const std::string build = "/bin/exec-tid-check";
  const runner::line_origin origin{build, "racing-execs", 12, 345};
  const std::string line = runner::run_line(origin, {1000, 2000, 346, 3, "ok"});
  const std::string framed = runner::console_event_line(7, line);
  ASSERT_TRUE(framed.starts_with(protocol::event_line)) << framed;
  ASSERT_TRUE(framed.ends_with("\n")) << framed;
  const std::string rest =
      framed.substr(protocol::event_line.size(),
                    framed.size() - protocol::event_line.size() - 1);
  const kernel::frame_check check = kernel::check_frame(rest, rest.size());
  EXPECT_EQ(check.fault, kernel::frame_fault::none) << check.reason;
  EXPECT_EQ(check.number, std::optional<std::size_t>(7));
  EXPECT_EQ(check.json, line);
}

// The kernel tool checks --context and --scenario before any boot, so the
// names it takes must be the runner's: one it refuses that the runner
// knows would keep a context out of every guest, one it takes that the
// runner refuses would give no verdict.
TEST(GuestProtocol, EveryContextAndScenarioOneToolTakesTheOtherTakesToo) {
  std::vector<std::string_view> runner_contexts;
  for (const runner::context_entry &entry : runner::context_entries) {
    // A container engine's context is the host's alone: no guest has one.
    if (entry.choice == runner::context_choice::name &&
        !runner::is_engine_context(entry.name)) {
      runner_contexts.push_back(entry.name);
    }
  }
  std::vector<std::string_view> kernel_contexts(kernel::context_names.begin(),
                                                kernel::context_names.end());
  EXPECT_EQ(kernel_contexts, runner_contexts);
  for (const std::string_view name : runner_contexts) {
    EXPECT_EQ(refusal_of({"--context", std::string(name)}), "") << name;
    EXPECT_EQ(runner_refusal(protocol::context_word, name), "") << name;
  }
  for (const std::string_view name : runner::scenario_names) {
    EXPECT_EQ(refusal_of({"--scenario", std::string(name)}), "") << name;
  }
  for (const std::string_view name : kernel::scenario_names) {
    EXPECT_EQ(runner_refusal(protocol::scenario_word, name), "") << name;
  }
  // Each tool's refusal of a name it does not know names the same ones.
  EXPECT_EQ(runner_refusal(protocol::context_word, "no-such-context"),
            "refused: unknown context no-such-context (known: plain, ptrace, "
            "seccomp-notify, pid-namespace, events, docker, podman, "
            "oci:RUNTIME, docker:RUNTIME or podman:RUNTIME) in " +
                std::string(protocol::context_word) + "no-such-context");
  EXPECT_EQ(refusal_of({"--context", "no-such-context"}),
            "--context: unknown context no-such-context (known: plain, "
            "ptrace, seccomp-notify, pid-namespace, events) in "
            "no-such-context");
}

// The protocol's lines and words stand in guest_protocol.h alone: a copy
// in either tool would drift from it unseen.
TEST(GuestProtocol, NeitherToolSpellsTheProtocolsTextsItself) {
  const std::filesystem::path source = setting("EXEC_TID_CHECK_SOURCE_DIR");
  const std::vector<std::string_view> texts{
      protocol::report_begins,  protocol::report_ends,   protocol::heartbeat,
      protocol::runs_word,      protocol::jobs_word,     protocol::timeout_word,
      protocol::context_word,   protocol::scenario_word, protocol::filter_word,
      protocol::fail_fast_word, protocol::events_word,   protocol::event_line,
      protocol::event_log_ends};
  std::vector<std::string> copies;
  std::size_t files = 0;
  for (const char *tool : {"runner", "kernel"}) {
    for (const auto &entry :
         std::filesystem::recursive_directory_iterator(source / tool)) {
      const std::string extension = entry.path().extension().string();
      if (extension != ".cpp" && extension != ".h") {
        continue;
      }
      ++files;
      std::ifstream file(entry.path());
      std::string line;
      for (std::size_t number = 1; std::getline(file, line); ++number) {
        const std::size_t start = line.find_first_not_of(' ');
        if (start != std::string::npos && line.compare(start, 2, "//") == 0) {
          continue;
        }
        for (const std::string_view text : texts) {
          if (line.find(text) != std::string::npos) {
            copies.push_back(
                std::filesystem::relative(entry.path(), source).string() + ":" +
                std::to_string(number) + ": " + line);
          }
        }
      }
    }
  }
  EXPECT_GT(files, 20U);
  EXPECT_EQ(copies, std::vector<std::string>{});
}

} // namespace
} // namespace exec_tid_check_test
