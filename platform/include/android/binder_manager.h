// The service registry: binders published under instance names, so that another process can
// find them.
//
// On this host each published service is a Unix-domain socket in one directory: the value of
// the environment variable BINDER_SERVICE_DIR, or else "binder" under $XDG_RUNTIME_DIR, or else
// "/tmp/binder-<uid>". The platform creates the directory with mode 0700 and refuses one that
// is a symbolic link or that anyone but its owner (or root) can write to. Sockets are made
// with mode 0600, so only the same user can connect; BINDER_SERVICE_MODE=shared makes them
// 0666, for a service that serves other users and checks each caller's uid itself
// (AIBinder_getCallingUid).
//
// Example:
//   // serving process
//   AServiceManager_addService(binder, "com.example.IFoo/default");
//   ABinderProcess_joinThreadPool();
//   // calling process
//   AIBinder* foo = AServiceManager_waitForService("com.example.IFoo/default");
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_status.h>

#if defined(__cplusplus)
extern "C" {
#endif

// Publishes `binder` (which must be local) under `instance`, and keeps a strong reference to
// it until the process ends. Starts the thread pool if it has not started yet. Returns:
//   EX_NONE              published;
//   EX_ILLEGAL_ARGUMENT  a null binder, a remote one, or a name that is empty, too long, or
//                        has a character other than [A-Za-z0-9._/@:-], a "..", or a leading
//                        "/" (no name can reach outside the directory);
//   EX_ILLEGAL_STATE     a live process serves the name already (a socket left behind by a
//                        process that died is taken over);
//   EX_SECURITY          the directory is refused (symbolic link, writable by others);
//   EX_TRANSACTION_FAILED a system call failed (the reason is logged).
BINDER_NDK_EXPORT binder_exception_t AServiceManager_addService(AIBinder* binder,
                                                                const char* instance);
// A strong reference owned by the caller to the service `instance`, or null at once when
// nothing serves it.
BINDER_NDK_EXPORT AIBinder* AServiceManager_checkService(const char* instance);
// As checkService, but waits for the service to appear, up to BINDER_SERVICE_WAIT_MS
// milliseconds (default 5000); null when it does not.
BINDER_NDK_EXPORT AIBinder* AServiceManager_getService(const char* instance);
BINDER_NDK_EXPORT AIBinder* AServiceManager_waitForService(const char* instance);

#if defined(__cplusplus)
}  // extern "C"
#endif
