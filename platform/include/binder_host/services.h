// Host-only: the sockets through which this process's services are published. Nothing here
// exists on a device, where the service manager owns the names.
//
// Example (a service that stops):
//   ABinderHost_removePublishedServices();   // new clients now find nothing
//   ... save, then exit ...
#pragma once

#include <stddef.h>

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

#if defined(__cplusplus)
}  // extern "C"
#endif
