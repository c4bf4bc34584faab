// Keeping facedebugd's resident memory near what it uses.
//
// glibc gives each thread that allocates under contention an arena of its own, up to eight
// per CPU, keeps freed memory in them, and after the first large block is freed serves
// blocks of up to 32 MiB from the arenas too: after a burst of clients and listeners with
// blobs of megabytes the daemon held hundreds of megabytes it no longer used.
// configureMalloc() caps the arenas and sends every large block (a parcel, a blob) to a
// mapping of its own that goes back to the system when it is freed; a MemoryTrimmer hands
// what the arenas keep back now and then.
//
// Example:
//   configureMalloc();            // first thing, before any thread starts
//   MemoryTrimmer trimmer;
//   trimmer.start(MemoryTrimmer::kInterval);
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace facedebugd {

// Arenas that malloc may use: a few, so that binder threads seldom wait for each other's
// allocations, and so that the memory each keeps is bounded.
inline constexpr int kMaxMallocArenas = 4;
// Blocks from this size on are mapped alone (and the threshold no longer grows): the cost of
// a mapping is small beside that of filling a quarter of a megabyte.
inline constexpr int kMallocMmapThreshold = 256 << 10;
// Takes effect fully only before the process starts its second thread.
void configureMalloc();

// A thread that returns free heap memory to the system every `interval` (malloc_trim). The
// trim takes each arena's lock briefly; when nothing is free it costs a walk of the heap.
class MemoryTrimmer {
 public:
  static constexpr std::chrono::seconds kInterval{10};

  MemoryTrimmer() = default;
  ~MemoryTrimmer() { stop(); }
  MemoryTrimmer(const MemoryTrimmer&) = delete;
  MemoryTrimmer& operator=(const MemoryTrimmer&) = delete;

  void start(std::chrono::milliseconds interval);
  void stop();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace facedebugd
