// Host-only: the sockets through which this process's services are published. Nothing here
// exists on a device, where the service manager owns the names.
//
// Example (a service that stops):
//   ABinderHost_removePublishedServices();   // new clients now find nothing
//   ... save, then exit ...
#pragma once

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

#if defined(__cplusplus)
}  // extern "C"
#endif
