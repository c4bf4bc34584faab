// Host-only: a handler's say over the connection its call came in on. Nothing here exists on a
// device, where the driver owns every connection.
//
// Example (a service that cuts off a caller who keeps being refused):
//   if (++refused_by_this_caller > kBound) ABinderHost_disconnectCallingPeer();
//   return refused;   // the caller still gets this answer, then its link is closed
#pragma once

#include <android/binder_ibinder.h>

#if defined(__cplusplus)
extern "C" {
#endif

// Closes the connection that the call served on this thread came in on (the innermost one,
// when calls nest), once that call has been answered: a two-way call's reply is written first,
// so the caller sees it as it would any answer, and the connection is closed right after. From
// then on every call on it, and every call still waiting on it, gets STATUS_DEAD_OBJECT (a call
// the caller sends the moment it has the answer may still have been taken in before). Every binder of that peer turns dead at
// both ends, and death recipients are told, as when a peer faults. Other connections of this
// process, and other handlers' calls, are not touched; calls of the same peer already running
// on other threads finish, but their replies can no longer be delivered.
//
// STATUS_OK when the connection will be closed; STATUS_INVALID_OPERATION, and nothing done,
// when this thread serves no call, or serves one that came through the in-process loopback
// (there is no peer to cut off). Calling it more than once in the same call is harmless.
BINDER_NDK_EXPORT binder_status_t ABinderHost_disconnectCallingPeer(void);

#if defined(__cplusplus)
}  // extern "C"
#endif
