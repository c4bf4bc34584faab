// A minimal client in a process of its own: finds the IDebugManager that
// examples/service/overrides_service.cpp publishes and calls it: reads the interface version,
// sets a user's overrides, reads them back and clears them.
//
//   example_client [INSTANCE]     # default com.orvane.face.debug.IDebugManager/default
//
// Prints each step; exits 0 when every call arrived as sent, 1 when one failed, 69 when no
// process serves INSTANCE in the service directory (BINDER_SERVICE_DIR).
#include <aidl/com/orvane/face/debug/IDebugManager.h>
#include <android/binder_manager.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using ::aidl::com::orvane::face::debug::IDebugManager;
using Blob = std::vector<uint8_t>;
using NullableBlob = std::optional<Blob>;

constexpr char kDefaultInstance[] = "com.orvane.face.debug.IDebugManager/default";
constexpr int kUser = 10;
constexpr int kExitUnavailable = 69;  // sysexits' EX_UNAVAILABLE, as facedebug uses

// Prints the call's outcome; a failed status is described by the library.
bool succeeded(const char* call, const ndk::ScopedStatus& status) {
  if (status.isOk()) return true;
  std::fprintf(stderr, "%s failed: %s\n", call, status.getDescription().c_str());
  return false;
}

std::string text(const NullableBlob& blob) {
  return blob ? "\"" + std::string(blob->begin(), blob->end()) + "\"" : "absent";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: %s [INSTANCE]\n", argv[0]);
    return 2;
  }
  const char* instance = argc == 2 ? argv[1] : kDefaultInstance;
  std::printf("client pid %d\n", static_cast<int>(getpid()));

  // Waits for the service to appear, up to BINDER_SERVICE_WAIT_MS (5 s by default).
  ndk::SpAIBinder binder(AServiceManager_waitForService(instance));
  std::shared_ptr<IDebugManager> manager = IDebugManager::fromBinder(binder);
  if (manager == nullptr) {
    const char* directory = std::getenv("BINDER_SERVICE_DIR");
    std::fprintf(stderr, "no service %s in %s\n", instance,
                 directory ? directory : "the default service directory");
    return kExitUnavailable;
  }

  int32_t version = 0;
  if (!succeeded("getInterfaceVersion", manager->getInterfaceVersion(&version))) return 1;
  std::printf("interface version %d\n", static_cast<int>(version));

  const std::string greeting = "hello from " + std::to_string(getpid());
  bool stored = false;
  if (!succeeded("setUserOverrides",
                 manager->setUserOverrides(kUser, Blob(greeting.begin(), greeting.end()),
                                           &stored))) {
    return 1;
  }
  NullableBlob blob;
  if (!succeeded("getUserOverrides", manager->getUserOverrides(kUser, &blob))) return 1;
  std::printf("user %d overrides: %s\n", kUser, text(blob).c_str());
  bool cleared = false;
  if (!succeeded("clearUserOverrides", manager->clearUserOverrides(kUser, &cleared))) return 1;
  NullableBlob after;
  if (!succeeded("getUserOverrides", manager->getUserOverrides(kUser, &after))) return 1;
  std::printf("user %d overrides after clearing: %s\n", kUser, text(after).c_str());

  const bool as_sent = stored && cleared && blob && *blob == Blob(greeting.begin(), greeting.end()) &&
                       !after;
  std::printf("%s\n", as_sent ? "every call arrived as sent" : "a call went wrong");
  return as_sent ? 0 : 1;
}
