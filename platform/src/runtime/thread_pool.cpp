#include "runtime/thread_pool.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace binder_host {
namespace {

// The ids in epoll_fd_ that are no watch's.
constexpr uint64_t kTaskCounter = 0;
constexpr uint64_t kWriteSet = 1;

}  // namespace

ThreadPool& ThreadPool::instance() {
  static ThreadPool* pool = new ThreadPool;
  return *pool;
}

ThreadPool::ThreadPool() {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  event_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
  if (epoll_fd_ < 0 || event_fd_ < 0) {
    syslog(LOG_ERR, "binder: cannot set up the thread pool: %s", std::strerror(errno));
    return;
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kTaskCounter;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, event_fd_, &event);
  write_epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (write_epoll_fd_ < 0) {
    syslog(LOG_ERR, "binder: cannot set up the thread pool's writers: %s", std::strerror(errno));
    return;
  }
  event.data.u64 = kWriteSet;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, write_epoll_fd_, &event);
}

bool ThreadPool::registerWatch(int epoll_fd, int fd, uint32_t events,
                               std::weak_ptr<Watch> watch, WatchId* id) {
  {
    MutexLock lock(watches_mutex_);
    *id = ++next_id_;
    watches_.emplace(*id, std::move(watch));
  }
  if (!control(epoll_fd, EPOLL_CTL_ADD, fd, events, *id)) {
    MutexLock lock(watches_mutex_);
    watches_.erase(*id);
    return false;
  }
  start();
  return true;
}

bool ThreadPool::control(int epoll_fd, int op, int fd, uint32_t events, WatchId id) noexcept {
  epoll_event event{};
  event.events = events;
  event.data.u64 = id;
  return ::epoll_ctl(epoll_fd, op, fd, &event) == 0;
}

void ThreadPool::unregisterWatch(int epoll_fd, int fd, WatchId id) noexcept {
  ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
  MutexLock lock(watches_mutex_);
  watches_.erase(id);
}

bool ThreadPool::add(int fd, std::weak_ptr<Watch> watch, WatchId* id) {
  return registerWatch(epoll_fd_, fd, EPOLLIN | EPOLLRDHUP | EPOLLONESHOT, std::move(watch), id);
}

void ThreadPool::rearm(int fd, WatchId id) noexcept {
  control(epoll_fd_, EPOLL_CTL_MOD, fd, EPOLLIN | EPOLLRDHUP | EPOLLONESHOT, id);
}

void ThreadPool::mute(int fd, WatchId id) noexcept {
  control(epoll_fd_, EPOLL_CTL_MOD, fd, EPOLLONESHOT, id);
}

void ThreadPool::remove(int fd, WatchId id) noexcept { unregisterWatch(epoll_fd_, fd, id); }

bool ThreadPool::addWriter(int fd, std::weak_ptr<Watch> watch, WatchId* id) {
  // Disarmed until armWriter(): one-shot with no event asked for reports nothing.
  return registerWatch(write_epoll_fd_, fd, EPOLLONESHOT, std::move(watch), id);
}

void ThreadPool::armWriter(int fd, WatchId id) noexcept {
  control(write_epoll_fd_, EPOLL_CTL_MOD, fd, EPOLLOUT | EPOLLONESHOT, id);
}

void ThreadPool::removeWriter(int fd, WatchId id) noexcept {
  unregisterWatch(write_epoll_fd_, fd, id);
}

void ThreadPool::post(std::function<void()> task) {
  {
    MutexLock lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(event_fd_, &one, sizeof one);
  start();
}

void ThreadPool::start() {
  {
    MutexLock lock(mutex_);
    if (started_) return;
    started_ = true;
  }
  spawn();
}

bool ThreadPool::isStarted() {
  MutexLock lock(mutex_);
  return started_;
}

bool ThreadPool::setMaxThreads(uint32_t count) {
  MutexLock lock(mutex_);
  if (started_) return false;
  max_threads_ = count;
  return true;
}

void ThreadPool::join() {
  start();
  serve();
  // serve() never returns; the attribute keeps callers honest.
  for (;;) ::pause();
}

void ThreadPool::spawn() noexcept {
  {
    MutexLock lock(mutex_);
    // At least one thread always runs, whatever the maximum says: death notices need it.
    if (spawned_ >= max_threads_ && spawned_ != 0) return;
    ++spawned_;
  }
  try {
    std::thread([this] { serve(); }).detach();
  } catch (const std::system_error& e) {
    MutexLock lock(mutex_);
    --spawned_;
    syslog(LOG_ERR, "binder: cannot start a pool thread: %s", e.what());
  }
}

void ThreadPool::runTasks() noexcept {
  uint64_t count = 0;
  if (::read(event_fd_, &count, sizeof count) != sizeof count) return;
  std::function<void()> task;
  {
    MutexLock lock(mutex_);
    if (tasks_.empty()) return;
    task = std::move(tasks_.front());
    tasks_.pop_front();
  }
  try {
    task();
  } catch (...) {
    // A task that throws (out of memory) loses only itself.
  }
}

void ThreadPool::serve() noexcept {
  for (;;) {
    idle_.fetch_add(1, std::memory_order_relaxed);
    epoll_event event{};
    const int n = ::epoll_wait(epoll_fd_, &event, 1, -1);
    // The last idle thread to take work starts another, so that a thread blocked in a long
    // call never leaves incoming calls unserved while the maximum allows more.
    if (idle_.fetch_sub(1, std::memory_order_relaxed) == 1 && n == 1) spawn();
    if (n != 1) continue;
    // Copied out: epoll_event is packed, so its field is no place to bind a reference to.
    const uint64_t id = event.data.u64;
    if (id == kTaskCounter) {
      runTasks();
      continue;
    }
    if (id == kWriteSet) {
      // Several threads may wake for one writer that is due; one of them takes it.
      epoll_event due{};
      if (::epoll_wait(write_epoll_fd_, &due, 1, 0) == 1) report(due.data.u64);
      continue;
    }
    report(id);
  }
}

void ThreadPool::report(uint64_t id) noexcept {
  std::shared_ptr<Watch> watch;
  {
    MutexLock lock(watches_mutex_);
    auto found = watches_.find(id);
    if (found != watches_.end()) watch = found->second.lock();
  }
  if (watch != nullptr) watch->onReady();
}

}  // namespace binder_host
