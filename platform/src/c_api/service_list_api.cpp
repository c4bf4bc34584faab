// The host-only listing of the service directory, for tools such as `facedebug list`.
#include <binder_host/services.h>

#include <new>
#include <string>
#include <vector>

#include "process/service_directory.h"

extern "C" binder_status_t ABinderHost_listServices(ABinderHost_onListedService onService,
                                                    void* cookie) {
  if (onService == nullptr) return STATUS_UNEXPECTED_NULL;
  std::vector<binder_host::ListedService> services;
  try {
    using binder_host::ServiceError;
    // As a client finds it: a missing directory is not made, and is no error.
    binder_host::ServiceDirectory dir = binder_host::ServiceDirectory::fromEnvironment();
    ServiceError error = dir.prepare(nullptr, binder_host::DirectoryCreation::kExistingOnly);
    if (error == ServiceError::kOk) error = dir.list(&services);
    switch (error) {
      case ServiceError::kOk:
        break;
      case ServiceError::kNotFound:
        return STATUS_OK;
      case ServiceError::kRefusedDirectory:
        return STATUS_PERMISSION_DENIED;
      default:
        return STATUS_UNKNOWN_ERROR;
    }
  } catch (const std::bad_alloc&) {
    return STATUS_NO_MEMORY;
  }
  for (const binder_host::ListedService& service : services) {
    const ABinderHost_ListedService listed = {service.instance.c_str(), service.live,
                                              service.pid, service.uid};
    onService(&listed, cookie);
  }
  return STATUS_OK;
}
