// The host-only call on this process's published sockets.
#include <binder_host/services.h>

#include "process/service_connections.h"

extern "C" {

void ABinderHost_removePublishedServices(void) { binder_host::removePublishedSockets(); }

}  // extern "C"
