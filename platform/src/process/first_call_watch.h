// Drops a served connection whose peer sends nothing within kFirstCallTimeout of connecting,
// so that connections held open and idle cannot use up the served-session bound.
//
// Example (the accept path, once the hello is sent):
//   FirstCallWatch::instance().watch(session);
//
// Thread-safe. Never destroyed.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "runtime/pool_timer.h"
#include "runtime/thread_pool.h"

namespace binder_host {

class Session;

class FirstCallWatch final : public ThreadPool::Watch,
                             public std::enable_shared_from_this<FirstCallWatch> {
 public:
  using Clock = PoolTimer::Clock;

  static FirstCallWatch& instance();

  // Opens the timer's descriptor ahead of the first connection, so that serving a connection
  // does not add one.
  void prepare();
  // Closes `session` (Fault::kTimedOut) unless its peer has sent a frame by the deadline.
  void watch(const std::shared_ptr<Session>& session);

  void onReady() noexcept override;

 private:
  struct Entry {
    std::weak_ptr<Session> session;
    Clock::time_point deadline;
  };
  // Drops the entries of sessions that are gone, closed or have spoken. The references it
  // took go to *let_go, for the caller to drop without the lock: a session may end with them.
  void pruneLocked(std::vector<std::shared_ptr<Session>>* let_go) BINDER_REQUIRES(mutex_);

  Mutex mutex_{LockLevel::kTimerOwner};
  std::deque<Entry> entries_ BINDER_GUARDED_BY(mutex_);  // oldest first, so deadlines ascend
  PoolTimer timer_ BINDER_GUARDED_BY(mutex_);
};

}  // namespace binder_host
