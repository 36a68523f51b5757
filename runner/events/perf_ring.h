// A CPU's perf ring buffer, and the tracepoints' events that write into it.
#pragma once

#include "file_descriptor.h"
#include "result.h"

#include <cstddef>
#include <cstdint>
#include <linux/perf_event.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace runner {

// A sample of every hit of the tracepoint: its thread, time (the
// CLOCK_MONOTONIC that all CPUs share), CPU and raw fields; inherited by
// the children of its task where inherit is set. A poll of the ring wakes
// once it holds wakeup_bytes.
perf_event_attr attributes_of(std::uint32_t id, bool inherit,
                              std::uint32_t wakeup_bytes);

long perf_event_open(perf_event_attr &attributes, pid_t pid, int cpu, int group,
                     unsigned long flags);

// One CPU's ring buffer and the events that write into it; unmapped and
// closed when dropped.
class cpu_ring {
public:
  cpu_ring() = default;
  cpu_ring(const cpu_ring &) = delete;
  cpu_ring &operator=(const cpu_ring &) = delete;
  cpu_ring(cpu_ring &&other) noexcept;
  cpu_ring &operator=(cpu_ring &&) = delete;
  ~cpu_ring();

  // The first event opened gets the buffer; the others write into it.
  base::result<void> add(base::file_descriptor event, std::size_t pages);

  // -1 until an event is added.
  [[nodiscard]] int descriptor() const {
    return events_.empty() ? -1 : events_.front().get();
  }

  // The records from the tail to the head, in order, the buffer's wrap
  // undone; the tail then moves on. The kernel reports a loss only with
  // the next record it can write, so a buffer found more than three
  // quarters full is taken to have lost records too (full).
  std::string read_records(std::vector<std::byte> &bytes, bool &full);

private:
  std::vector<base::file_descriptor> events_;
  void *map_ = nullptr;
  std::size_t length_ = 0;
};

} // namespace runner
