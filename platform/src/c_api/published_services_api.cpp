// The host-only calls on this process's published sockets and its service directory.
#include <binder_host/services.h>

#include <cstring>
#include <string>

#include "process/service_connections.h"
#include "process/service_directory.h"

extern "C" {

void ABinderHost_removePublishedServices(void) { binder_host::removePublishedSockets(); }

size_t ABinderHost_serviceDirectoryPath(char* buffer, size_t size) {
  const std::string path = binder_host::ServiceDirectory::defaultPath();
  if (buffer != nullptr && path.size() < size) std::memcpy(buffer, path.c_str(), path.size() + 1);
  return path.size();
}

}  // extern "C"
