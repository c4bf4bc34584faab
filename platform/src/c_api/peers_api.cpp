// The host-only call on the connection of the call being served.
#include <binder_host/peers.h>

#include "transport/link.h"

extern "C" {

binder_status_t ABinderHost_disconnectCallingPeer(void) {
  return binder_host::IncomingCallScope::requestDisconnect() ? STATUS_OK
                                                             : STATUS_INVALID_OPERATION;
}

}  // extern "C"
