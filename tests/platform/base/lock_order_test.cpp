// The lock-order check: levels taken in order nest and release in any order; a lock of an
// earlier level, or a second of the same level, taken while one is held aborts with both named,
// and so does a call into user code with a lock held.
#include "base/lock_order.h"

#include <gtest/gtest.h>

#include "base/mutex.h"

namespace binder_host {
namespace {

using internal::heldLockCount;
using internal::noteAcquiring;
using internal::noteReleased;

TEST(LockOrderTest, LevelsTakenInOrderNestAndReleaseInAnyOrder) {
  noteAcquiring(LockLevel::kSocketWrite);
  noteAcquiring(LockLevel::kSegmentTable);
  noteAcquiring(LockLevel::kPool);
  EXPECT_EQ(heldLockCount(), 3);
  // An outer lock let go first leaves the inner ones held, and the next must still follow them.
  noteReleased(LockLevel::kSocketWrite);
  EXPECT_EQ(heldLockCount(), 2);
  noteReleased(LockLevel::kPool);
  noteAcquiring(LockLevel::kObject);
  noteReleased(LockLevel::kObject);
  noteReleased(LockLevel::kSegmentTable);
  EXPECT_EQ(heldLockCount(), 0);
}

TEST(LockOrderDeathTest, AnEarlierLevelUnderALaterOneAborts) {
  EXPECT_DEATH(
      {
        noteAcquiring(LockLevel::kTimerOwner);
        noteAcquiring(LockLevel::kObject);
      },
      "lock order broken: kObject taken while kTimerOwner is held");
}

TEST(LockOrderDeathTest, TwoLocksOfOneLevelAbort) {
  EXPECT_DEATH(
      {
        noteAcquiring(LockLevel::kObject);
        noteAcquiring(LockLevel::kObject);
      },
      "lock order broken: kObject taken while kObject is held");
}

TEST(LockOrderDeathTest, UserCodeCalledUnderALockAborts) {
  internal::noteNoLockHeld("a handler");  // none held: returns
  EXPECT_DEATH(
      {
        noteAcquiring(LockLevel::kObject);
        internal::noteNoLockHeld("a handler");
      },
      "a handler called with kObject held");
}

// The platform's own mutexes report to the check in the builds that have it.
TEST(LockOrderDeathTest, MutexesOutOfOrderAbortWhereChecked) {
#if defined(FACEDEBUG_LOCK_ORDER_CHECKS)
  Mutex inner(LockLevel::kPool);
  Mutex outer(LockLevel::kSocketState);
  {
    MutexLock first(outer);
    MutexLock second(inner);
    EXPECT_EQ(heldLockCount(), 2);
  }
  EXPECT_EQ(heldLockCount(), 0);
  EXPECT_DEATH(
      {
        MutexLock first(inner);
        MutexLock second(outer);
      },
      "kSocketState taken while kPool is held");
#else
  GTEST_SKIP() << "built without FACEDEBUG_LOCK_ORDER_CHECKS";
#endif
}

}  // namespace
}  // namespace binder_host
