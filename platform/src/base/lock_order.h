// The platform's lock order, written once. A thread that holds a lock takes only locks of a
// later level; two locks of one level are never held together. Each Mutex names its level
// where it is declared. Builds with lock-order checks (FACEDEBUG_LOCK_ORDER_CHECKS: the
// sanitizer and debug builds) abort with both levels named when a thread takes a lock out of
// order; clang's -Wthread-safety checks, in every clang build, that guarded members are
// touched only under their locks.
//
// From first to last:
//   kPublished      process/service_connections.cpp: the published services, held while a
//                   listener joins the pool
//   kSocketWrite    transport/socket_link: the write queue and the write side (out_mutex_),
//                   held while a segment is lent and while the deadline timer and the pool's
//                   writer registration are asked; released across every write
//   kSocketState    transport/socket_link: the read right, waiters, pool registration
//                   (mutex_); held while the resume timer is asked to watch. Never held
//                   together with kSocketWrite, in either order
//   kSegmentTable   transport/segment_table: a link's segments; held while the table joins the
//                   sweeper
//   kObject         a lock of one object that takes no lock of the platform's while held, but
//                   may free memory (and so give a recycled buffer back): sessions' link and
//                   tables, one-way budgets, serial queues, death links and recipients,
//                   classes and their names, the loopback link, the service registry, the
//                   observer, the list of sessions, the rate-limited reports, the spare
//                   descriptor
//   kTimerOwner     owners of a pool timer: the buffer pool, the segment sweeper, the resume
//                   timer, the deadline timer, the first-call watch; held while the timer
//                   joins the pool
//   kPoolWatches    runtime/thread_pool: the registrations (watches_mutex_)
//   kPool           runtime/thread_pool: tasks and threads (mutex_)
//
// No lock is held across a call into user code (a handler, a death callback, a destroy
// callback), which may take any of them: expectNoLockHeld() checks it where such calls are
// made, in the same builds.
#pragma once

#include <cstdint>

namespace binder_host {

enum class LockLevel : uint8_t {
  kPublished = 1,
  kSocketWrite,
  kSocketState,
  kSegmentTable,
  kObject,
  kTimerOwner,
  kPoolWatches,
  kPool,
};

[[nodiscard]] const char* lockLevelName(LockLevel level) noexcept;

namespace internal {

// The calling thread's record of the levels it holds, for the checks. Only builds with
// FACEDEBUG_LOCK_ORDER_CHECKS call these from Mutex; the tests call them directly.
// Aborts, naming both levels, when `level` may not be taken after a level already held.
void noteAcquiring(LockLevel level) noexcept;
void noteReleased(LockLevel level) noexcept;
// How many locks of the checks this thread holds.
[[nodiscard]] int heldLockCount() noexcept;
// Aborts, naming `callee` and the innermost level held, when this thread holds any lock.
void noteNoLockHeld(const char* callee) noexcept;

}  // namespace internal

// Before a call into user code (a handler, a death callback, a destroy callback), which may
// take any lock: in builds with the checks, aborts when the calling thread holds one.
inline void expectNoLockHeld([[maybe_unused]] const char* callee) noexcept {
#if defined(FACEDEBUG_LOCK_ORDER_CHECKS)
  internal::noteNoLockHeld(callee);
#endif
}

namespace internal {

}  // namespace internal
}  // namespace binder_host
