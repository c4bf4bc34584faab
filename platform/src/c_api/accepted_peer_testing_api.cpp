// The test seam on the credentials the accept path reads.
#include <binder_host/testing.h>

#include "testing/accepted_peer_uid.h"

extern "C" {

void ABinderHost_setAcceptedPeerUidForTesting(int64_t uid) {
  binder_host::setAcceptedPeerUidForTesting(static_cast<long long>(uid));
}

}  // extern "C"
