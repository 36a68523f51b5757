// exec-tid-check-kernel as main runs it: each kernel named is opened and
// checked, and what its machine's booter needs found, before any boots;
// then the guests boot and their reports pass on (check.h), or a LAVA job
// or the initramfs is written instead.
#include "tool.h"

#include "boot/boot.h"
#include "boot/booter.h"
#include "boot/initramfs.h"
#include "check.h"
#include "exit_status.h"
#include "image/image.h"
#include "image/unpack.h"
#include "lava_job.h"
#include "listing.h"
#include "machines.h"
#include "options.h"
#include "report/guest_events.h"

#include "clock.h"
#include "event_log.h"
#include "junit.h"
#include "numbers.h"
#include "report_stream.h"
#include "signals.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kernel {
namespace {

// The machine named by --arch, else by the image's header. An image of one
// architecture never boots as another.
const machine &named_machine(const request &taken, const std::string &kernel,
                             const image_match &match) {
  if (match.never_boots) {
    throw refusal{kernel + " " + match.reason, false, true};
  }
  if (!taken.arch) {
    if (match.found == nullptr) {
      throw refusal{kernel + " " + match.reason};
    }
    return *match.found;
  }
  const machine *named = machine_named(*taken.arch);
  if (named == nullptr) {
    usage_error("--arch is " + arch_names(", ", " or ") + ", not " +
                std::string(*taken.arch));
  }
  if (match.found != nullptr && match.found != named) {
    throw refusal{kernel + " is " + std::string(match.found->image_name) +
                  ", not an image for " + std::string(named->arch)};
  }
  return *named;
}

// Only qemu's arm64 loader unpacks a gzip-compressed image; any other
// machine's qemu would take the compressed bytes for the kernel.
void require_bootable_as_it_is(const std::string &kernel, const machine &target,
                               const image_match &match) {
  if (target.kind == image_kind::arm64 || !match.compressed) {
    return;
  }
  throw refusal{kernel + " is gzip-compressed, and " +
                std::string(target.qemu) +
                " boots only an uncompressed image: gunzip it first"};
}

// A kernel image, opened once: every check reads it, and qemu boots it,
// through this descriptor, whatever the path names meanwhile.
struct opened_image {
  const machine *target = nullptr;
  // The image's own bytes name target: --arch did not have to.
  bool recognised = false;
  base::file_descriptor file;
  // An x86 bzImage's compressed payload, as its header places it.
  std::optional<payload_facts> payload;
  // What the machine's booter found the kernel needs.
  std::unique_ptr<const kernel_boot> boot;
};

// The image's file, inherited by qemu, which opens its /proc/self/fd path.
// Not blocking, so that a FIFO is refused at once instead of waited on.
base::file_descriptor open_image(const std::string &kernel,
                                 struct stat &facts) {
  base::result<base::file_descriptor> image =
      base::open_file(kernel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!image) {
    const int number = image.failure().number;
    if (number == ENOENT) {
      throw refusal{"no such file: " + kernel, false, true};
    }
    throw refusal{kernel + ": " + std::strerror(number)};
  }
  if (::fstat(image->get(), &facts) != 0) {
    throw refusal{kernel + ": " + std::strerror(errno)};
  }
  if (!S_ISREG(facts.st_mode)) {
    throw refusal{"not a file: " + kernel};
  }
  if (facts.st_size == 0) {
    throw refusal{kernel + " is empty", false, true};
  }
  if (::fcntl(image->get(), F_SETFD, 0) != 0) {
    throw refusal{kernel + ": " + std::strerror(errno)};
  }
  return std::move(*image);
}

// The machine to boot, for an image that is whole as far as its header
// tells.
opened_image choose_machine(const request &taken, const std::string &kernel) {
  struct stat facts {};
  opened_image opened{
      nullptr, false, open_image(kernel, facts), std::nullopt, {}};
  const base::result<image_reader> image = image_reader::of(
      opened.file.get(), static_cast<std::uint64_t>(facts.st_size));
  if (!image) {
    throw refusal{kernel + ": " + image.failure().describe()};
  }
  const image_match match = machine_of_image(*image);
  const machine &target = named_machine(taken, kernel, match);
  require_bootable_as_it_is(kernel, target, match);
  const size_claim claim = declared_size(*image, target.kind);
  if (!claim.contradiction.empty()) {
    throw refusal{kernel + " " + claim.contradiction, false, true};
  }
  if (claim.declared && image->size() < *claim.declared) {
    throw refusal{kernel + " is truncated: its header declares " +
                      std::to_string(*claim.declared) +
                      " bytes, the file has " + std::to_string(image->size()),
                  false, true};
  }
  if (target.is_bzimage() && booter_of(target).emulates(taken.chosen)) {
    opened.payload = payload_of(*image);
  }
  opened.target = &target;
  opened.recognised = match.found != nullptr;
  return opened;
}

// Every image is checked before any boots: each refused one is named. What
// its machine's booter needs is found with the machine.
std::vector<opened_image> choose_machines(const request &taken) {
  std::vector<opened_image> chosen;
  bool refused = false;
  bool each_of_an_image = true;
  for (const std::string &kernel : taken.kernels) {
    try {
      opened_image opened = choose_machine(taken, kernel);
      boot_prepared prepared =
          booter_of(*opened.target)
              .prepare(kernel, *opened.target, taken.chosen, opened.recognised);
      if (!prepared.boot) {
        throw refusal{std::move(prepared.refused), false, prepared.of_image};
      }
      opened.boot = std::move(prepared.boot);
      chosen.push_back(std::move(opened));
    } catch (const refusal &refusing) {
      if (refusing.with_usage || taken.kernels.size() == 1) {
        throw;
      }
      std::fprintf(stderr, "exec-tid-check-kernel: %s\n",
                   refusing.message.c_str());
      refused = true;
      each_of_an_image = each_of_an_image && refusing.of_image;
    }
  }
  if (refused) {
    throw refusal{{}, false, each_of_an_image};
  }
  return chosen;
}

// The report passes on through a stream of the tool's own where it is
// coloured or kept for JUnit XML; none where neither.
std::unique_ptr<tap::report_stream> report_stream_for(const request &taken) {
  const tap::stream_settings wanted{tap::colour_wanted(STDOUT_FILENO),
                                    taken.junit_path.has_value()};
  if (!wanted.colour && !wanted.keep) {
    return nullptr;
  }
  base::result<std::unique_ptr<tap::report_stream>> stream =
      tap::report_stream::install(wanted);
  if (!stream) {
    throw tool_fault(stream.failure());
  }
  return std::move(*stream);
}

// Once the report has ended: the JUnit file, or why it could not be
// written (no verdict then: the tool's own fault).
int write_junit(const request &taken, const tap::report_stream *stream,
                double seconds, int status) {
  if (stream == nullptr || !taken.junit_path) {
    return status;
  }
  const std::string path(*taken.junit_path);
  const base::result<void> written =
      tap::write_junit(path, stream->kept(), "exec-tid-check-kernel", seconds);
  if (!written) {
    std::fprintf(stderr, "exec-tid-check-kernel: --junit %s: %s\n",
                 path.c_str(), written.failure().describe().c_str());
    return status_no_verdict;
  }
  return status;
}

// --events FILE, written from the start once the guests are ready to
// boot: each guest's lines go into it, with its kernel where there are
// several.
std::shared_ptr<base::event_log> open_events(const request &taken,
                                             std::vector<boot_plan> &plans) {
  if (!taken.events_path) {
    return nullptr;
  }
  const std::string path(*taken.events_path);
  base::result<std::shared_ptr<base::event_log>> log =
      base::event_log::open(path);
  if (!log) {
    throw refusal{"--events: cannot write the event log: " + path + ": " +
                  std::strerror(log.failure().number)};
  }
  for (boot_plan &plan : plans) {
    plan.streams.events = std::make_shared<guest_events>(
        *log, plans.size() > 1 ? plan.image : std::string());
  }
  return std::move(*log);
}

int check(std::span<char *const> words, bool &bisect) {
  const request taken = take_arguments(words, bisect);
  if (taken.list) {
    return list_machines(context_names, scenario_names);
  }
  if (taken.initramfs_file || taken.lava_job) {
    const opened_image opened = choose_machine(taken, taken.kernels.front());
    if (taken.initramfs_file) {
      return write_initramfs(*opened.target, std::string(*taken.initramfs_file),
                             !taken.chosen.scenarios.empty());
    }
    if (std::optional<std::string> refused =
            booter_of(*opened.target).lab_refusal(taken.kernels.front())) {
      throw refusal{std::move(*refused)};
    }
    return write_lava_job(*opened.target, taken.kernels.front(),
                          opened.file.get(), taken.chosen,
                          {std::string(*taken.lava_job),
                           std::string(taken.base_url.value_or(""))});
  }
  // From here an interrupt is taken as data: the checks and the initramfs
  // before the first boot are short, and the boots then end the tool with
  // 128+N and a whole report.
  const base::result<base::file_descriptor> signals =
      base::take_signals({SIGINT, SIGTERM, SIGHUP});
  if (!signals) {
    throw std::runtime_error(signals.failure().describe());
  }
  std::vector<opened_image> images = choose_machines(taken);
  // One initramfs for each machine, whatever number of its kernels boot.
  std::map<const machine *, base::file_descriptor> initramfs;
  for (const opened_image &image : images) {
    if (initramfs.contains(image.target)) {
      continue;
    }
    std::optional<base::file_descriptor> made =
        make_initramfs(*image.target, !taken.chosen.scenarios.empty());
    if (!made) {
      return status_bad_input;
    }
    initramfs.emplace(image.target, std::move(*made));
  }
  std::vector<boot_plan> plans;
  for (std::size_t index = 0; index < images.size(); ++index) {
    boot_plan plan;
    plan.image = taken.kernels[index];
    plan.image_file = std::move(images[index].file);
    plan.target = images[index].target;
    plan.initramfs = &initramfs.at(plan.target);
    plan.chosen = taken.chosen;
    plan.payload = images[index].payload;
    plan.most_points = plan.target->builds.size() *
                       context_count(taken.chosen) *
                       scenario_count(taken.chosen);
    plan.header_note = header_note(*plan.target);
    plan.boot = std::move(images[index].boot);
    plans.push_back(std::move(plan));
  }
  const std::shared_ptr<base::event_log> log = open_events(taken, plans);
  const std::unique_ptr<tap::report_stream> stream = report_stream_for(taken);
  const base::clock::time_point start = base::clock::now();
  int status = status_no_verdict;
  if (plans.size() == 1) {
    plans.front().streams.header_note = plans.front().header_note;
    status = check_one(std::move(plans.front()));
  } else {
    status = check_several(std::move(plans), taken.jobs, taken.bisect,
                           taken.fail_fast);
  }
  // As the runner's: a log that could not be written whole leaves no
  // verdict.
  if (log && log->failure() &&
      (status == status_ok || status == status_not_ok)) {
    std::printf("Bail out! the event log %s: %s\n", log->path().c_str(),
                log->failure()->describe().c_str());
    status = status_no_verdict;
  }
  (void)std::fflush(stdout);
  return write_junit(taken, stream.get(),
                     base::seconds_between(start, base::clock::now()), status);
}

} // namespace

int call(std::span<char *const> words, bool &bisect, call_end &how) {
  try {
    return check(words, bisect);
  } catch (const answer &answered) {
    std::fputs(answered.text.c_str(), stdout);
    return status_ok;
  } catch (const refusal &refused) {
    // Several refused images are each named already.
    if (!refused.message.empty()) {
      std::fprintf(stderr, "exec-tid-check-kernel: %s\n%s",
                   refused.message.c_str(),
                   refused.with_usage ? usage_text().c_str() : "");
    }
    how = refused.of_image ? call_end::image_refused : call_end::refused;
    return status_bad_input;
  } catch (const std::exception &failure) {
    std::fprintf(stderr, "exec-tid-check-kernel: %s\n", failure.what());
    how = call_end::fault;
    return status_no_verdict;
  }
}

} // namespace kernel
