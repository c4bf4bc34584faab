// Hands parked descriptors back to the thread pool.
//
// A reader that expects to read a descriptor again soon (a caller between its calls, a pool
// thread that will look for the next call once it has run this one) can let go of it without
// rearming the pool's registration: the system calls saved are most of a small call's cost.
// So that nothing it receives meanwhile waits for long, it parks instead, and this timer
// rearms whatever stays parked for kParkedFor: nothing waits longer than about twice that.
//
// Example (in a watch, with its own lock held):
//   parked_ = true; parked_since_ = ResumeTimer::Clock::now();
//   if (!watched_) watched_ = ResumeTimer::instance().watch(weak_from_this());
//   if (!watched_) resume();
//
// Thread-safe. Never destroyed, like the pool.
#pragma once

#include <chrono>
#include <memory>

#include "base/limits.h"

namespace binder_host {

class ResumeTimer {
 public:
  using Clock = std::chrono::steady_clock;

  class Parked {
   public:
    virtual ~Parked() = default;
    // On a pool thread. A watch parked since before `cutoff` resumes (rearms its
    // registration; a link also posts to the pool the calls it has held since then); returns
    // whether it still needs watching, and then *due, the time at which it would next be due.
    virtual bool resumeIfParkedBefore(Clock::time_point cutoff, Clock::time_point* due) noexcept = 0;
  };

  static ResumeTimer& instance();

  // Opens the timer's descriptor now (it stays open for the process's life), so that the
  // first watch() does not: a user may count descriptors across the first call.
  void prepare();

  // Asks for `parked` to be looked at within kParkedFor. A caller watches a parked watch once,
  // until resumeIfParkedBefore() returns false; may be called with the watch's lock held.
  // False when the timer cannot take it (out of memory or descriptors): the caller resumes
  // it itself rather than park it.
  [[nodiscard]] bool watch(std::weak_ptr<Parked> parked);
};

}  // namespace binder_host
