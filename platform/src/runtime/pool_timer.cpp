/*
 * Wraps a timerfd that joins the pool's reading set at its first arming and stays registered. Each
 * expiry goes round one loop: armAt() sets the time, the pool calls the owner's onReady(), fired()
 * takes the expiry, and reportAgain() rearms the one-shot registration.
 */
#include "runtime/pool_timer.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>

namespace binder_host {

void PoolTimer::open() noexcept {
  if (fd_ < 0) fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
}

bool PoolTimer::armAt(Clock::time_point when,
                      const std::shared_ptr<ThreadPool::Watch>& owner) noexcept {
  if (!registered_) {
    if (!ThreadPool::instance().isStarted()) return false;
    open();
    if (fd_ < 0) return false;
    registered_ = ThreadPool::instance().add(fd_, owner, &watch_id_);
    if (!registered_) return false;
  }
  // The steady clock is CLOCK_MONOTONIC on Linux.
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  // The interval stays zero, so the timer expires once per arming. A time of 2,500,000,000 ns
  // becomes 2 s and 500,000,000 ns.
  itimerspec expiry{};
  expiry.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  expiry.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  // A zero value would disarm the timer rather than fire it.
  if (expiry.it_value.tv_sec == 0 && expiry.it_value.tv_nsec == 0) expiry.it_value.tv_nsec = 1;
  armed_ = ::timerfd_settime(fd_, TFD_TIMER_ABSTIME, &expiry, nullptr) == 0;
  return armed_;
}

void PoolTimer::fired() noexcept {
  uint64_t expirations = 0;
  // Reading clears the expiry; left unread, it would keep the descriptor readable and be reported
  // again right after reportAgain(). The descriptor is non-blocking, so the read returns even when
  // there is nothing to take.
  [[maybe_unused]] ssize_t n = ::read(fd_, &expirations, sizeof expirations);
  armed_ = false;
}

void PoolTimer::reportAgain() noexcept { ThreadPool::instance().rearm(fd_, watch_id_); }

}  // namespace binder_host
