// The process's one timer for idle shared segments.
#include "transport/segment_sweeper.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "process/thread_pool.h"
#include "transport/segment_table.h"

namespace binder_host {
namespace {

// Often enough that a segment goes soon after kIdleMs, seldom enough to cost nothing.
constexpr long kSweepEveryMs = SegmentTable::kIdleMs / 4;

class Sweeper final : public ThreadPool::Watch {
 public:
  static std::shared_ptr<Sweeper>& handle() {
    static auto* sweeper = new std::shared_ptr<Sweeper>(new Sweeper);
    return *sweeper;
  }

  void watch(std::weak_ptr<SegmentTable> table) noexcept {
    std::lock_guard lock(mutex_);
    try {
      tables_.push_back(std::move(table));
    } catch (...) {
      return;  // kept until its link closes
    }
    arm();
  }

  void onReady() noexcept override {
    std::vector<std::weak_ptr<SegmentTable>> tables;
    {
      std::lock_guard lock(mutex_);
      uint64_t expirations = 0;
      [[maybe_unused]] ssize_t n = ::read(timer_fd_, &expirations, sizeof expirations);
      armed_ = false;
      tables.swap(tables_);
    }
    // Swept without the lock: a sweep writes notices, and a table going idle meanwhile
    // comes back here.
    const SegmentTable::Clock::time_point now = SegmentTable::Clock::now();
    std::vector<std::weak_ptr<SegmentTable>> again;
    for (auto& weak : tables) {
      std::shared_ptr<SegmentTable> table = weak.lock();
      if (table == nullptr || !table->sweep(now)) continue;
      try {
        again.push_back(std::move(weak));
      } catch (...) {
      }
    }
    std::lock_guard lock(mutex_);
    for (auto& weak : again) {
      try {
        tables_.push_back(std::move(weak));
      } catch (...) {
      }
    }
    if (!tables_.empty()) arm();
    ThreadPool::instance().rearm(timer_fd_, watch_id_);
  }

 private:
  Sweeper() = default;

  // With mutex_ held.
  void arm() noexcept {
    if (armed_) return;
    if (timer_fd_ < 0) {
      // Registering would start the pool; a process without one sweeps nothing.
      if (!ThreadPool::instance().isStarted()) return;
      timer_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
      if (timer_fd_ < 0) return;
      if (!ThreadPool::instance().add(timer_fd_, handle(), &watch_id_)) {
        ::close(timer_fd_);
        timer_fd_ = -1;
        return;
      }
    }
    itimerspec when{};
    when.it_value.tv_sec = kSweepEveryMs / 1000;
    when.it_value.tv_nsec = (kSweepEveryMs % 1000) * 1000000;
    armed_ = ::timerfd_settime(timer_fd_, 0, &when, nullptr) == 0;
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<SegmentTable>> tables_;  // guarded by mutex_
  bool armed_ = false;                               // guarded by mutex_
  int timer_fd_ = -1;                                // guarded by mutex_
  ThreadPool::WatchId watch_id_ = 0;
};

}  // namespace

void SegmentSweeper::watch(std::weak_ptr<SegmentTable> table) noexcept {
  Sweeper::handle()->watch(std::move(table));
}

}  // namespace binder_host
