// The storage of the frame heads (header and object table) a thread encodes, kept on the
// thread's shelf from one frame to the next: not in a thread_local vector, as a release sent
// from a static destructor at exit runs after those are gone. A head with a large object table
// is not kept, so a thread holds no more than kMaxKeptHead after it.
//
// Example:
//   std::vector<uint8_t> head = takeHeadStorage();
//   encodeHead(frame, limits, &head);
//   ...
//   keepHeadStorage(head);
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/thread_shelf.h"

namespace binder_host {

using HeadShelf = ThreadShelf<std::vector<uint8_t>, 1, struct HeadStorageTag>;
inline constexpr size_t kMaxKeptHead = 4096;

// This thread's kept storage, or an empty vector.
inline std::vector<uint8_t> takeHeadStorage() noexcept {
  std::vector<uint8_t> head;
  HeadShelf::take([](const std::vector<uint8_t>&) { return true; }, &head);
  return head;
}

// Keeps `head`'s storage for this thread's next frame, unless it is large or one is kept.
inline void keepHeadStorage(std::vector<uint8_t>& head) noexcept {
  if (head.capacity() <= kMaxKeptHead) HeadShelf::put(head);
}

}  // namespace binder_host
