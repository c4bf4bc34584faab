// Tells whoever asks when a deadline of theirs has passed, on a pool thread: a link whose peer
// stopped reading what it was sent, or stopped in the middle of a frame it sends. Such
// deadlines are seconds long and rare, so one timer serves the whole process, armed only while
// someone waits for one.
//
// Example (in a link, with its own lock held):
//   if (!deadline_watched_) deadline_watched_ = DeadlineTimer::instance().watch(weak_from_this(), when);
//   ...
//   Clock::time_point onDeadline(Clock::time_point now) noexcept override {
//     lock; if (stalled_since_ + kStall <= now) { cut off } else return stalled_since_ + kStall;
//   }
//
// Thread-safe. Never destroyed, like the pool.
#pragma once

#include <chrono>
#include <memory>

namespace binder_host {

class DeadlineTimer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::time_point kNever = Clock::time_point::max();

  class Due {
   public:
    virtual ~Due() = default;
    // On a pool thread, at or after the time it asked for. Returns when to be asked next, or
    // kNever to be let go.
    virtual Clock::time_point onDeadline(Clock::time_point now) noexcept = 0;
  };

  static DeadlineTimer& instance();

  // Opens the timer's descriptor now (it stays open for the process's life), so that it does
  // not appear in the middle of a connection: a user may count descriptors across calls.
  void prepare();

  // Asks for `due` to be called at `when` or soon after; it stays watched until onDeadline()
  // returns kNever. May be called with the caller's lock held (the timer never calls back
  // from here). False when the timer cannot take it: out of memory, or the pool not started.
  [[nodiscard]] bool watch(std::weak_ptr<Due> due, Clock::time_point when);
};

}  // namespace binder_host
