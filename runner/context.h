// How a run is started and watched: the interface every context has, and
// the one table of the contexts, by the names that choose them.
#pragma once

#include "child_process.h"
#include "file_descriptor.h"
#include "guest_protocol.h"
#include "result.h"
#include "run_record.h"
#include "settings.h"

#include <array>
#include <memory>
#include <poll.h>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace runner {

struct program_tally;

// What a context is asked to start: one run of the program, reading input.
// Under a scenario, path is the scenario launcher, and argv its words:
// the launcher, the scenario's name, the program.
struct run_request {
  const char *path;
  char *const *argv;
  const base::file_descriptor &input;
  // The scenario; empty: the program's own arrangement.
  std::string_view scenario = {};
  // The child waits two clock ticks before its exec (in a guest, the first
  // run of the program itself).
  bool held = false;
};
// The words of argv: the program, or the launcher and its arguments.
std::vector<std::string> words_of(const run_request &request);

// A run as its context started it: the child, the read ends of its two
// outputs, and the pipe that says, once it has ended, whether its exec
// failed (learnt then, so that the runner never sleeps until an exec).
struct started_run {
  base::child_process process;
  base::file_descriptor out;
  base::file_descriptor err;
  base::file_descriptor exec_report;
  bool leads_group = false; // started with the spawn request's own_group
  // The run's process is the program's (or its scenario launcher's), not a
  // wrapper's: the run loop watches its identity.
  bool is_launcher = true;
};

// A context starts each run its own way and watches it while it goes;
// the run loop calls it for these steps only. One object serves every run
// of one (program, context) pair.
class context {
public:
  context() = default;
  context(const context &) = delete;
  context &operator=(const context &) = delete;
  context(context &&) = delete;
  context &operator=(context &&) = delete;
  virtual ~context() = default;

  // Starts one run. Fails only when the run could not even be forked.
  virtual base::result<started_run> start(const run_request &request) = 0;
  // The descriptors it needs polled while its runs go on, appended.
  virtual void watch(std::vector<pollfd> & /*fds*/) {}
  // After the poll: the entries that watch appended, in that order.
  virtual void read_ready(std::span<const pollfd> /*ready*/) {}
  // A run is about to be stopped (its timeout, or the runner's interrupt):
  // the last moment to see what it holds.
  virtual void stopping() {}
  // A wait status that ends no run: a stop or the end of a traced thread.
  virtual void note_status(pid_t /*pid*/, int /*status*/) {}
  // The run has ended: its record gets what the context saw, and the
  // context forgets it.
  virtual void finish(run_record & /*run*/) {}
  // A failure of the context's own set-up in the child, before the exec,
  // with the cause in words where the error alone does not say it.
  virtual base::error explained(base::error failure) { return failure; }
  // Before the first run: why this machine cannot run the program in
  // this context at all; empty when it can.
  virtual std::string refusal(const std::string & /*program*/) { return {}; }
  // Every run of the pair has ended, none interrupted: what the context
  // says of them as a whole goes into the tally.
  virtual void end_pair(program_tally & /*tally*/) {}
};

// A context for the settings, chosen by name: a context's own name, or a
// prefix and the runtime after it.
using context_factory = std::unique_ptr<context> (*)(const settings &chosen,
                                                     std::string_view name);
std::unique_ptr<context> make_plain(const settings &chosen,
                                    std::string_view name);
std::unique_ptr<context> make_ptrace(const settings &chosen,
                                     std::string_view name);
std::unique_ptr<context> make_seccomp_notify(const settings &chosen,
                                             std::string_view name);
std::unique_ptr<context> make_pid_namespace(const settings &chosen,
                                            std::string_view name);
std::unique_ptr<context> make_events(const settings &chosen,
                                     std::string_view name);
// "oci:RUNTIME": a container of that OCI runtime, a name on PATH or a path.
inline constexpr std::string_view oci_prefix = "oci:";
std::unique_ptr<context> make_oci(const settings &chosen,
                                  std::string_view name);
// "docker", "docker:RUNTIME", "podman", "podman:RUNTIME": a container of
// that engine, of the runtime named or its default one.
std::unique_ptr<context> make_container_engine(const settings &chosen,
                                               std::string_view name);
// --under: the plain context, each run through the wrapper.
std::unique_ptr<context> make_under(const settings &chosen,
                                    std::string_view name);

// How a context is chosen: by its own name in --context, by a prefix
// there and a runtime after it, or by the option that gives a wrapper.
enum class context_choice { name, prefix, option };
struct context_entry {
  std::string_view name;
  context_choice choice;
  context_factory make;
};
inline constexpr std::array context_entries{
    // The contexts a guest's runner runs in too, as the guest protocol
    // names them.
    context_entry{protocol::plain_context, context_choice::name, make_plain},
    context_entry{protocol::ptrace_context, context_choice::name, make_ptrace},
    context_entry{protocol::seccomp_notify_context, context_choice::name,
                  make_seccomp_notify},
    context_entry{protocol::pid_namespace_context, context_choice::name,
                  make_pid_namespace},
    context_entry{protocol::events_context, context_choice::name, make_events},
    // The container engines' contexts: the runner's alone.
    context_entry{"docker", context_choice::name, make_container_engine},
    context_entry{"podman", context_choice::name, make_container_engine},
    context_entry{oci_prefix, context_choice::prefix, make_oci},
    context_entry{"docker:", context_choice::prefix, make_container_engine},
    context_entry{"podman:", context_choice::prefix, make_container_engine},
    // --under is the plain context's wrapper, no --context name.
    context_entry{"--under", context_choice::option, make_under},
};

// The entry that a --context name chooses; none for a name it does not
// know.
const context_entry *context_named(std::string_view name);
// The context of a pair named so: under a wrapper (--under), the plain
// context through it.
std::unique_ptr<context> make_context(const settings &chosen,
                                      std::string_view name);

} // namespace runner
