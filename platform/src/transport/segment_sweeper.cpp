// The process's one timer for idle shared segments.
#include "transport/segment_sweeper.h"

#include <chrono>
#include <vector>

#include "runtime/pool_timer.h"
#include "transport/segment_table.h"

namespace binder_host {
namespace {

// Often enough that a segment goes soon after kIdleMs, seldom enough to cost nothing.
constexpr std::chrono::milliseconds kSweepEvery{kIdleMs / 4};

class Sweeper final : public ThreadPool::Watch {
 public:
  static std::shared_ptr<Sweeper>& handle() {
    static auto* sweeper = new std::shared_ptr<Sweeper>(new Sweeper);
    return *sweeper;
  }

  void watch(std::weak_ptr<SegmentTable> table) noexcept {
    MutexLock lock(mutex_);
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
      MutexLock lock(mutex_);
      timer_.fired();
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
    MutexLock lock(mutex_);
    for (auto& weak : again) {
      try {
        tables_.push_back(std::move(weak));
      } catch (...) {
      }
    }
    if (!tables_.empty()) arm();
    timer_.reportAgain();
  }

 private:
  Sweeper() = default;

  // A process without a running pool sweeps nothing.
  void arm() noexcept BINDER_REQUIRES(mutex_) {
    if (!timer_.armed()) timer_.armAt(PoolTimer::Clock::now() + kSweepEvery, handle());
  }

  Mutex mutex_{LockLevel::kTimerOwner};
  std::vector<std::weak_ptr<SegmentTable>> tables_ BINDER_GUARDED_BY(mutex_);
  PoolTimer timer_ BINDER_GUARDED_BY(mutex_);
};

}  // namespace

void SegmentSweeper::watch(std::weak_ptr<SegmentTable> table) noexcept {
  Sweeper::handle()->watch(std::move(table));
}

}  // namespace binder_host
