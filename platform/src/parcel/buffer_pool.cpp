#include "parcel/buffer_pool.h"

#include <malloc.h>

#include <chrono>
#include <memory>
#include <utility>

#include "base/mutex.h"
#include "runtime/pool_timer.h"

namespace binder_host {
namespace {

using Clock = std::chrono::steady_clock;

struct Pooled {
  std::vector<uint8_t> bytes;
  Clock::time_point since;
};

// The pool itself; a pool thread releases what stayed unused when its timer fires.
class Pool final : public ThreadPool::Watch {
 public:
  // Never destroyed: buffers may be given back from other libraries' exit handlers. Shared,
  // since the thread pool watches it through a weak reference.
  static std::shared_ptr<Pool>& handle() {
    static auto* pool = new std::shared_ptr<Pool>(new Pool);
    return *pool;
  }
  static Pool& instance() { return *handle(); }

  std::vector<uint8_t> take(size_t size) {
    {
      MutexLock lock(mutex_);
      size_t best = buffers_.size();
      for (size_t i = 0; i < buffers_.size(); ++i) {
        const size_t capacity = buffers_[i].bytes.capacity();
        if (capacity >= size && (best == buffers_.size() ||
                                 capacity < buffers_[best].bytes.capacity())) {
          best = i;
        }
      }
      if (best != buffers_.size()) {
        std::vector<uint8_t> found = std::move(buffers_[best].bytes);
        pooled_bytes_ -= found.capacity();
        buffers_.erase(buffers_.begin() + static_cast<std::ptrdiff_t>(best));
        lock.unlock();
        // Shrinking keeps the bytes untouched; only growth past the old size zero-fills.
        found.resize(size);
        return found;
      }
    }
    return std::vector<uint8_t>(size);
  }

  void give(std::vector<uint8_t>&& bytes) noexcept {
    std::vector<uint8_t> evicted;
    {
      MutexLock lock(mutex_);
      if (bytes.capacity() > kMaxPooledBytes) return;
      // The oldest makes room: it is the least likely to be asked for again.
      while (!buffers_.empty() && (buffers_.size() >= kMaxPooledBuffers ||
                                   pooled_bytes_ + bytes.capacity() > kMaxPooledBytes)) {
        pooled_bytes_ -= buffers_.front().bytes.capacity();
        evicted = std::move(buffers_.front().bytes);
        buffers_.erase(buffers_.begin());
      }
      try {
        buffers_.push_back(Pooled{std::move(bytes), Clock::now()});
      } catch (...) {
        return;  // freed by the caller's vector instead
      }
      pooled_bytes_ += buffers_.back().bytes.capacity();
      armTimer();
    }
  }

  void onReady() noexcept override {
    std::vector<std::vector<uint8_t>> expired;
    {
      MutexLock lock(mutex_);
      timer_.fired();
      const Clock::time_point cutoff = Clock::now() - std::chrono::milliseconds(kIdleMs);
      for (auto it = buffers_.begin(); it != buffers_.end();) {
        if (it->since <= cutoff) {
          pooled_bytes_ -= it->bytes.capacity();
          try {
            expired.push_back(std::move(it->bytes));
          } catch (...) {
          }
          it = buffers_.erase(it);
        } else {
          ++it;
        }
      }
      if (!buffers_.empty()) armTimer();
      timer_.reportAgain();
    }
    if (!expired.empty()) {
      expired.clear();
      // Freed blocks from the heap's middle stay resident until trimmed.
      ::malloc_trim(0);
    }
  }

 private:
  Pool() = default;

  // The timer fires once, when the oldest buffer expires. A process without a running pool
  // keeps its few buffers until it has one (or evicts them by giving others).
  void armTimer() noexcept BINDER_REQUIRES(mutex_) {
    if (timer_.armed()) return;
    timer_.armAt(buffers_.front().since + std::chrono::milliseconds(kIdleMs),
                 handle());
  }

  Mutex mutex_{LockLevel::kTimerOwner};
  std::vector<Pooled> buffers_ BINDER_GUARDED_BY(mutex_);  // oldest first
  size_t pooled_bytes_ BINDER_GUARDED_BY(mutex_) = 0;
  PoolTimer timer_ BINDER_GUARDED_BY(mutex_);
};

}  // namespace

std::vector<uint8_t> BufferPool::take(size_t size) {
  if (size >= kMinPooledBuffer) return Pool::instance().take(size);
  return std::vector<uint8_t>(size);
}

void BufferPool::give(std::vector<uint8_t>&& bytes) noexcept {
  if (bytes.capacity() < kMinPooledBuffer) return;
  Pool::instance().give(std::move(bytes));
}

}  // namespace binder_host
