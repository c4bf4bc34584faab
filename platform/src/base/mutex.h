// The platform's mutex: a std::mutex that names its place in the lock order (lock_order.h) and
// carries clang's thread-safety attributes, with the scoped lock that takes it.
//
// Example:
//   class Counter {
//    public:
//     void add() {
//       MutexLock lock(mutex_);
//       ++count_;
//     }
//    private:
//     Mutex mutex_{LockLevel::kObject};
//     int count_ BINDER_GUARDED_BY(mutex_) = 0;
//   };
//
// Waiting: MutexLock::wait() on a std::condition_variable releases the lock meanwhile; write
// the condition as a loop around it, so that the analysis sees the lock held where the
// condition reads guarded members:
//   while (!ready_) lock.wait(changed_);
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/lock_order.h"
#include "base/thread_annotations.h"

namespace binder_host {

class BINDER_CAPABILITY("mutex") Mutex {
 public:
  explicit constexpr Mutex(LockLevel level) noexcept : level_(level) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() BINDER_ACQUIRE() {
#if defined(FACEDEBUG_LOCK_ORDER_CHECKS)
    internal::noteAcquiring(level_);
#endif
    mutex_.lock();
  }
  void unlock() BINDER_RELEASE() {
    mutex_.unlock();
#if defined(FACEDEBUG_LOCK_ORDER_CHECKS)
    internal::noteReleased(level_);
#endif
  }
  // Tells the analysis that the caller holds the lock where it cannot see it (code that runs
  // under a lock its caller took, such as a callback the lock holder makes).
  void assertHeld() const BINDER_ASSERT_CAPABILITY(this) {}

  LockLevel level() const { return level_; }

 private:
  friend class MutexLock;
  std::mutex mutex_;
  const LockLevel level_;
};

// Holds `mutex` from construction to destruction, or between unlock() and lock(). Not
// thread-safe itself: it lives on the stack of the thread that holds the lock.
class BINDER_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) BINDER_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() BINDER_RELEASE() {
    if (held_) mutex_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() BINDER_RELEASE() {
    mutex_.unlock();
    held_ = false;
  }
  void lock() BINDER_ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }

  // Releases the lock until `changed` is notified (or wakes spuriously), then takes it again.
  void wait(std::condition_variable& changed) {
    std::unique_lock<std::mutex> native(mutex_.mutex_, std::adopt_lock);
#if defined(FACEDEBUG_LOCK_ORDER_CHECKS)
    internal::noteReleased(mutex_.level_);
#endif
    changed.wait(native);
#if defined(FACEDEBUG_LOCK_ORDER_CHECKS)
    // Taken back by the wait itself; the order held when it was first taken.
    internal::noteAcquiring(mutex_.level_);
#endif
    native.release();
  }

 private:
  Mutex& mutex_;
  bool held_ = true;
};

}  // namespace binder_host
