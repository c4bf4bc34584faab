// Clang's thread-safety attributes, under the platform's own names: -Wthread-safety checks
// that each guarded member is touched only with its lock held, and each function that says
// what it needs gets it. They expand to nothing for other compilers.
//
// Example:
//   Mutex mutex_{LockLevel::kObject};
//   int count_ BINDER_GUARDED_BY(mutex_) = 0;
//   void bumpLocked() BINDER_REQUIRES(mutex_);
#pragma once

#if defined(__clang__)
#define BINDER_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define BINDER_THREAD_ANNOTATION(x)
#endif

#define BINDER_CAPABILITY(name) BINDER_THREAD_ANNOTATION(capability(name))
#define BINDER_SCOPED_CAPABILITY BINDER_THREAD_ANNOTATION(scoped_lockable)
#define BINDER_GUARDED_BY(lock) BINDER_THREAD_ANNOTATION(guarded_by(lock))
#define BINDER_PT_GUARDED_BY(lock) BINDER_THREAD_ANNOTATION(pt_guarded_by(lock))
#define BINDER_REQUIRES(...) BINDER_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define BINDER_ACQUIRE(...) BINDER_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define BINDER_RELEASE(...) BINDER_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define BINDER_EXCLUDES(...) BINDER_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define BINDER_ASSERT_CAPABILITY(lock) BINDER_THREAD_ANNOTATION(assert_capability(lock))
#define BINDER_RETURN_CAPABILITY(lock) BINDER_THREAD_ANNOTATION(lock_returned(lock))
// For the rare function the analysis cannot follow; say why beside it.
#define BINDER_NO_THREAD_SAFETY_ANALYSIS BINDER_THREAD_ANNOTATION(no_thread_safety_analysis)
