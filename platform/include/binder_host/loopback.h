// Host-only: the in-process loopback session, which lets one process make a remote binder for
// a local one, so that calls on it cross the same marshalling boundary as between two
// processes. Nothing here exists on a device.
//
// Example:
//   AIBinder* remote = ABinderLoopback_remoteOf(local);   // calls now cross a marshalling boundary
//   ...
//   AIBinder_decStrong(remote);
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <android/binder_ibinder.h>

#if defined(__cplusplus)
extern "C" {
#endif

// A new strong reference, owned by the caller, to a remote binder that stands for `local` on
// the other end of this process's loopback session. Calls on it marshal the request and reply
// across the session and run the local binder's handler on the calling thread; binders in the
// parcels are translated and descriptors duplicated, as between two processes. The remote
// binder keeps `local` alive while it lives. Null for null or for a binder that is not local.
//
// The two ends stand for two processes, and each keeps its own stand-ins, one per object while
// it is held: a local binder that a call on the returned binder carries arrives at the serving
// end as that end's stand-in, which is not the binder this function returns for it; the
// binder this function returns, carried the same way, arrives as `local` itself.
BINDER_NDK_EXPORT AIBinder* ABinderLoopback_remoteOf(AIBinder* local);

#if defined(__cplusplus)
}  // extern "C"
#endif
