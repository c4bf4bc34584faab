// The one-way calls of one peer that wait for their binders (one-way calls to a binder run one
// at a time), counted against kMaxWaitingOneWayCalls, kMaxWaitingOneWayBytes and
// kMaxWaitingOneWayFds (base/limits.h): a peer past any of them is cut off rather than queued
// for ever. A single call larger than the byte bound may still wait alone, as any call that
// the frame limits let through must be able to.
//
// Example (the reader, queueing a call behind its busy binder):
//   auto waiting = std::make_shared<WaitingCall>(std::move(call));
//   if (!budget.enter(waiting)) return Fault::kFlooded;
//   ... later, once it has run: budget.leave(waiting);
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_set>

#include "base/mutex.h"
#include "session/decoded_frame.h"

namespace binder_host {

class OneWayBudget {
 public:
  // Counts `call` in until leave(); false when it would pass a bound.
  [[nodiscard]] bool enter(const std::shared_ptr<WaitingCall>& call);
  // Counts `call` out; nothing when dropAll() took it already.
  void leave(const std::shared_ptr<WaitingCall>& call) noexcept;
  // The link has closed: frees what every waiting call carries, as none will be served. The
  // tasks stay queued behind their busy binders but hold no call any more; one that a thread
  // has already taken is left to it.
  void dropAll() noexcept;

 private:
  Mutex mutex_{LockLevel::kObject};
  std::unordered_set<std::shared_ptr<WaitingCall>> waiting_ BINDER_GUARDED_BY(mutex_);
  uint64_t bytes_ BINDER_GUARDED_BY(mutex_) = 0;
  size_t fds_ BINDER_GUARDED_BY(mutex_) = 0;
};

}  // namespace binder_host
