// Large byte buffers that the platform recycles itself, for parcel data and frame payloads.
//
// A large buffer fresh from the allocator is often fresh from the system too: every page of it
// faults in on first touch, which costs more than copying it. A call that repeats takes back
// the buffer its last run gave up, already faulted in. Buffers not taken again within
// kIdleMs are released (and the heap trimmed), so an idle process gives the memory back.
//
// Example:
//   std::vector<uint8_t> data = BufferPool::take(size);  // empty, capacity >= size
//   ...
//   BufferPool::give(std::move(data));
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace binder_host {

class BufferPool {
 public:
  // Buffers below this are left to the allocator, which serves them well.
  static constexpr size_t kMinPooled = size_t{256} << 10;
  static constexpr size_t kMaxBuffers = 8;
  static constexpr size_t kMaxPooledBytes = size_t{256} << 20;
  static constexpr int kIdleMs = 1000;

  // An empty vector whose capacity holds at least `size` bytes: a pooled one when one fits,
  // else a new one. Throws std::bad_alloc like any allocation.
  static std::vector<uint8_t> take(size_t size);
  // Keeps `bytes`' storage for a later take() when it is large; otherwise just frees it.
  static void give(std::vector<uint8_t>&& bytes) noexcept;
};

}  // namespace binder_host
