// Service lookup and failure reporting for the client.
#include "facedebug/connection.h"

#include <android/binder_manager.h>

#include <cstdio>

#include "common/service_names.h"
#include "facedebug/exit_codes.h"

namespace facedebug_cli {

using ::aidl::com::orvane::face::debug::IDebugHost;
using ::aidl::com::orvane::face::debug::IDebugManager;

ndk::SpAIBinder findService(const char* instance, Lookup lookup) {
  ndk::SpAIBinder binder(lookup == Lookup::kWait ? AServiceManager_waitForService(instance)
                                                 : AServiceManager_checkService(instance));
  if (binder.get() == nullptr) {
    fprintf(stderr, "facedebug: service %s is not running (is facedebugd started, with the same "
                    "BINDER_SERVICE_DIR?)\n", instance);
  }
  return binder;
}

std::shared_ptr<IDebugManager> connectManager(Lookup lookup) {
  ndk::SpAIBinder binder = findService(facedebug_tools::kManagerInstance, lookup);
  if (binder.get() == nullptr) return nullptr;
  auto manager = IDebugManager::fromBinder(binder);
  if (manager == nullptr) {
    fprintf(stderr, "facedebug: %s is not an IDebugManager\n", facedebug_tools::kManagerInstance);
  }
  return manager;
}

std::shared_ptr<IDebugHost> connectHost(Lookup lookup) {
  ndk::SpAIBinder binder = findService(facedebug_tools::kHostInstance, lookup);
  if (binder.get() == nullptr) return nullptr;
  auto host = IDebugHost::fromBinder(binder);
  if (host == nullptr) {
    fprintf(stderr, "facedebug: %s is not an IDebugHost\n", facedebug_tools::kHostInstance);
  }
  return host;
}

std::string describe(const ndk::ScopedStatus& status) {
  const char* text = AStatus_getDescription(status.get());
  std::string description = text != nullptr ? text : "unknown status";
  AStatus_deleteDescription(text);
  return description;
}

int reportFailure(const char* method, const ndk::ScopedStatus& status) {
  fprintf(stderr, "facedebug: %s failed: %s\n", method, describe(status).c_str());
  return AStatus_getStatus(status.get()) == STATUS_DEAD_OBJECT ? kExitUnavailable
                                                               : kExitCallFailed;
}

}  // namespace facedebug_cli
