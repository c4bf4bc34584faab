// The process's binder thread pool: the only code that starts threads. Pool threads wait on
// one epoll set for descriptors to read (each registration one-shot, so one thread at a time
// reads a descriptor, and it runs what it read itself), for posted tasks, and, through a second
// set nested in the first, for descriptors to turn writable (a link whose peer has not read
// what it was sent yet).
//
// Example:
//   ThreadPool::instance().post([] { ... runs on a pool thread ... });
//
// Thread-safe. Never destroyed: calls may still arrive from other libraries' exit handlers.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>

#include "base/limits.h"
#include "base/mutex.h"

namespace binder_host {

class ThreadPool {
 public:
  // A descriptor the pool waits on. onReady() runs on a pool thread when the descriptor is
  // readable or hung up; the registration stays disarmed until rearm().
  class Watch {
   public:
    virtual ~Watch() = default;
    virtual void onReady() noexcept = 0;
  };

  static ThreadPool& instance();

  // Names a registration. Reports name it rather than point at the watch, so a report that
  // was already on its way when the watch went away finds nothing and is dropped.
  using WatchId = uint64_t;

  // Registers `fd` (armed) for `watch`; false when epoll refuses it.
  [[nodiscard]] bool add(int fd, std::weak_ptr<Watch> watch, WatchId* id);
  // Arms the registration for one more report.
  void rearm(int fd, WatchId id) noexcept;
  // Leaves the registration armed for hang-ups and errors only: a thread of the watch's own
  // reads the descriptor meanwhile, and waking a pool thread for its data would be wasted.
  void mute(int fd, WatchId id) noexcept;
  // Ends the registration; call before the descriptor is closed.
  void remove(int fd, WatchId id) noexcept;
  // The same for writing: onReady() of `watch` runs once when `fd` turns writable (or hangs
  // up), after each armWriter(). A descriptor may have both a reading and a writing
  // registration. False when epoll refuses it.
  [[nodiscard]] bool addWriter(int fd, std::weak_ptr<Watch> watch, WatchId* id);
  void armWriter(int fd, WatchId id) noexcept;
  void removeWriter(int fd, WatchId id) noexcept;
  // Runs `task` on a pool thread, soon. Starts the pool if it has not started.
  void post(std::function<void()> task);

  void start();
  // Whether a pool thread waits for work right now: one that lingers on a descriptor of its
  // own leaves the others to it.
  [[nodiscard]] bool hasIdleThread() const noexcept {
    return idle_.load(std::memory_order_relaxed) > 0;
  }
  // Whether start() has run: a helper that must not start the pool by itself asks first.
  [[nodiscard]] bool isStarted();
  [[nodiscard]] bool setMaxThreads(uint32_t count);
  // The calling thread serves the pool until the process ends.
  [[noreturn]] void join();

 private:
  ThreadPool();
  void serve() noexcept;
  void spawn() noexcept;
  void runTasks() noexcept;
  void report(uint64_t id) noexcept;
  // A watch registered in `epoll_fd` (the reading or the writing set) for `events`, and
  // forgotten again.
  [[nodiscard]] bool registerWatch(int epoll_fd, int fd, uint32_t events,
                                   std::weak_ptr<Watch> watch, WatchId* id);
  void unregisterWatch(int epoll_fd, int fd, WatchId id) noexcept;
  static bool control(int epoll_fd, int op, int fd, uint32_t events, WatchId id) noexcept;

  int epoll_fd_ = -1;
  int event_fd_ = -1;  // counts posted tasks (semaphore mode)
  int write_epoll_fd_ = -1;  // the writing registrations; readable in epoll_fd_ when one is due
  Mutex mutex_{LockLevel::kPool};
  std::deque<std::function<void()>> tasks_ BINDER_GUARDED_BY(mutex_);
  uint32_t max_threads_ BINDER_GUARDED_BY(mutex_) = kDefaultMaxThreads;
  uint32_t spawned_ BINDER_GUARDED_BY(mutex_) = 0;
  bool started_ BINDER_GUARDED_BY(mutex_) = false;
  std::atomic<int32_t> idle_{0};

  Mutex watches_mutex_{LockLevel::kPoolWatches};
  // 0 and 1 name the task counter and the write set.
  WatchId next_id_ BINDER_GUARDED_BY(watches_mutex_) = 1;
  std::unordered_map<WatchId, std::weak_ptr<Watch>> watches_ BINDER_GUARDED_BY(watches_mutex_);
};

}  // namespace binder_host
