// Perf events on tracepoints, each CPU's written into one ring buffer.
#include "events/perf_ring.h"

#include "file_descriptor.h"
#include "result.h"

#include <algorithm>
#include <ctime>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

namespace runner {

// Called through syscall because the C library has no wrapper for it. Returns the new descriptor,
// or -1 with the reason in errno.
long perf_event_open(perf_event_attr &attributes, pid_t pid, int cpu, int group,
                     unsigned long flags) {
  return ::syscall(SYS_perf_event_open, &attributes, pid, cpu, group, flags);
}

perf_event_attr attributes_of(std::uint32_t id, bool inherit,
                              std::uint32_t wakeup_bytes) {
  perf_event_attr attributes{};
  attributes.size = sizeof(attributes);
  attributes.type = PERF_TYPE_TRACEPOINT;
  attributes.config = id;
  attributes.sample_period = 1;
  // decode_sample reads these at fixed offsets, so adding or removing a flag here means changing
  // sample_head_size and the offsets there.
  attributes.sample_type =
      PERF_SAMPLE_TID | PERF_SAMPLE_TIME | PERF_SAMPLE_CPU | PERF_SAMPLE_RAW;
  attributes.inherit = inherit ? 1 : 0;
  attributes.use_clockid = 1;
  attributes.clockid = CLOCK_MONOTONIC;
  // Makes the kernel read the next field as a number of bytes instead of a number of events.
  attributes.watermark = 1;
  attributes.wakeup_watermark = wakeup_bytes;
  return attributes;
}

cpu_ring::cpu_ring(cpu_ring &&other) noexcept
    : events_(std::move(other.events_)), map_(other.map_),
      length_(other.length_) {
  // The map now belongs to the new ring; left here, it would be unmapped twice.
  other.map_ = nullptr;
  other.length_ = 0;
}

cpu_ring::~cpu_ring() {
  if (map_ != nullptr) {
    ::munmap(map_, length_);
  }
}

base::result<void> cpu_ring::add(base::file_descriptor event,
                                 std::size_t pages) {
  if (events_.empty()) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t length = (1 + pages) * page;
    // One page of metadata comes before the data pages: with 8 pages of 4096 bytes, 36864 are
    // mapped. The kernel wants the data pages to be a power of two. Mapping them writable makes it
    // heed data_tail and drop new records rather than overwrite unread ones.
    void *map = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED,
                       event.get(), 0);
    if (map == MAP_FAILED) {
      return base::last_error("mmap of a perf ring buffer");
    }
    map_ = map;
    length_ = length;
  } else if (::ioctl(event.get(), PERF_EVENT_IOC_SET_OUTPUT,
                     events_.front().get()) != 0) {
    return base::last_error("PERF_EVENT_IOC_SET_OUTPUT");
  }
  events_.push_back(std::move(event));
  return {};
}

// Needs an event added first, as it reads through map_. It sets full but never clears it, so one
// flag can gather the answer of several rings.
std::string cpu_ring::read_records(std::vector<std::byte> &bytes, bool &full) {
  auto *meta = static_cast<perf_event_mmap_page *>(map_);
  // The acquire keeps the copy below from reading bytes older than this head.
  const std::uint64_t head =
      __atomic_load_n(&meta->data_head, __ATOMIC_ACQUIRE);
  const std::uint64_t tail = meta->data_tail;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t offset =
      meta->data_offset != 0 ? meta->data_offset : page;
  const std::uint64_t size =
      meta->data_size != 0 ? meta->data_size : length_ - page;
  if (head < tail || head - tail > size || offset + size > length_) {
    return "a ring buffer whose head and tail disagree";
  }
  full = full || (head - tail) * 4 > size * 3;
  const auto *data = static_cast<const std::byte *>(map_) + offset;
  bytes.clear();
  for (std::uint64_t at = tail; at < head;) {
    // Head and tail only grow, so the place in the buffer is the remainder. With a size of 32768,
    // a tail of 32000 and a head of 33000, the first pass copies 768 bytes from 32000 and the
    // second 232 from 0.
    const std::uint64_t from = at % size;
    const std::uint64_t count = std::min(head - at, size - from);
    bytes.insert(bytes.end(), data + from, data + from + count);
    at += count;
  }
  // Stored only after the copy, since the kernel may write over everything before the tail from
  // then on.
  __atomic_store_n(&meta->data_tail, head, __ATOMIC_RELEASE);
  return {};
}

} // namespace runner
