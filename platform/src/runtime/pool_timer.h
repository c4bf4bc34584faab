// A timer on the thread pool: a timerfd whose expiry runs its owner's onReady() on a pool
// thread, once per arming. The process's timers (idle recycled buffers, idle shared segments,
// parked sockets) are each one of these.
//
// Example (in an owner that is a ThreadPool::Watch, with the owner's lock held):
//   if (!timer_.armed()) timer_.armAt(Clock::now() + kPeriod, handle());
//   ...
//   void onReady() noexcept override {
//     lock; timer_.fired(); ... work ...; timer_.reportAgain();
//   }
//
// Not thread-safe: its owner guards it with its own lock. Never destroyed, like its owners.
#pragma once

#include <chrono>
#include <memory>

#include "runtime/thread_pool.h"

namespace binder_host {

class PoolTimer {
 public:
  using Clock = std::chrono::steady_clock;

  PoolTimer() = default;
  PoolTimer(const PoolTimer&) = delete;
  PoolTimer& operator=(const PoolTimer&) = delete;

  // Opens the descriptor now rather than at the first arming; it stays open for the
  // process's life.
  void open() noexcept;
  // Arms the timer to fire once at `when` (at once if that has passed), joining the pool for
  // `owner` the first time. Only where the pool already runs: joining would start it. False
  // when the timer cannot be armed.
  bool armAt(Clock::time_point when, const std::shared_ptr<ThreadPool::Watch>& owner) noexcept;
  [[nodiscard]] bool armed() const { return armed_; }
  // First thing in the owner's onReady(): takes the expiry; unarmed until armAt().
  void fired() noexcept;
  // Last thing in the owner's onReady(): the pool may report the timer again.
  void reportAgain() noexcept;

 private:
  int fd_ = -1;
  bool registered_ = false;
  bool armed_ = false;
  ThreadPool::WatchId watch_id_ = 0;
};

}  // namespace binder_host
