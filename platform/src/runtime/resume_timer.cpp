/*
 * Keeps a list of parked watches and looks through it each time one shared pool timer fires. A
 * pass takes the whole list, asks each watch without the lock whether it still needs watching, and
 * puts back those that do, along with any added meanwhile. Whenever the list cannot be kept or the
 * timer cannot be armed, the watches concerned are told to resume at once, so none stays parked
 * with nothing to wake it.
 */
#include "runtime/resume_timer.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "runtime/pool_timer.h"

namespace binder_host {
namespace {

using Clock = ResumeTimer::Clock;

// Resumes, in any case, watches that nothing would come back for.
void resumeNow(std::vector<std::weak_ptr<ResumeTimer::Parked>>& watches) noexcept {
  for (std::weak_ptr<ResumeTimer::Parked>& weak : watches) {
    Clock::time_point due;
    // No parking time is later than the maximum, so the cutoff covers every watch; the answer and
    // the due time are not needed, as nothing is kept.
    if (auto parked = weak.lock()) parked->resumeIfParkedBefore(Clock::time_point::max(), &due);
  }
}

// One timer on the pool, armed while anything is watched.
class Timer final : public ThreadPool::Watch {
 public:
  static std::shared_ptr<Timer>& handle() {
    static auto* timer = new std::shared_ptr<Timer>(new Timer);
    return *timer;
  }

  void prepare() {
    MutexLock lock(mutex_);
    timer_.open();
  }

  bool watch(std::weak_ptr<ResumeTimer::Parked> parked) {
    MutexLock lock(mutex_);
    try {
      watched_.push_back(std::move(parked));
    } catch (...) {
      return false;
    }
    // A timer already armed is left alone: it was set at most kParkedFor ahead, so it fires soon
    // enough for a newcomer too.
    if (timer_.armed() || timer_.armAt(Clock::now() + kParkedFor, handle())) return true;
    watched_.pop_back();
    return false;
  }

  void onReady() noexcept override {
    std::vector<std::weak_ptr<ResumeTimer::Parked>> due;
    {
      MutexLock lock(mutex_);
      timer_.fired();
      // Leaves an empty list and, after fired(), an unarmed timer, so a watch() during the pass
      // arms the timer itself.
      due.swap(watched_);
    }
    // The watches are asked without the timer's lock (they take their own, and may be
    // watched again meanwhile).
    const Clock::time_point now = Clock::now();
    Clock::time_point next = now + kParkedFor;
    // With a period of 10 and now = 100 the cutoff is 90: a watch parked since 85 resumes, while
    // one parked since 95 stays and is next due at 105.
    Clock::time_point cutoff = now - kParkedFor;
    std::vector<std::weak_ptr<ResumeTimer::Parked>> kept;
    try {
      // Reserved up front so that push_back() in the loop never allocates, and so cannot throw out
      // of this noexcept function halfway through.
      kept.reserve(due.size());
    } catch (...) {
      cutoff = Clock::time_point::max();  // nothing could be kept watching: all resume now
    }
    for (std::weak_ptr<ResumeTimer::Parked>& weak : due) {
      std::shared_ptr<ResumeTimer::Parked> parked = weak.lock();
      Clock::time_point when;
      if (parked == nullptr || !parked->resumeIfParkedBefore(cutoff, &when)) continue;
      next = std::min(next, when);
      kept.push_back(std::move(weak));
    }
    std::vector<std::weak_ptr<ResumeTimer::Parked>> unwatched;
    {
      MutexLock lock(mutex_);
      if (watched_.empty()) {
        // Swapping allocates nothing, so the usual case cannot fail; it also leaves `kept` empty,
        // with nothing for resumeNow() to do below.
        watched_.swap(kept);
      } else {
        try {
          watched_.insert(watched_.end(), std::make_move_iterator(kept.begin()),
                          std::make_move_iterator(kept.end()));
          kept.clear();
        } catch (...) {
          // `kept` is as it was, and resumes below.
        }
      }
      // `next` is at most kParkedFor after this pass began asking, so one arming serves both the
      // kept watches and those added meanwhile. If it fails, the whole list is taken out to be
      // resumed.
      if (!watched_.empty() && !timer_.armAt(next, handle())) unwatched.swap(watched_);
      timer_.reportAgain();
    }
    // Done after the lock is released, because resuming a watch takes that watch's own lock, and
    // watch() may be called with that one held.
    resumeNow(kept);
    resumeNow(unwatched);
  }

 private:
  Timer() = default;

  Mutex mutex_{LockLevel::kTimerOwner};
  std::vector<std::weak_ptr<ResumeTimer::Parked>> watched_ BINDER_GUARDED_BY(mutex_);
  PoolTimer timer_ BINDER_GUARDED_BY(mutex_);
};

}  // namespace

ResumeTimer& ResumeTimer::instance() {
  static auto* timer = new ResumeTimer;
  return *timer;
}

void ResumeTimer::prepare() { Timer::handle()->prepare(); }

bool ResumeTimer::watch(std::weak_ptr<Parked> parked) {
  return Timer::handle()->watch(std::move(parked));
}

}  // namespace binder_host
