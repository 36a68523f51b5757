// One call of a runtime's or a client's command line, held to a deadline.
#include "runtime_call.h"

#include "context_plain.h"
#include "io.h"
#include "memory_file.h"
#include "result.h"
#include "spawn.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <span>
#include <sys/mman.h>
#include <unistd.h>

namespace runner {
namespace {

// How much of a refusing runtime's output head_of reads: its first line
// is the reason.
constexpr std::size_t kept_refusal = 4096;

} // namespace

std::optional<base::exit_state> call_runtime(base::argument_vector command,
                                             int output, base::deadline until,
                                             int input) {
  // Opened for both reading and writing because the one descriptor may stand in for the input and
  // the output alike. It stays open until this function returns.
  const base::result<base::file_descriptor> null =
      base::open_file("/dev/null", O_RDWR);
  if (!null) {
    return std::nullopt;
  }
  base::spawn_request spawn;
  // The request holds bare pointers into command, so command must outlive the spawn; taking it by
  // value ensures that.
  spawn.path = command.words().front().c_str();
  spawn.argv = command.data();
  spawn.search_path = true;
  spawn.input = input >= 0 ? input : null->get();
  spawn.output = output >= 0 ? output : null->get();
  // Both streams share one descriptor, so messages land in the same file in the order they were
  // written.
  spawn.error = spawn.output;
  base::result<base::child_process> child = base::spawn(spawn);
  if (!child) {
    return std::nullopt;
  }
  const base::result<int> ended = child->wait_until(until);
  if (!ended) {
    return std::nullopt;
  }
  return base::exit_state::from_wait_status(*ended);
}

runtime_answer ask_runtime(base::argument_vector command, base::deadline until,
                           int input) {
  base::result<base::file_descriptor> output =
      base::make_memory_file("runtime-answer", MFD_CLOEXEC);
  if (!output) {
    // With no file to catch output, the text carries the runner's own error, so a caller reports
    // it as it would a runtime's words.
    return {std::nullopt, output.failure().describe()};
  }
  runtime_answer answer;
  answer.ending = call_runtime(std::move(command), output->get(), until, input);
  // The child wrote through the same open file and moved its offset, so reading must start from a
  // rewind. This happens even after a missed deadline: what was said until then is kept.
  if (::lseek(output->get(), 0, SEEK_SET) == 0) {
    if (base::result<std::string> text = base::read_to_end(output->get())) {
      answer.text = std::move(*text);
    }
  }
  return answer;
}

std::string probe_verdict(const std::optional<base::exit_state> &ending,
                          std::string_view text) {
  const bool clean = ending && ending->exited && ending->status == 0;
  // The answer must begin a line, but not necessarily the first: a runtime's warnings may precede
  // it.
  if (clean &&
      (text.starts_with(probe_answer) ||
       text.find("\n" + std::string(probe_answer)) != std::string::npos)) {
    return {};
  }
  std::string reason = first_line(text);
  if (reason.empty()) {
    // Silence leaves only the ending to report: exit status 125 without output gives "status 125".
    // Status 0 without the answer is a refusal too, as "status 0".
    reason = !ending          ? "no end within the probe's limit"
             : ending->exited ? "status " + std::to_string(ending->status)
                              : "signal " + std::to_string(ending->signal);
  }
  return "cannot start a container here: " + reason;
}

base::result<started_run> start_in_own_group(const run_request &request,
                                             base::argument_vector &command) {
  base::spawn_request spawn;
  spawn.path = command.words().front().c_str();
  spawn.argv = command.data();
  spawn.search_path = true;
  spawn.own_group = true;
  return start_spawned(request, spawn);
}

void remove_empty_cgroups(const std::string &path) {
  // The path must have no leading slash, or the join would drop the root. The root itself is tried
  // first, for a unified hierarchy mounted there.
  const std::filesystem::path root = "/sys/fs/cgroup";
  (void)::rmdir((root / path).c_str());
  std::error_code error;
  for (std::filesystem::directory_iterator hierarchy(root, error);
       !error && hierarchy != std::filesystem::directory_iterator();
       hierarchy.increment(error)) {
    // Version 1 hierarchies may also appear under linked names; skipping links avoids visiting one
    // twice.
    if (!hierarchy->is_symlink(error) && hierarchy->is_directory(error)) {
      (void)::rmdir((hierarchy->path() / path).c_str());
    }
  }
}

std::string first_line(std::string_view text) {
  // The min turns npos into the size, so text of line ends alone yields an empty string.
  // "\n\nerror: x\r\nmore" yields "error: x".
  const std::size_t start =
      std::min(text.find_first_not_of("\r\n"), text.size());
  text.remove_prefix(start);
  return std::string(text.substr(0, text.find_first_of("\r\n")));
}

std::string head_of(const base::file_descriptor &file) {
  // Seeking to the end gives the size; a failed seek (-1) and an empty file both yield an empty
  // string.
  const off_t size = ::lseek(file.get(), 0, SEEK_END);
  if (size <= 0) {
    return {};
  }
  std::string text(std::min(static_cast<std::size_t>(size), kept_refusal),
                   '\0');
  if (!base::read_at(file.get(), 0, std::as_writable_bytes(std::span(text)))) {
    return {};
  }
  return text;
}

} // namespace runner
