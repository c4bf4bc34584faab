#include "process/resume_timer.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include "process/thread_pool.h"

namespace binder_host {
namespace {

using Clock = ResumeTimer::Clock;

// One timerfd on the pool, armed while anything is watched.
class Timer final : public ThreadPool::Watch {
 public:
  static std::shared_ptr<Timer>& handle() {
    static auto* timer = new std::shared_ptr<Timer>(new Timer);
    return *timer;
  }

  void prepare() {
    std::lock_guard lock(mutex_);
    open();
  }

  bool watch(std::weak_ptr<ResumeTimer::Parked> parked) {
    std::lock_guard lock(mutex_);
    try {
      watched_.push_back(std::move(parked));
    } catch (...) {
      return false;
    }
    if (!armed_) arm(Clock::now() + ResumeTimer::kParked);
    if (armed_) return true;
    watched_.pop_back();
    return false;
  }

  void onReady() noexcept override {
    std::vector<std::weak_ptr<ResumeTimer::Parked>> due;
    {
      std::lock_guard lock(mutex_);
      uint64_t expirations = 0;
      [[maybe_unused]] ssize_t n = ::read(timer_fd_, &expirations, sizeof expirations);
      armed_ = false;
      due.swap(watched_);
    }
    // The watches are asked without the timer's lock (they take their own, and may be
    // watched again meanwhile).
    const Clock::time_point now = Clock::now();
    Clock::time_point next = now + ResumeTimer::kParked;
    std::vector<std::weak_ptr<ResumeTimer::Parked>> kept;
    // Out of memory, nothing could be kept watching: everything due resumes now.
    Clock::time_point cutoff = now - ResumeTimer::kParked;
    try {
      kept.reserve(due.size());
    } catch (...) {
      cutoff = Clock::time_point::max();
    }
    for (std::weak_ptr<ResumeTimer::Parked>& weak : due) {
      std::shared_ptr<ResumeTimer::Parked> parked = weak.lock();
      Clock::time_point when;
      if (parked == nullptr || !parked->resumeIfParkedBefore(cutoff, &when)) continue;
      next = std::min(next, when);
      kept.push_back(std::move(weak));
    }
    std::vector<std::weak_ptr<ResumeTimer::Parked>> orphans;
    {
      std::lock_guard lock(mutex_);
      if (watched_.empty()) {
        watched_.swap(kept);
      } else {
        try {
          watched_.insert(watched_.end(), std::make_move_iterator(kept.begin()),
                          std::make_move_iterator(kept.end()));
        } catch (...) {
          orphans.swap(kept);
        }
      }
      if (!watched_.empty()) arm(next);
      // Without a timer nothing would come back for them: they resume now.
      if (!armed_ && !watched_.empty()) {
        if (orphans.empty()) {
          orphans.swap(watched_);
        } else {
          try {
            orphans.insert(orphans.end(), std::make_move_iterator(watched_.begin()),
                           std::make_move_iterator(watched_.end()));
          } catch (...) {
          }
          watched_.clear();
        }
      }
      ThreadPool::instance().rearm(timer_fd_, watch_id_);
    }
    for (std::weak_ptr<ResumeTimer::Parked>& weak : orphans) {
      Clock::time_point when;
      if (auto parked = weak.lock()) parked->resumeIfParkedBefore(Clock::time_point::max(), &when);
    }
  }

 private:
  Timer() = default;

  // With mutex_ held: the timer's descriptor, once. It joins the pool when first armed, so
  // that opening it early starts no thread.
  void open() noexcept {
    if (timer_fd_ >= 0) return;
    timer_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  }

  // With mutex_ held.
  void arm(Clock::time_point when) noexcept {
    open();
    if (timer_fd_ < 0) return;
    if (!registered_) registered_ = ThreadPool::instance().add(timer_fd_, handle(), &watch_id_);
    if (!registered_) return;
    // The steady clock is CLOCK_MONOTONIC on Linux.
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    // A zero value would disarm the timer rather than fire it.
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
    armed_ = ::timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &spec, nullptr) == 0;
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<ResumeTimer::Parked>> watched_;  // guarded by mutex_
  bool armed_ = false;                                       // guarded by mutex_
  int timer_fd_ = -1;                                        // guarded by mutex_
  bool registered_ = false;                                  // guarded by mutex_: on the pool
  ThreadPool::WatchId watch_id_ = 0;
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
