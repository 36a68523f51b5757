// The container engines' contexts (--context docker[:RUNTIME] and
// podman[:RUNTIME]): each run is a container of the engine, whose init is
// the program (or its scenario launcher), judged as an oci: container is:
// ok is status 0 and exactly "OK: Child Parent PID 1 == Exec PID 1".
//
// Everything there is the runner's. Before the first run it writes a root
// of the builds it checks and their scenario launchers (each directory of
// builds as /program/N/), with what each dynamic build loads (its
// interpreter and the libraries that lists for it, at their own paths: the
// container sees nothing of the host's), imports it (ENGINE import)
// as exec-tid-check-run:HASH-MARK, HASH the content's and MARK the
// runner's own (boot, PID namespace, PID and start time), or tags the
// image of that content already kept (--keep-image) so. Nothing is pulled.
// Each run is "ENGINE run --rm --network=none --pull=never" with a name of
// the runner's own, exec-tid-check-PID-RUN, and the label
// exec-tid-check-run.owner=MARK. A run stopped at its timeout or an
// interrupt leaves its container to the runner, which kills it and removes
// it (ENGINE kill, then rm -f) by name, within a bound, and says so. When
// the runner ends, its tag goes (with the image, where no other tag holds
// it), and with --keep-image it is tagged exec-tid-check-run:HASH first,
// for the next runner to find. A runner that starts removes the
// containers and tags whose MARK names a runner of this boot and PID
// namespace that no longer runs (one killed with SIGKILL).
//
// docker reaches its daemon as its client does (DOCKER_HOST, or the
// default socket); podman uses a storage of its own in a directory of the
// runner's, with the cgroup manager, runtime and limits that work where
// the machine's own settings may not.
#include "context_container_engine.h"

#include "context.h"
#include "context_oci.h"
#include "context_plain.h"
#include "discovery.h"
#include "foreign_program.h"
#include "identity.h"
#include "leftovers.h"
#include "run_record.h"
#include "runtime_call.h"
#include "scenarios.h"
#include "usage.h"

#include "argument_vector.h"
#include "clock.h"
#include "file_descriptor.h"
#include "io.h"
#include "loaded_libraries.h"
#include "memory_file.h"
#include "numbers.h"
#include "paths.h"
#include "spawn.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace runner {

// The session of one engine: its client, what its daemon said, the image
// of the builds and the runner's mark, held by the settings until the
// runner ends, when its image goes.
class engine_session;

namespace {

constexpr std::string_view image_repository = "exec-tid-check-run";
constexpr std::string_view owner_label = "exec-tid-check-run.owner";
constexpr std::string_view container_prefix = "exec-tid-check-";
// A daemon answers its client's info within this, or is taken for one
// that does not answer.
constexpr std::chrono::seconds answer_limit(20);
// A container killed and removed is gone within this.
constexpr std::chrono::seconds removal_bound(20);
constexpr std::chrono::milliseconds removal_step(100);
// Where the probe's container finds the runner's own file.
constexpr std::string_view probe_path = "/probe/exec-tid-check-run";
// The image's directory of the builds: /program/N/NAME for the Nth
// directory of builds, a build keeping its own name.
constexpr std::string_view program_directory = "program";
// The loader lists a build's libraries in milliseconds; this is a wide
// margin for a loaded machine.
constexpr std::chrono::seconds loader_listing_bound(60);

// podman's limits that work on a host like Debian 12's, where its own
// defaults, and --ulimit host, are refused ("error setting rlimit type 7":
// the host caps nofile and nproc): a check needs few of either. No IPC
// namespace of its own: podman would mount its /dev/shm inside the
// runner's storage, where a runner killed with SIGKILL leaves it.
constexpr std::array<std::string_view, 5> podman_limits{
    "--ulimit", "nofile=1024:1024", "--ulimit", "nproc=4096:4096",
    "--ipc=none"};

// What differs between the engines.
struct engine_kind {
  std::string_view name;   // the context's name, before any colon
  std::string_view client; // the command, found on PATH
  std::string_view daemon; // what answers the client, in words
  // The template that gives a container's name and its owner label.
  std::string_view owner_format;
  // A storage of the runner's own, in a scratch space, and the cgroup
  // manager that needs no systemd (podman); else the daemon's (docker).
  bool private_storage = false;
  // The runtime is a global option before run (podman's --runtime), else
  // one of run's (docker's --runtime=).
  bool runtime_before_run = false;
  // The runtime where the context names none; empty: the engine's own.
  std::string_view default_runtime;
  // Options of run before the user's flags.
  std::span<const std::string_view> run_options;
  // What to give the engine where its probe container does not start.
  std::string_view remedy;
};
constexpr std::array engine_kinds{
    engine_kind{"docker",
                "docker",
                "the Docker daemon",
                "{{.Names}} {{.Label \"exec-tid-check-run.owner\"}}",
                false,
                false,
                "",
                {},
                ""},
    // runc: crun, podman's default, refuses cgroups in hybrid mode.
    engine_kind{"podman", "podman", "podman",
                "{{.Names}} {{index .Labels \"exec-tid-check-run.owner\"}}",
                true, true, "runc", podman_limits,
                " (give podman what this host needs with --runtime-flag "
                "podman:FLAG, as --ulimit nofile=N:N, or another runtime: "
                "--context podman:RUNTIME)"},
};

const engine_kind *kind_of(std::string_view name) {
  const std::string_view engine = name.substr(0, name.find(':'));
  for (const engine_kind &kind : engine_kinds) {
    if (kind.name == engine) {
      return &kind;
    }
  }
  return nullptr;
}

// The runtime a context names after its colon; empty: the engine's
// default.
std::string runtime_of(std::string_view name) {
  const std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? std::string()
                                         : std::string(name.substr(colon + 1));
}

base::argument_vector
client_words(const std::vector<std::string> &client,
             std::initializer_list<std::string_view> words) {
  base::argument_vector command(client);
  for (const std::string_view word : words) {
    command.push_back(std::string(word));
  }
  return command;
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    if (end > 0) {
      lines.emplace_back(text.substr(0, end));
    }
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

std::string joined(const std::vector<std::string> &words,
                   std::string_view separator) {
  std::string text;
  for (const std::string &word : words) {
    text += (text.empty() ? "" : std::string(separator)) + word;
  }
  return text;
}

// Who made a container or an image tag: the boot (its ID without
// dashes), the PID namespace (its inode), the PID and its start time in
// clock ticks. A process of that PID started at another time is another
// process; a mark of another boot or PID namespace names a runner this
// one cannot see, and whose leftovers it leaves alone.
struct runner_mark {
  std::string boot;
  std::string pid_namespace;
  pid_t pid = 0;
  unsigned long long start = 0;

  [[nodiscard]] std::string text() const {
    return boot + "-" + pid_namespace + "-" + std::to_string(pid) + "-" +
           std::to_string(start);
  }
};

std::optional<runner_mark> own_mark() {
  const base::result<std::string> boot =
      base::read_file("/proc/sys/kernel/random/boot_id");
  const base::result<std::string> space = base::read_link("/proc/self/ns/pid");
  const std::optional<process_identity> self = read_identity(::getpid());
  if (!boot || !space || !self) {
    return std::nullopt;
  }
  runner_mark mark;
  for (const char letter : *boot) {
    if (std::isxdigit(static_cast<unsigned char>(letter)) != 0) {
      mark.boot += letter;
    }
  }
  for (const char letter : *space) {
    if (letter >= '0' && letter <= '9') {
      mark.pid_namespace += letter;
    }
  }
  mark.pid = ::getpid();
  mark.start = self->start_time;
  if (mark.boot.empty() || mark.pid_namespace.empty()) {
    return std::nullopt;
  }
  return mark;
}

// A mark's text read back; none for any other text.
std::optional<runner_mark> mark_of(std::string_view text) {
  std::array<std::string_view, 4> parts;
  for (std::size_t index = 0; index < parts.size(); ++index) {
    const std::size_t dash = text.find('-');
    if ((dash == std::string_view::npos) != (index + 1 == parts.size())) {
      return std::nullopt;
    }
    parts.at(index) = text.substr(0, dash);
    text.remove_prefix(dash == std::string_view::npos ? text.size() : dash + 1);
  }
  const std::optional<pid_t> pid = base::parse_positive<pid_t>(parts[2]);
  unsigned long long start = 0;
  const auto [end, problem] = std::from_chars(
      parts[3].data(), parts[3].data() + parts[3].size(), start);
  if (!pid || parts[0].empty() || parts[1].empty() || problem != std::errc() ||
      end != parts[3].data() + parts[3].size()) {
    return std::nullopt;
  }
  return runner_mark{std::string(parts[0]), std::string(parts[1]), *pid, start};
}

// Whether the mark names a runner of this boot and PID namespace that no
// longer runs.
bool is_gone(const runner_mark &other, const runner_mark &own) {
  if (other.boot != own.boot || other.pid_namespace != own.pid_namespace) {
    return false;
  }
  const std::optional<process_identity> now = read_identity(other.pid);
  return !now || now->start_time != other.start;
}

// A tar archive (ustar) of the image's root, written in memory: every
// entry root's own, mode as given, time 0, so that the same builds give
// the same bytes.
class root_archive {
public:
  base::result<void> directory(const std::string &name, unsigned mode) {
    return entry(name + "/", mode, '5', 0, "");
  }
  base::result<void> file(const std::string &name, const std::string &source) {
    base::result<base::file_descriptor> input =
        base::open_file(source, O_RDONLY);
    if (!input) {
      return input.failure();
    }
    base::result<std::string> bytes = base::read_to_end(input->get());
    if (!bytes) {
      return bytes.failure();
    }
    if (base::result<void> added =
            entry(name, 0755, '0', bytes->size(), std::string());
        !added) {
      return added;
    }
    bytes_ += *bytes;
    bytes_.append((block - bytes->size() % block) % block, '\0');
    return {};
  }
  // The archive, closed by its two empty blocks.
  std::string finish() {
    bytes_.append(2 * block, '\0');
    return std::move(bytes_);
  }

private:
  static constexpr std::size_t block = 512;

  // A number in octal, zero-padded, NUL-ended, in the field.
  static bool put_octal(std::span<char> field, unsigned long long value) {
    std::array<char, 24> digits{};
    const auto [end, problem] =
        std::to_chars(digits.data(), digits.data() + digits.size(), value, 8);
    const auto length = static_cast<std::size_t>(end - digits.data());
    if (problem != std::errc() || length + 1 > field.size()) {
      return false;
    }
    std::fill(field.begin(), field.end(), '0');
    std::copy(digits.data(), end,
              field.subspan(field.size() - 1 - length).begin());
    field.back() = '\0';
    return true;
  }

  base::result<void> entry(const std::string &name, unsigned mode, char type,
                           std::size_t size, const std::string &target) {
    // ustar's name field holds 100 bytes, its prefix 155 more, split at a
    // slash.
    constexpr std::size_t name_field = 100;
    constexpr std::size_t prefix_field = 155;
    std::string prefix;
    std::string rest = name;
    if (rest.size() > name_field) {
      const std::size_t slash = rest.rfind('/', rest.size() - 2);
      // No slash at all is npos, past the prefix too.
      if (slash > prefix_field || rest.size() - slash - 1 > name_field) {
        return base::error{ENAMETOOLONG, "the image's root: " + name};
      }
      prefix = rest.substr(0, slash);
      rest = rest.substr(slash + 1);
    }
    if (target.size() > name_field) {
      return base::error{ENAMETOOLONG, "the image's root: " + target};
    }
    std::array<char, block> header{};
    const std::span<char> fields(header);
    std::copy(rest.begin(), rest.end(), header.begin());
    const bool numbers = put_octal(fields.subspan(100, 8), mode) &&
                         put_octal(fields.subspan(108, 8), 0) &&
                         put_octal(fields.subspan(116, 8), 0) &&
                         put_octal(fields.subspan(124, 12), size) &&
                         put_octal(fields.subspan(136, 12), 0);
    if (!numbers) {
      return base::error{EFBIG, "the image's root: " + name};
    }
    header[156] = type;
    std::copy(target.begin(), target.end(), header.begin() + 157);
    constexpr std::string_view magic("ustar\0"
                                     "00",
                                     8);
    std::copy(magic.begin(), magic.end(), header.begin() + 257);
    std::copy(prefix.begin(), prefix.end(), header.begin() + 345);
    // The checksum counts its own field as blanks.
    std::fill_n(header.begin() + 148, 8, ' ');
    unsigned long long sum = 0;
    for (const char byte : header) {
      sum += static_cast<unsigned char>(byte);
    }
    (void)put_octal(fields.subspan(148, 7), sum);
    header[155] = ' ';
    bytes_.append(header.data(), header.size());
    return {};
  }

  std::string bytes_;
};

// FNV-1a, 64 bits, as 16 hexadecimal digits: the content's name in the
// image's tag.
std::string content_hash(std::string_view bytes) {
  constexpr std::uint64_t offset_basis = 14695981039346656037ULL;
  constexpr std::uint64_t prime = 1099511628211ULL;
  std::uint64_t hash = offset_basis;
  for (const char byte : bytes) {
    hash = (hash ^ static_cast<unsigned char>(byte)) * prime;
  }
  std::array<char, 17> digits{};
  (void)std::snprintf(digits.data(), digits.size(), "%016llx",
                      static_cast<unsigned long long>(hash));
  return {digits.data(), 16};
}

// Where podman's images kept with --keep-image are stored:
// $XDG_DATA_HOME/exec-tid-check-run/podman (~/.local/share by default);
// empty where neither that nor HOME is set.
std::string kept_image_store() {
  const char *data = std::getenv("XDG_DATA_HOME");
  const char *home = std::getenv("HOME");
  if (data != nullptr && *data == '/') {
    return std::string(data) + "/exec-tid-check-run/podman";
  }
  if (home != nullptr && *home == '/') {
    return std::string(home) + "/.local/share/exec-tid-check-run/podman";
  }
  return {};
}

// What a program loads (none for a static one) into loaded; why it cannot
// be known, or empty.
std::string gather_loaded(const std::string &program,
                          std::vector<std::string> &loaded) {
  const base::result<std::string> interpreter =
      base::program_interpreter(program);
  if (!interpreter) {
    return interpreter.failure().number == ENOEXEC
               ? std::string("it is no ELF program")
               : interpreter.failure().describe();
  }
  if (interpreter->empty()) {
    return {};
  }
  base::loaded_files found =
      base::loaded_by(program, *interpreter, loader_listing_bound);
  if (!found.problem.empty()) {
    return *interpreter + " --list " + program + " failed: " + found.problem;
  }
  loaded = std::move(found.paths);
  return {};
}

} // namespace

class engine_session {
public:
  engine_session(const engine_kind &kind, runner_mark mark, bool keep)
      : kind_(kind), mark_(std::move(mark)), keep_(keep) {
    client_.emplace_back(kind.client);
  }
  // The engine's storage, where it keeps one of the runner's own: in a
  // scratch space, which a runner that is gone leaves to the next one's
  // sweep; the refusal where none can be made.
  void make_storage();
  engine_session(const engine_session &) = delete;
  engine_session &operator=(const engine_session &) = delete;
  engine_session(engine_session &&) = delete;
  engine_session &operator=(engine_session &&) = delete;
  ~engine_session() {
    let_go_of_image();
    if (!cgroup_parent_.empty()) {
      remove_named_cgroups(cgroup_parent_);
      // podman makes its conmon's cgroup, shared by every podman of this
      // host, whatever the containers' parent: left where it is empty.
      remove_empty_cgroups("libpod_parent/conmon");
      remove_empty_cgroups("libpod_parent");
    }
  }

  [[nodiscard]] const engine_kind &kind() const { return kind_; }
  [[nodiscard]] const std::vector<std::string> &client() const {
    return client_;
  }
  [[nodiscard]] const std::string &mark() const { return mark_text_; }
  [[nodiscard]] const std::string &image() const { return image_; }
  // Why the image cannot run this program: what it loads could not be
  // put into it; empty: it can.
  [[nodiscard]] std::string left_out(const std::string &program) const {
    const auto found = left_out_.find(program);
    return found != left_out_.end() ? found->second : std::string();
  }
  // Why no container of this engine runs here; empty: they may.
  [[nodiscard]] const std::string &refusal() const { return refusal_; }

  // The daemon's runtimes, asked once; the refusal where it does not
  // answer.
  void ask_daemon();
  [[nodiscard]] bool knows_runtime(const std::string &runtime) const {
    if (kind_.private_storage) {
      return runtime.empty() || command_found(runtime);
    }
    return runtime.empty() || std::find(runtimes_.begin(), runtimes_.end(),
                                        runtime) != runtimes_.end();
  }
  [[nodiscard]] std::string runtimes_named() const {
    return joined(runtimes_, ", ");
  }
  // What runners that are gone left: their containers, then their tags.
  void sweep_left_behind();
  // The image of the builds, made or found, with what they and the runner
  // (the probe's program) load; the refusal where it cannot.
  void make_image(const std::vector<std::string> &files);
  // The path in the image of a host file that make_image put there; the
  // word itself for any other word.
  [[nodiscard]] std::string inside(const std::string &word) const {
    const auto found = inside_.find(word);
    return found != inside_.end() ? found->second : word;
  }
  // A name for the next container: exec-tid-check-PID-RUN.
  std::string next_name() {
    return std::string(container_prefix) + std::to_string(mark_.pid) + "-" +
           std::to_string(++made_);
  }
  // The start of "ENGINE run" for a container of that name and runtime:
  // every option before the user's flags.
  [[nodiscard]] base::argument_vector
  run_command(const std::string &name, const std::string &runtime) const;
  // Kills and removes the containers by name, and waits, within a bound,
  // until the engine lists none of them; what it did, in words.
  std::string stop_containers(const std::vector<std::string> &names) const;

  // The refusal of each context, by its name, once probed.
  std::map<std::string, std::string, std::less<>> refusals;

private:
  void let_go_of_image();
  // podman's image, with --keep-image, copied into the store of kept
  // images; said on standard error where it cannot be.
  void keep_in_store() const;
  [[nodiscard]] std::vector<std::string>
  listed_containers(const std::string &filter) const;

  const engine_kind &kind_;
  runner_mark mark_;
  std::string mark_text_ = mark_.text();
  bool keep_;
  std::vector<std::string> client_; // the command, then its global flags
  // podman's store of kept images, which its storage reads; empty: none.
  std::string kept_store_;
  std::vector<std::string> push_client_; // the client that copies there
  std::string refusal_;
  std::vector<std::string> runtimes_;
  std::string image_;       // the runner's own tag; empty: none made
  std::string content_tag_; // the tag of a kept image of the same content
  std::map<std::string, std::string, std::less<>> inside_;
  // The files whose loaded libraries could not be gathered, and why.
  std::map<std::string, std::string, std::less<>> left_out_;
  long made_ = 0;
  // The private storage; dropped last, once the image has gone.
  std::optional<scratch_space> storage_;
  // The cgroup its containers' cgroups are made in, named after it, in
  // each hierarchy; empty: the engine's own.
  std::string cgroup_parent_;
};

void engine_session::make_storage() {
  if (!kind_.private_storage) {
    return;
  }
  // podman refuses a run directory longer than 50 bytes: root + "/run".
  constexpr std::size_t longest_run_directory = 50;
  base::result<scratch_space> made = scratch_space::make(
      longest_run_directory - std::string_view("/run").size());
  if (!made) {
    refusal_ =
        "has no storage of the runner's own: " + made.failure().describe();
    return;
  }
  storage_.emplace(std::move(*made));
  const std::string &root = storage_->path();
  // Rootless, podman makes no cgroup (it may not, in cgroup v1 or without
  // systemd), and one named as parent is refused.
  if (::geteuid() == 0) {
    cgroup_parent_ = root.substr(root.rfind('/'));
  }
  for (const std::string &word :
       {std::string("--root"), root + "/root", std::string("--runroot"),
        root + "/run", std::string("--tmpdir"), root + "/tmp",
        std::string("--storage-driver"), std::string("vfs"),
        std::string("--cgroup-manager"), std::string("cgroupfs"),
        std::string("--events-backend"), std::string("file"),
        // The runtime's state of each container too: runc keeps it in
        // /run/runc otherwise, past the storage, for every container a
        // killed runner or a killed run leaves stopped.
        std::string("--runtime-flag"), "root=" + root + "/runtime"}) {
    client_.push_back(word);
  }
  // The images kept with --keep-image: a store of their own beside the
  // user's data, which the runner's storage reads as a read-only image
  // store, once it is there.
  const std::string kept = kept_image_store();
  std::error_code error;
  if (kept.empty() ||
      (!std::filesystem::is_directory(kept, error) &&
       (!keep_ || !std::filesystem::create_directories(kept, error)))) {
    return;
  }
  // A podman that reads the store takes it read-only: the copy into it
  // goes through a client that does not.
  push_client_ = client_;
  client_.emplace_back("--storage-opt");
  client_.push_back("vfs.imagestore=" + kept + "/root");
  kept_store_ = kept;
}

void engine_session::ask_daemon() {
  if (kind_.private_storage) {
    // No daemon: its storage answers, and a runtime is a command.
    const runtime_answer info = ask_runtime(
        client_words(client_, {"info", "--format", "{{.Store.GraphRoot}}"}),
        base::deadline::after(answer_limit));
    if (!info.succeeded()) {
      const std::string said = first_line(info.text);
      refusal_ =
          "cannot use a storage of its own: " +
          (said.empty() ? std::string(kind_.client) + " info failed" : said);
    }
    return;
  }
  const runtime_answer info = ask_runtime(
      client_words(
          client_,
          {"info", "--format",
           "{{range $name, $runtime := .Runtimes}}{{$name}}\n{{end}}"}),
      base::deadline::after(answer_limit));
  if (!info.ending) {
    const char *host = std::getenv("DOCKER_HOST");
    refusal_ = "gets no answer from " + std::string(kind_.daemon) + " within " +
               std::to_string(answer_limit.count()) + " s (" +
               std::string(kind_.client) + " info, at " +
               (host != nullptr && *host != '\0' ? std::string(host)
                                                 : "its default socket") +
               ")";
    return;
  }
  if (!info.succeeded()) {
    const std::string said = first_line(info.text);
    refusal_ =
        "cannot reach " + std::string(kind_.daemon) + ": " +
        (said.empty() ? std::string(kind_.client) + " info failed" : said);
    return;
  }
  runtimes_ = lines_of(info.text);
}

std::vector<std::string>
engine_session::listed_containers(const std::string &filter) const {
  const runtime_answer listed = ask_runtime(
      client_words(client_, {"ps", "--all", "--filter", "label=" + filter,
                             "--format", kind_.owner_format}),
      base::deadline::after(runtime_step_limit));
  return listed.succeeded() ? lines_of(listed.text)
                            : std::vector<std::string>{};
}

std::string
engine_session::stop_containers(const std::vector<std::string> &names) const {
  if (names.empty()) {
    return {};
  }
  base::argument_vector kill = client_words(client_, {"kill"});
  base::argument_vector remove = client_words(client_, {"rm", "--force"});
  kill.append(names);
  remove.append(names);
  const runtime_answer killed =
      ask_runtime(std::move(kill), base::deadline::after(runtime_step_limit));
  (void)ask_runtime(std::move(remove),
                    base::deadline::after(runtime_step_limit));
  // A container the engine was removing already (--rm) may stay listed
  // for a moment.
  const base::deadline until = base::deadline::after(removal_bound);
  std::vector<std::string> left;
  for (;;) {
    left.clear();
    for (const std::string &line :
         listed_containers(std::string(owner_label) + "=" + mark_text_)) {
      const std::string name = line.substr(0, line.find(' '));
      if (std::find(names.begin(), names.end(), name) != names.end()) {
        left.push_back(name);
      }
    }
    if (left.empty() || until.passed()) {
      break;
    }
    const timespec pause{
        0, static_cast<long>(std::chrono::nanoseconds(removal_step).count())};
    ::nanosleep(&pause, nullptr);
  }
  const std::string client(kind_.client);
  std::string done = joined(names, ", ") + " killed and removed by the " +
                     "runner (" + client + " kill, then " + client +
                     " rm --force)";
  if (!killed.succeeded() && killed.ending) {
    done += " (kill: " + first_line(killed.text) + ")";
  }
  if (!left.empty()) {
    done += "; still there after " + std::to_string(removal_bound.count()) +
            " s: " + joined(left, ", ");
  }
  return done;
}

void engine_session::sweep_left_behind() {
  std::vector<std::string> gone;
  for (const std::string &line : listed_containers(std::string(owner_label))) {
    const std::size_t blank = line.find(' ');
    if (blank == std::string::npos) {
      continue;
    }
    const std::optional<runner_mark> owner = mark_of(line.substr(blank + 1));
    if (owner && is_gone(*owner, mark_)) {
      gone.push_back(line.substr(0, blank));
    }
  }
  if (!gone.empty()) {
    (void)stop_containers(gone);
  }
  const runtime_answer images = ask_runtime(
      client_words(client_, {"images", std::string(image_repository),
                             "--format", "{{.Tag}}"}),
      base::deadline::after(runtime_step_limit));
  if (!images.succeeded()) {
    return;
  }
  base::argument_vector remove = client_words(client_, {"rmi"});
  for (const std::string &tag : lines_of(images.text)) {
    // HASH-MARK: the hash has no dash.
    const std::size_t dash = tag.find('-');
    const std::optional<runner_mark> owner =
        dash == std::string::npos ? std::nullopt
                                  : mark_of(tag.substr(dash + 1));
    if (owner && is_gone(*owner, mark_)) {
      remove.push_back(std::string(image_repository) + ":" + tag);
    }
  }
  if (remove.size() > client_.size() + 1) {
    (void)ask_runtime(std::move(remove),
                      base::deadline::after(runtime_step_limit));
  }
}

void engine_session::make_image(const std::vector<std::string> &files) {
  root_archive root;
  base::result<void> written;
  const auto add = [&written](base::result<void> step) {
    if (written && !step) {
      written = std::move(step);
    }
  };
  // Each name in the root, written once, each directory before what it
  // holds.
  std::set<std::string, std::less<>> placed;
  const auto directory = [&](const std::string &name, unsigned mode) {
    if (placed.insert(name).second) {
      add(root.directory(name, mode));
    }
  };
  const auto file = [&](const std::string &name, const std::string &source) {
    for (std::size_t slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', slash + 1)) {
      directory(name.substr(0, slash), 0755);
    }
    if (placed.insert(name).second) {
      add(root.file(name, source));
    }
  };
  for (const std::string_view name : {"dev", "proc", "sys", "etc"}) {
    directory(std::string(name), 0755);
  }
  directory("tmp", 01777);
  std::vector<std::string> directories;
  for (const std::string &path : files) {
    const std::string from = path.substr(0, path.rfind('/'));
    auto place = std::find(directories.begin(), directories.end(), from);
    if (place == directories.end()) {
      directories.push_back(from);
      place = directories.end() - 1;
    }
    const std::string name = std::string(program_directory) + "/" +
                             std::to_string(place - directories.begin()) + "/" +
                             path.substr(path.rfind('/') + 1);
    file(name, path);
    inside_[path] = "/" + name;
  }
  // What the builds load, and the runner, which the probe binds from the
  // host: each file at its own path, as the loader named it.
  const base::result<std::string> runner = base::read_link("/proc/self/exe");
  if (!runner) {
    refusal_ = "cannot name the runner's own file for the probe: " +
               runner.failure().describe();
    return;
  }
  std::vector<std::string> programs = files;
  programs.push_back(*runner);
  for (const std::string &program : programs) {
    std::vector<std::string> loaded;
    std::string problem = gather_loaded(program, loaded);
    if (!problem.empty()) {
      if (program == *runner) {
        refusal_ = "cannot put what the runner loads (for the probe) into "
                   "the image: " +
                   problem;
        return;
      }
      left_out_[program] = std::move(problem);
      continue;
    }
    for (const std::string &path : loaded) {
      file(path.substr(std::min(path.find_first_not_of('/'), path.size())),
           path);
    }
  }
  if (!written) {
    refusal_ = "cannot write the image's root: " + written.failure().describe();
    return;
  }
  const std::string archive = root.finish();
  const std::string hash = content_hash(archive);
  const std::string own =
      std::string(image_repository) + ":" + hash + "-" + mark_text_;
  content_tag_ = std::string(image_repository) + ":" + hash;
  const base::deadline until =
      base::deadline::after(std::max(runtime_step_limit, answer_limit));
  // An image of this content kept by a runner before: tagged, not made.
  if (ask_runtime(client_words(client_, {"image", "inspect", "--format",
                                         "{{.Id}}", content_tag_}),
                  until)
          .succeeded()) {
    const runtime_answer tagged =
        ask_runtime(client_words(client_, {"tag", content_tag_, own}), until);
    if (tagged.succeeded()) {
      image_ = own;
      return;
    }
  }
  base::result<base::file_descriptor> input =
      base::make_memory_file("image-root", MFD_CLOEXEC);
  if (!input) {
    refusal_ = "cannot write the image's root: " + input.failure().describe();
    return;
  }
  if (base::result<void> copied = base::write_all(input->get(), archive);
      !copied || ::lseek(input->get(), 0, SEEK_SET) != 0) {
    refusal_ = "cannot write the image's root: " +
               (copied ? std::string("lseek") : copied.failure().describe());
    return;
  }
  // A root of the builds of a whole tree takes a while to send.
  const runtime_answer imported =
      ask_runtime(client_words(client_, {"import", "-", own}),
                  base::deadline::after(4 * runtime_step_limit), input->get());
  if (!imported.succeeded()) {
    const std::string said = first_line(imported.text);
    refusal_ = "cannot import the image of the builds: " +
               (said.empty() ? std::string("no answer") : said);
    // A tag made by an import that outran its bound.
    image_ = own;
    let_go_of_image();
    return;
  }
  image_ = own;
  keep_in_store();
}

void engine_session::keep_in_store() const {
  if (!keep_ || !kind_.private_storage) {
    return;
  }
  // Copied there as the image it is (containers-storage), where the next
  // runner's storage finds it as a read-only image.
  const runtime_answer pushed =
      kept_store_.empty()
          ? runtime_answer{}
          : ask_runtime(client_words(push_client_,
                                     {"push", "--quiet", image_,
                                      "containers-storage:[vfs@" + kept_store_ +
                                          "/root+" + kept_store_ +
                                          "/run]localhost/" + content_tag_}),
                        base::deadline::after(4 * runtime_step_limit));
  if (!pushed.succeeded()) {
    const std::string said = first_line(pushed.text);
    std::fprintf(stderr, "exec-tid-check-run: podman keeps no image: %s\n",
                 kept_store_.empty() ? "neither XDG_DATA_HOME nor HOME is set"
                 : said.empty()      ? "podman push gave no answer"
                                     : said.c_str());
  }
}

void engine_session::let_go_of_image() {
  if (image_.empty()) {
    return;
  }
  const base::deadline until = base::deadline::after(runtime_step_limit);
  // podman's kept image is in the store of kept images already.
  if (keep_ && !kind_.private_storage) {
    (void)ask_runtime(client_words(client_, {"tag", image_, content_tag_}),
                      until);
  }
  (void)ask_runtime(client_words(client_, {"rmi", image_}), until);
  image_.clear();
}

base::argument_vector
engine_session::run_command(const std::string &name,
                            const std::string &runtime) const {
  const std::string chosen =
      runtime.empty() ? std::string(kind_.default_runtime) : runtime;
  base::argument_vector command(client_);
  if (kind_.runtime_before_run && !chosen.empty()) {
    command.push_back("--runtime");
    command.push_back(chosen);
  }
  command.append({"run", "--rm", "--network=none", "--pull=never", "--name",
                  name, "--label",
                  std::string(owner_label) + "=" + mark_text_});
  if (!kind_.runtime_before_run && !chosen.empty()) {
    command.push_back("--runtime=" + chosen);
  }
  for (const std::string_view option : kind_.run_options) {
    command.push_back(std::string(option));
  }
  if (!cgroup_parent_.empty()) {
    command.push_back("--cgroup-parent=" + cgroup_parent_);
  }
  return command;
}

namespace {

class engine_context final : public context {
public:
  engine_context(std::shared_ptr<engine_session> session, std::string name,
                 std::vector<std::string> flags, std::string refused)
      : session_(std::move(session)), name_(std::move(name)),
        runtime_(runtime_of(name_)), flags_(std::move(flags)),
        refused_(std::move(refused)) {}
  engine_context(const engine_context &) = delete;
  engine_context &operator=(const engine_context &) = delete;
  engine_context(engine_context &&) = delete;
  engine_context &operator=(engine_context &&) = delete;
  // The containers of the runs still going when the runs stopped (an
  // interrupt): each killed and removed, and said so.
  ~engine_context() override {
    std::vector<std::string> names;
    for (const auto &[pid, name] : live_) {
      names.push_back(name);
    }
    if (!names.empty()) {
      const std::string done = session_->stop_containers(names);
      std::fprintf(stderr, "exec-tid-check-run: %s\n", done.c_str());
    }
  }

  std::string refusal(const std::string &program) override {
    if (!refused_.empty()) {
      return refused_;
    }
    std::string reason = execution_refusal(program);
    for (const std::string &file : {program, scenario_launcher_of(program)}) {
      if (reason.empty() && !session_->left_out(file).empty()) {
        reason = name_ + " cannot put what " + file +
                 " loads into its image: " + session_->left_out(file);
      }
    }
    return reason;
  }

  base::result<started_run> start(const run_request &request) override {
    const std::string name = session_->next_name();
    base::argument_vector command = session_->run_command(name, runtime_);
    command.append(flags_);
    command.push_back(session_->image());
    for (const std::string &word : words_of(request)) {
      command.push_back(session_->inside(word));
    }
    base::result<started_run> started = start_in_own_group(request, command);
    if (started) {
      live_.try_emplace(started->process.pid(), name);
    }
    return started;
  }

  void finish(run_record &run) override {
    run.rule = ok_rule::namespace_init;
    const auto found = live_.find(run.pid);
    if (found == live_.end()) {
      return;
    }
    // A client that ended by itself has seen its container end and be
    // removed (--rm); one stopped, or one whose own failure (125 and
    // above) may have left its container, is the runner's to clean up.
    constexpr int own_failure = 125;
    if (run.hung || !run.ending.exited || run.ending.status >= own_failure) {
      const std::string done = session_->stop_containers({found->second});
      if (run.hung || !run.ending.exited) {
        run.facts.push_back({"container", done});
      }
    }
    live_.erase(found);
  }

private:
  std::shared_ptr<engine_session> session_;
  std::string name_; // the context's, as --context names it
  std::string runtime_;
  std::vector<std::string> flags_;
  std::string refused_;
  // The container of each run going on, by its client's PID.
  std::map<pid_t, std::string> live_;
};

// Why a container of this runtime with these flags does not start here,
// in the client's first line; empty when it does.
std::string probe_refusal(engine_session &session, const std::string &runtime,
                          const std::vector<std::string> &flags,
                          std::chrono::seconds limit) {
  const base::result<std::string> helper = base::read_link("/proc/self/exe");
  if (!helper) {
    return "the runner cannot name its own file for the probe";
  }
  const std::string name = session.next_name();
  base::argument_vector command = session.run_command(name, runtime);
  command.push_back("--mount");
  command.push_back("type=bind,source=" + *helper +
                    ",target=" + std::string(probe_path) + ",readonly");
  command.append(flags);
  command.push_back(session.image());
  command.push_back(std::string(probe_path));
  command.push_back(std::string(probe_argument));
  const runtime_answer answer =
      ask_runtime(std::move(command), base::deadline::after(limit));
  if (!answer.succeeded()) {
    (void)session.stop_containers({name});
  }
  return probe_verdict(answer.ending, answer.text);
}

// The builds and the scenario launchers the image holds.
std::vector<std::string> image_files(const settings &chosen,
                                     const std::vector<std::string> &paths) {
  const bool launchers =
      std::any_of(chosen.scenarios.begin(), chosen.scenarios.end(),
                  [](const std::string &name) { return name != main_waits; });
  std::vector<std::string> files;
  for (const std::string &path : paths) {
    files.push_back(path);
    const std::string launcher = scenario_launcher_of(path);
    if (launchers && ::access(launcher.c_str(), X_OK) == 0 &&
        std::find(files.begin(), files.end(), launcher) == files.end()) {
      files.push_back(launcher);
    }
  }
  return files;
}

} // namespace

bool is_engine_context(std::string_view name) {
  return kind_of(name) != nullptr;
}

std::string engine_context_problem(const std::string &name) {
  const engine_kind *kind = kind_of(name);
  if (kind == nullptr) {
    return {};
  }
  if (name.find(':') != std::string::npos && runtime_of(name).empty()) {
    return "a " + std::string(kind->name) + ": context names no runtime in ";
  }
  if (!command_found(std::string(kind->client))) {
    return "no such command " + std::string(kind->client) + " for ";
  }
  return {};
}

void prepare_engine_contexts(settings &chosen,
                             const std::vector<std::string> &paths) {
  std::vector<std::string> names;
  for (const std::string &name : chosen.contexts) {
    if (is_engine_context(name)) {
      names.push_back(name);
    }
  }
  if (names.empty()) {
    return;
  }
  const std::optional<runner_mark> mark = own_mark();
  // The daemons asked first: an unknown runtime is the user's mistake,
  // said before anything is made.
  for (const std::string &name : names) {
    const engine_kind &kind = *kind_of(name);
    std::shared_ptr<engine_session> &session =
        chosen.engine_sessions[std::string(kind.name)];
    if (!session) {
      session = std::make_shared<engine_session>(
          kind, mark.value_or(runner_mark{}), chosen.keep_image);
      if (!mark) {
        session->refusals[""] =
            "the runner cannot name itself (/proc/self/stat, the boot ID)";
        continue;
      }
      session->make_storage();
      if (session->refusal().empty()) {
        session->ask_daemon();
      }
    }
    const std::string runtime = runtime_of(name);
    if (session->refusal().empty() && !session->knows_runtime(runtime)) {
      usage_error(kind.private_storage
                      ? "no such runtime " + runtime + " for " +
                            std::string(kind.name) +
                            " (a name on PATH or a path) in "
                      : "unknown runtime " + runtime + " of " +
                            std::string(kind.daemon) +
                            " (it has: " + session->runtimes_named() + ") in ",
                  name);
    }
  }
  const std::vector<std::string> files = image_files(chosen, paths);
  for (auto &[engine, session] : chosen.engine_sessions) {
    if (session->refusal().empty() && mark) {
      session->sweep_left_behind();
      session->make_image(files);
    }
  }
  // Long enough for a slow runtime's start: its container ends at once.
  const auto limit = std::max<std::chrono::seconds>(
      runtime_step_limit, std::chrono::seconds(chosen.timeout_seconds));
  for (const std::string &name : names) {
    engine_session &session =
        *chosen.engine_sessions.find(kind_of(name)->name)->second;
    std::string reason = !mark ? session.refusals[""] : session.refusal();
    const std::string runtime = runtime_of(name);
    const std::vector<std::string> flags =
        flags_for(chosen, session.kind().name);
    if (reason.empty()) {
      reason = probe_refusal(session, runtime, flags, limit);
      // A container that starts without the user's flags and not with
      // them: the flags are the cause, not this machine.
      if (!reason.empty() && !flags.empty() &&
          probe_refusal(session, runtime, {}, limit).empty()) {
        usage_error(name + " starts a container without the runtime flags " +
                        joined(flags, " ") + ", but not with them: ",
                    reason);
      }
      if (!reason.empty()) {
        reason += session.kind().remedy;
      }
    }
    if (!reason.empty()) {
      reason.insert(0, name + " ");
    }
    session.refusals[name] = std::move(reason);
  }
}

std::unique_ptr<context> make_container_engine(const settings &chosen,
                                               std::string_view name) {
  const engine_kind *kind = kind_of(name);
  const auto found = chosen.engine_sessions.find(kind->name);
  if (found == chosen.engine_sessions.end()) {
    // Not prepared (a listing): a context that starts nothing.
    auto session = std::make_shared<engine_session>(*kind, runner_mark{},
                                                    chosen.keep_image);
    return std::make_unique<engine_context>(
        std::move(session), std::string(name), std::vector<std::string>{},
        std::string(name) + " is not prepared");
  }
  const auto refused = found->second->refusals.find(name);
  return std::make_unique<engine_context>(
      found->second, std::string(name), flags_for(chosen, kind->name),
      refused != found->second->refusals.end() ? refused->second
                                               : std::string());
}

} // namespace runner
