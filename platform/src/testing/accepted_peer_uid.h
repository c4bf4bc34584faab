// Test seam: the uid that the accept path takes for a served connection's peer in place of
// the kernel's, so that rules about other users are testable without a second user. Read once
// per accepted connection; nothing else reads it.
#pragma once

#include <sys/types.h>

namespace binder_host {

// Sets the uid (or, negative, clears it: the kernel's credentials are used again).
void setAcceptedPeerUidForTesting(long long uid);
// The uid to take in place of `kernel_uid`: `kernel_uid` unless a test set one.
uid_t acceptedPeerUid(uid_t kernel_uid);

}  // namespace binder_host
