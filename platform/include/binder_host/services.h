// Host-only: the sockets through which this process's services are published, and the service
// directory that holds every process's. Nothing here exists on a device, where the service
// manager owns the names.
//
// Example (a service that stops):
//   ABinderHost_removePublishedServices();   // new clients now find nothing
//   ... save, then exit ...
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <sys/types.h>

#include <android/binder_ibinder.h>

#if defined(__cplusplus)
extern "C" {
#endif

// Takes away the socket of every service this process published with
// AServiceManager_addService, so that a client looking one up from now on finds nothing, as
// it would after the process ends. Sessions already open are served on; the names stay taken
// until the process ends, and publishing one again is refused. Only the process that
// published removes: a forked child calling this removes nothing. Safe to call more than once
// and from any thread; the platform also calls it when the process exits normally.
BINDER_NDK_EXPORT void ABinderHost_removePublishedServices(void);

// Writes the path of the service directory this process uses (BINDER_SERVICE_DIR, else the
// default) into `buffer`, zero-terminated, and returns its length; when `size` is too small,
// writes nothing but still returns the length it needs. For tools that list the directory,
// so that they never repeat the platform's choice of it.
BINDER_NDK_EXPORT size_t ABinderHost_serviceDirectoryPath(char* buffer, size_t size);

// One service of the service directory, as ABinderHost_listServices found it.
typedef struct ABinderHost_ListedService {
  // The instance name in full, also when its socket's file name had to be shortened. Borrowed:
  // valid during the callback only.
  const char* instance;
  // Whether a process accepts connections on its socket; false for a socket left behind by a
  // process that died.
  bool live;
  pid_t pid;  // the serving process, when live and known; else -1
  uid_t uid;  // the serving process's uid, when known; else the socket file's owner
} ABinderHost_ListedService;

typedef void (*ABinderHost_onListedService)(const ABinderHost_ListedService* service,
                                            void* cookie);

// Lists the services of the service directory that this process uses (see
// ABinderHost_serviceDirectoryPath), whoever published them: calls `onService` once for each,
// on the calling thread, sorted by instance name, before it returns. Each live service is
// probed with a connect that does not wait, so it sees a connection open and close. The
// directory is checked as for connecting, and any depth works where /proc is mounted. Returns STATUS_OK (with no call
// when the directory does not exist: nothing was published), STATUS_UNEXPECTED_NULL for a null
// `onService`, STATUS_PERMISSION_DENIED for a directory the checks refuse, STATUS_NO_MEMORY, or
// STATUS_UNKNOWN_ERROR for a failed system call; a refusal and a failed call are logged on
// standard error with their reason. `onService` must not throw. Example:
//   void print(const ABinderHost_ListedService* s, void*) { puts(s->instance); }
//   ABinderHost_listServices(print, nullptr);
BINDER_NDK_EXPORT binder_status_t ABinderHost_listServices(ABinderHost_onListedService onService,
                                                           void* cookie);

#if defined(__cplusplus)
}  // extern "C"
#endif
