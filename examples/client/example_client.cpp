// A client of your own: finds "com.orvane.face.debug.IDebugManager/example" (waiting for it up
// to BINDER_SERVICE_WAIT_MS), sets the overrides of user 10 and reads them back.
#include <android/binder_manager.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <aidl/com/orvane/face/debug/IDebugManager.h>

using aidl::com::orvane::face::debug::IDebugManager;

int main() {
  const char* instance = "com.orvane.face.debug.IDebugManager/example";
  // SpAIBinder takes over the reference the wait returns and releases it on scope exit. A wait
  // that ends without a service surfaces as the null manager tested below.
  ndk::SpAIBinder binder(AServiceManager_waitForService(instance));
  std::shared_ptr<IDebugManager> manager = IDebugManager::fromBinder(binder);
  if (manager == nullptr) {
    fprintf(stderr, "example_client: %s is not running\n", instance);
    // Differs from the 1 used for failed calls, so a script can tell an absent service from a
    // refusing one.
    return 69;
  }

  const std::string text = "hello from example_client";
  bool accepted = false;
  // The blob is the text's 25 bytes with no terminating NUL.
  ndk::ScopedStatus status =
      manager->setUserOverrides(10, std::vector<uint8_t>(text.begin(), text.end()), &accepted);
  if (!status.isOk() || !accepted) {
    fprintf(stderr, "example_client: setUserOverrides failed: %s\n", status.getDescription().c_str());
    return 1;
  }
  std::optional<std::vector<uint8_t>> blob;
  status = manager->getUserOverrides(10, &blob);
  // An OK status may still carry no blob, and the dereferences below need one.
  if (!status.isOk() || !blob) {
    fprintf(stderr, "example_client: getUserOverrides failed: %s\n", status.getDescription().c_str());
    return 1;
  }
  int32_t version = 0;
  status = manager->getInterfaceVersion(&version);
  // The temporary string adds the NUL that %s needs and lives until printf returns.
  printf("example_client: user 10 has \"%s\" (interface version %d)\n",
         std::string(blob->begin(), blob->end()).c_str(), version);
  return 0;
}
