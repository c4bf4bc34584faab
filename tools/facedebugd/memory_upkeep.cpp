// configureMalloc and MemoryTrimmer: glibc's mallopt and malloc_trim; nothing elsewhere.
#include "facedebugd/memory_upkeep.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace facedebugd {

// Tunes glibc's allocator once and runs a thread that trims the heap at each interval until stop()
// wakes it.
void configureMalloc() {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, kMaxMallocArenas);
  mallopt(M_MMAP_THRESHOLD, kMallocMmapThreshold);
#endif
}

void MemoryTrimmer::start(std::chrono::milliseconds interval) {
  thread_ = std::thread([this, interval] {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, interval, [&] { return stopping_; })) {
      // Released during the trim, so stop() can set the flag without waiting for the lock; the
      // wait needs it held again.
      lock.unlock();
#if defined(__GLIBC__)
      malloc_trim(0);
#endif
      lock.lock();
    }
  });
}

void MemoryTrimmer::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The joinable test lets stop() run without a start, or again from the destructor.
  if (thread_.joinable()) thread_.join();
}

}  // namespace facedebugd
