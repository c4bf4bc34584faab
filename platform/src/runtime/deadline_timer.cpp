// One PoolTimer armed for the earliest deadline anyone waits for.
#include "runtime/deadline_timer.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "runtime/pool_timer.h"

namespace binder_host {
namespace {

using Clock = DeadlineTimer::Clock;

struct Entry {
  Clock::time_point when;
  // Weak, so waiting for a deadline keeps no owner alive; an entry whose owner has gone is dropped
  // when it falls due.
  std::weak_ptr<DeadlineTimer::Due> due;
};

class Timer final : public ThreadPool::Watch {
 public:
  static std::shared_ptr<Timer>& handle() {
    // Held in a shared_ptr because armAt() takes its owner as one and the pool keeps only a weak
    // reference; this copy is never released, so the pool can still lock it whenever the timer is
    // reported.
    static auto* timer = new std::shared_ptr<Timer>(new Timer);
    return *timer;
  }

  void prepare() {
    MutexLock lock(mutex_);
    timer_.open();
  }

  bool watch(std::weak_ptr<DeadlineTimer::Due> due, Clock::time_point when) {
    MutexLock lock(mutex_);
    try {
      entries_.push_back({when, std::move(due)});
    } catch (...) {
      return false;
    }
    // Armed again on each call, because the new deadline may come before the one the timer is set
    // for: with 10 s pending, a watch for 4 s moves the expiry to 4 s.
    if (armEarliest()) return true;
    // The lock has been held since the push, so the last entry is the one just added. The timer
    // then goes back to the earliest of the others.
    entries_.pop_back();
    armEarliest();
    return false;
  }

  void onReady() noexcept override {
    std::vector<Entry> due;
    const Clock::time_point now = Clock::now();
    {
      MutexLock lock(mutex_);
      timer_.fired();
      // Those due now leave the list; the rest stay.
      auto late = std::partition(entries_.begin(), entries_.end(),
                                 [now](const Entry& e) { return e.when > now; });
      // A deadline equal to now counts as due: at now = 10, of the entries 8, 12 and 10, only 12
      // stays.
      due.assign(std::make_move_iterator(late), std::make_move_iterator(entries_.end()));
      entries_.erase(late, entries_.end());
    }
    // Asked without the timer's lock: they take their own, and may watch again meanwhile.
    std::vector<Entry> again;
    for (Entry& entry : due) {
      std::shared_ptr<DeadlineTimer::Due> d = entry.due.lock();
      if (d == nullptr) continue;
      const Clock::time_point next = d->onDeadline(now);
      if (next == DeadlineTimer::kNever) continue;
      try {
        again.push_back({next, std::move(entry.due)});
      } catch (...) {
        // Lost: its owner's own bounds still hold it (a link's queue and buffer are bounded).
      }
    }
    MutexLock lock(mutex_);
    try {
      // Added to the list rather than replacing it, since watch() may have put in entries while
      // the lock was free.
      entries_.insert(entries_.end(), again.begin(), again.end());
    } catch (...) {
    }
    // Armed before reportAgain(): the registration is one-shot, so even a deadline already past is
    // not reported to another pool thread until this pass is done with the list.
    armEarliest();
    timer_.reportAgain();
  }

 private:
  Timer() = default;

  bool armEarliest() noexcept BINDER_REQUIRES(mutex_) {
    if (entries_.empty()) return true;
    Clock::time_point earliest = entries_.front().when;
    for (const Entry& e : entries_) earliest = std::min(earliest, e.when);
    return timer_.armAt(earliest, handle());
  }

  Mutex mutex_{LockLevel::kTimerOwner};
  std::vector<Entry> entries_ BINDER_GUARDED_BY(mutex_);
  PoolTimer timer_ BINDER_GUARDED_BY(mutex_);
};

}  // namespace

DeadlineTimer& DeadlineTimer::instance() {
  static auto* timer = new DeadlineTimer;
  return *timer;
}

void DeadlineTimer::prepare() { Timer::handle()->prepare(); }

bool DeadlineTimer::watch(std::weak_ptr<Due> due, Clock::time_point when) {
  return Timer::handle()->watch(std::move(due), when);
}

}  // namespace binder_host
