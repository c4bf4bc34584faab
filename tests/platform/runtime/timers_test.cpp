// The pool's timers: a PoolTimer fires once per arming; the resume timer asks each parked
// watch until it no longer needs watching.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <future>
#include <thread>

#include "runtime/deadline_timer.h"
#include "runtime/pool_timer.h"
#include "runtime/resume_timer.h"
#include "runtime/thread_pool.h"

namespace binder_host {
namespace {

using namespace std::chrono_literals;

constexpr auto kGenerous = 10s;
// A repeat call can only be ruled out by waiting, so the tests sleep this long before they check
// that a count has not moved.
constexpr auto kQuiet = 200ms;

// Handlers bump it on a pool thread while the test thread waits. The count only grows, so a second
// firing is awaited as 2, not as 1 again.
class Counter {
 public:
  void bump() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }
  // Returns true at once if the count is already there, and false after kGenerous. More than
  // `count` also passes, so tests that need an exact number read count() after a quiet spell.
  bool waitFor(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kGenerous, [&] { return count_ >= count; });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// Must be held by a shared_ptr, because armIn() hands shared_from_this() to the timer. The mutex
// covers the timer as well as the time, since arming and firing happen on different threads.
class TimerOwner final : public ThreadPool::Watch,
                         public std::enable_shared_from_this<TimerOwner> {
 public:
  bool armIn(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    return timer_.armAt(PoolTimer::Clock::now() + delay, shared_from_this());
  }
  void onReady() noexcept override {
    {
      std::lock_guard lock(mutex_);
      timer_.fired();
      fired_at_ = PoolTimer::Clock::now();
      timer_.reportAgain();
    }
    // Bumped last, after the state is written and the lock released: a test woken by waitFor()
    // then reads the new firedAt() and armed(), not the old ones.
    fired.bump();
  }
  bool armed() {
    std::lock_guard lock(mutex_);
    return timer_.armed();
  }
  PoolTimer::Clock::time_point firedAt() {
    std::lock_guard lock(mutex_);
    return fired_at_;
  }

  Counter fired;

 private:
  std::mutex mutex_;
  PoolTimer timer_;
  PoolTimer::Clock::time_point fired_at_;
};

// Returns once a posted task has run, so the pool is already started when a test begins to measure
// delays.
void startPool() {
  std::promise<void> started;
  ThreadPool::instance().post([&] { started.set_value(); });
  started.get_future().wait();
}

TEST(PoolTimerTest, FiresOncePerArmingAndNotBeforeItsTime) {
  startPool();
  auto owner = std::make_shared<TimerOwner>();
  // Taken before armIn() reads the clock itself, so the deadline is at least 50 ms after this and
  // the check on firedAt() cannot fail by rounding the start late.
  const auto armed_at = PoolTimer::Clock::now();
  ASSERT_TRUE(owner->armIn(50ms));
  EXPECT_TRUE(owner->armed());
  ASSERT_TRUE(owner->fired.waitFor(1));
  EXPECT_GE(owner->firedAt() - armed_at, 50ms);
  EXPECT_FALSE(owner->armed());
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(owner->fired.count(), 1);
  // A time already past fires at once, and the timer is reported again after reportAgain().
  ASSERT_TRUE(owner->armIn(-10ms));
  EXPECT_TRUE(owner->fired.waitFor(2));
}

// Needs watching until it has been asked `rounds` times.
class FakeParked final : public ResumeTimer::Parked {
 public:
  explicit FakeParked(int rounds) : rounds_(rounds) {}
  // The current ask is counted before the answer: with 3 rounds the replies are true, true, false,
  // and with 1 round the first ask already gets false.
  bool resumeIfParkedBefore(ResumeTimer::Clock::time_point,
                            ResumeTimer::Clock::time_point* due) noexcept override {
    asked.bump();
    *due = ResumeTimer::Clock::now() + kParkedFor;
    return asked.count() < rounds_;
  }
  Counter asked;

 private:
  const int rounds_;
};

TEST(ResumeTimerTest, AsksAWatchUntilItNeedsNoMoreWatching) {
  startPool();
  auto parked = std::make_shared<FakeParked>(3);
  ASSERT_TRUE(ResumeTimer::instance().watch(parked));
  ASSERT_TRUE(parked->asked.waitFor(3));
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(parked->asked.count(), 3);
  // Watched again once it has let go.
  ASSERT_TRUE(ResumeTimer::instance().watch(parked));
  // The count goes on from 3, and 4 < 3 is false, so this watch ends after a single ask.
  EXPECT_TRUE(parked->asked.waitFor(4));
}

TEST(ResumeTimerTest, AWatchThatWentAwayIsNotAsked) {
  startPool();
  // With 100 rounds it would still need watching, so only its destruction can end its turn.
  auto gone = std::make_shared<FakeParked>(100);
  auto kept = std::make_shared<FakeParked>(1);
  ASSERT_TRUE(ResumeTimer::instance().watch(gone));
  ASSERT_TRUE(ResumeTimer::instance().watch(kept));
  std::weak_ptr<FakeParked> weak = gone;
  gone.reset();
  EXPECT_TRUE(weak.expired());
  // Being asked shows that the timer still serves later entries after one has expired.
  EXPECT_TRUE(kept->asked.waitFor(1));
}

// Asks to be called again 20 ms later until it has been called `rounds` times.
class FakeDue final : public DeadlineTimer::Due {
 public:
  explicit FakeDue(int rounds) : rounds_(rounds) {}
  DeadlineTimer::Clock::time_point onDeadline(DeadlineTimer::Clock::time_point now) noexcept override {
    {
      std::lock_guard lock(mutex_);
      // Compares with the time set by askFor() or by the previous call. The flag is never cleared,
      // so one early call among several is still seen at the end.
      if (now < asked_for_) early_ = true;
      asked_for_ = now + 20ms;
    }
    called.bump();
    // With 3 rounds, calls one and two ask for another 20 ms, and the third returns kNever.
    return called.count() < rounds_ ? now + 20ms : DeadlineTimer::kNever;
  }
  void askFor(DeadlineTimer::Clock::time_point when) {
    std::lock_guard lock(mutex_);
    asked_for_ = when;
  }
  bool early() {
    std::lock_guard lock(mutex_);
    return early_;
  }
  Counter called;

 private:
  const int rounds_;
  std::mutex mutex_;
  DeadlineTimer::Clock::time_point asked_for_;
  bool early_ = false;
};

TEST(DeadlineTimerTest, CallsBackNoEarlierThanAskedUntilLetGo) {
  startPool();
  auto late = std::make_shared<FakeDue>(3);
  auto soon = std::make_shared<FakeDue>(1);
  const auto now = DeadlineTimer::Clock::now();
  // Set before watch(), as a callback could come at once and would otherwise be compared with the
  // clock's epoch, which no call can precede.
  late->askFor(now + 100ms);
  soon->askFor(now + 10ms);
  ASSERT_TRUE(DeadlineTimer::instance().watch(late, now + 100ms));
  // Added second but due first, so the timer must not sleep on until the 100 ms deadline it
  // already holds.
  ASSERT_TRUE(DeadlineTimer::instance().watch(soon, now + 10ms));
  ASSERT_TRUE(soon->called.waitFor(1));
  ASSERT_TRUE(late->called.waitFor(3));
  // Ten times the 20 ms step, enough for an unwanted fourth call to show.
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(late->called.count(), 3);
  EXPECT_EQ(soon->called.count(), 1);
  EXPECT_FALSE(late->early());
  EXPECT_FALSE(soon->early());
}

}  // namespace
}  // namespace binder_host
