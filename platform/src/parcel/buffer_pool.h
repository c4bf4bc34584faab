// Large byte buffers that the platform recycles itself, for parcel data and frame payloads.
//
// A large buffer fresh from the allocator is often fresh from the system too: every page of it
// faults in on first touch, which costs more than copying it. A call that repeats takes back
// the buffer its last run gave up, already faulted in. Buffers not taken again within
// kIdleMs are released (and the heap trimmed) by a pool thread, so an idle process gives the
// memory back; a process that never started its thread pool keeps at most kMaxPooledBuffers.
//
// A recycled buffer keeps its old bytes: zero-filling it for every call would cost a pass
// over the payload, and whoever takes one overwrites every byte it exposes.
//
// Example:
//   std::vector<uint8_t> data = BufferPool::take(size);  // size bytes, to be overwritten
//   receive(data.data(), size);
//   ...
//   BufferPool::give(std::move(data));
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/limits.h"

namespace binder_host {

class BufferPool {
 public:
  // Bounds: kMinPooledBuffer, kMaxPooledBuffers, kMaxPooledBytes, kIdleMs (base/limits.h).

  // A vector of `size` bytes whose contents are unspecified (an earlier use's bytes, or
  // zeros): a pooled one when one has the capacity, else a new one. The caller overwrites
  // every byte before any is read. Throws std::bad_alloc like any allocation.
  static std::vector<uint8_t> take(size_t size);
  // Keeps `bytes` (storage and contents) for a later take() when large; otherwise frees it.
  static void give(std::vector<uint8_t>&& bytes) noexcept;
};

}  // namespace binder_host
