// Listing the service directory through the platform, which probes each socket and reads each
// name in full.
#include "facedebug/service_list.h"

#include <android/binder_status.h>
#include <binder_host/services.h>

#include <new>

namespace facedebug_cli {

namespace {

struct Collected {
  std::vector<ServiceEntry> entries;
  bool out_of_memory = false;
};

// Called by the platform, through C: nothing may leave it as an exception.
void collect(const ABinderHost_ListedService* service, void* cookie) {
  auto* collected = static_cast<Collected*>(cookie);
  try {
    ServiceEntry entry;
    entry.name = service->instance;
    entry.live = service->live;
    entry.pid = service->pid;
    entry.uid = service->uid;
    collected->entries.push_back(std::move(entry));
  } catch (const std::bad_alloc&) {
    collected->out_of_memory = true;
  }
}

}  // namespace

std::string serviceDirectoryPath() {
  std::string path(ABinderHost_serviceDirectoryPath(nullptr, 0), '\0');
  ABinderHost_serviceDirectoryPath(path.data(), path.size() + 1);
  return path;
}

std::vector<ServiceEntry> listServices(std::string* error) {
  Collected collected;
  binder_status_t status = ABinderHost_listServices(&collect, &collected);
  if (status == STATUS_OK && collected.out_of_memory) status = STATUS_NO_MEMORY;
  if (status != STATUS_OK) {
    // The platform has logged the reason of a refused directory or a failed call.
    const char* why = status == STATUS_PERMISSION_DENIED ? "the directory is refused"
                      : status == STATUS_NO_MEMORY        ? "out of memory"
                                                          : "a system call failed";
    *error = "cannot list the services in " + serviceDirectoryPath() + ": " + why;
    return {};
  }
  return std::move(collected.entries);
}

}  // namespace facedebug_cli
