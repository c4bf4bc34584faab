// The process's binder thread pool: the threads that serve incoming calls and deliver death
// notices.
//
// A two-way call blocks only its calling thread, and a call that comes back to that thread
// while it waits (a handler calling into its caller's callback) is served on that thread, so
// nested calls never deadlock, also with a pool of one thread. The pool starts by itself when
// the process first connects to another or publishes a service; these calls size it and let a
// thread of the caller's join it.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <android/binder_status.h>

#if defined(__cplusplus)
extern "C" {
#endif

// Starts the pool's first thread; more start on demand, up to the maximum. Idempotent.
BINDER_NDK_EXPORT void ABinderProcess_startThreadPool(void);
// The most threads the pool starts by itself (default 15; at least 1 is always started, and
// threads that join come on top). False once the pool has started.
BINDER_NDK_EXPORT bool ABinderProcess_setThreadPoolMaxThreadCount(uint32_t numThreads);
// The calling thread serves calls until the process ends.
BINDER_NDK_EXPORT void ABinderProcess_joinThreadPool(void);

#if defined(__cplusplus)
}  // extern "C"
#endif
