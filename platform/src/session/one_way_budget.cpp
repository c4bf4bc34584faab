/*
 * Counts waiting one-way calls, their bytes and their descriptors under one mutex, from enter()
 * until leave() or dropAll(). Membership of the set decides whether a call is still counted.
 */
#include "session/one_way_budget.h"

#include "base/limits.h"

namespace binder_host {

bool OneWayBudget::enter(const std::shared_ptr<WaitingCall>& waiting) {
  const AParcel* parcel = waiting->call->parcel.get();
  // Measured once and kept, because serving moves the parcel out before leave() subtracts its
  // size.
  waiting->bytes = parcel != nullptr ? parcel->data.size() : 0;
  waiting->fds = waiting->call->fds.size() + (parcel != nullptr ? parcel->fds.size() : 0);
  MutexLock lock(mutex_);
  // A call larger than the byte bound still waits alone: any call the limits let through must
  // be able to wait.
  if (waiting_.size() >= static_cast<size_t>(kMaxWaitingOneWayCalls) ||
      (!waiting_.empty() && bytes_ + waiting->bytes > kMaxWaitingOneWayBytes) ||
      fds_ + waiting->fds > kMaxWaitingOneWayFds) {
    return false;
  }
  waiting_.insert(waiting);
  bytes_ += waiting->bytes;
  fds_ += waiting->fds;
  return true;
}

void OneWayBudget::leave(const std::shared_ptr<WaitingCall>& waiting) noexcept {
  MutexLock lock(mutex_);
  // After dropAll() the totals no longer include this call, and subtracting it would wrap the
  // unsigned counters.
  if (waiting_.erase(waiting) == 0) return;
  bytes_ -= waiting->bytes;
  fds_ -= waiting->fds;
}

void OneWayBudget::dropAll() noexcept {
  std::unordered_set<std::shared_ptr<WaitingCall>> dropped;
  {
    MutexLock lock(mutex_);
    dropped.swap(waiting_);
    bytes_ = 0;
    fds_ = 0;
  }
  for (const auto& waiting : dropped) {
    // Whoever sets `taken` first owns the call, so one already being served keeps its frame.
    if (waiting->taken.exchange(true, std::memory_order_acq_rel)) continue;
    waiting->call.reset();
  }
}

}  // namespace binder_host
