// Service lookup and failure reporting for the client.
#include "facedebug/connection.h"

#include <android/binder_manager.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/service_names.h"
#include "facedebug/exit_codes.h"

namespace facedebug_cli {

using ::aidl::com::orvane::face::debug::IDebugHost;
using ::aidl::com::orvane::face::debug::IDebugManager;

namespace {

// The platform's own default for BINDER_SERVICE_WAIT_MS.
constexpr long kDefaultWaitMs = 5000;
// How often a waiting lookup looks again: short beside a service's start, cheap (one connect).
constexpr auto kPollInterval = std::chrono::milliseconds(50);

// An unset, empty, malformed or negative value falls back to the default rather than failing:
// "250" gives 250, while "250ms" stops at the m and gives 5000, as does "-1". "0" is accepted and
// leaves no time to wait, so a lookup then checks just once.
long waitMs() {
  const char* text = getenv("BINDER_SERVICE_WAIT_MS");
  if (text == nullptr || text[0] == '\0') return kDefaultWaitMs;
  char* end = nullptr;
  const long value = strtol(text, &end, 10);
  return *end == '\0' && value >= 0 ? value : kDefaultWaitMs;
}

}  // namespace

Lookup Lookup::waitFromNow() {
  // A fixed point on the steady clock, not a duration: copies of this Lookup share it, and setting
  // the system clock does not move it.
  return {true, std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs())};
}

Instances Instances::defaults() {
  return {facedebug_tools::kManagerInstance, facedebug_tools::kHostInstance};
}

Instances Instances::named(const std::string& name) {
  return {std::string(IDebugManager::descriptor) + "/" + name,
          std::string(IDebugHost::descriptor) + "/" + name};
}

ndk::SpAIBinder findService(const std::string& instance, const Lookup& lookup, Report report) {
  // The platform's waitForService has a bound of its own per call; polling checkService keeps
  // every lookup of one command under the command's single deadline.
  ndk::SpAIBinder binder(AServiceManager_checkService(instance.c_str()));
  // The first check has run by now, whatever the lookup says, so a deadline spent on an earlier
  // service still finds one that is already up. In that case no time is left and no waiting line
  // is printed.
  if (binder.get() == nullptr && lookup.wait) {
    // Said once, so that a wait is never silence.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        lookup.deadline - std::chrono::steady_clock::now());
    if (left.count() > 0) {
      fprintf(stderr, "facedebug: waiting up to %lld ms for %s\n",
              static_cast<long long>(left.count()), instance.c_str());
    }
  }
  // Each pass sleeps and then checks, so the last check can fall just after the deadline: with 20
  // ms left it sleeps 50 ms and looks once more.
  while (binder.get() == nullptr && lookup.wait &&
         std::chrono::steady_clock::now() < lookup.deadline) {
    std::this_thread::sleep_for(kPollInterval);
    binder = ndk::SpAIBinder(AServiceManager_checkService(instance.c_str()));
  }
  if (binder.get() == nullptr && report == Report::kMessage) reportNotRunning(instance);
  return binder;
}

void reportNotRunning(const std::string& instance) {
  fprintf(stderr, "facedebug: service %s is not running (is facedebugd started, with the same "
                  "BINDER_SERVICE_DIR?)\n", instance.c_str());
}

// Null means not found or of another interface. Both have been reported on standard error by then,
// so a caller only has to choose its exit code.
std::shared_ptr<IDebugManager> connectManager(const std::string& instance, const Lookup& lookup) {
  ndk::SpAIBinder binder = findService(instance, lookup);
  if (binder.get() == nullptr) return nullptr;
  auto manager = IDebugManager::fromBinder(binder);
  if (manager == nullptr) fprintf(stderr, "facedebug: %s is not an IDebugManager\n", instance.c_str());
  return manager;
}

std::shared_ptr<IDebugHost> connectHost(const std::string& instance, const Lookup& lookup) {
  ndk::SpAIBinder binder = findService(instance, lookup);
  if (binder.get() == nullptr) return nullptr;
  auto host = IDebugHost::fromBinder(binder);
  if (host == nullptr) fprintf(stderr, "facedebug: %s is not an IDebugHost\n", instance.c_str());
  return host;
}

std::string describe(const ndk::ScopedStatus& status) {
  const char* text = AStatus_getDescription(status.get());
  std::string description = text != nullptr ? text : "unknown status";
  // The text is allocated for the caller and must be given back through this call, after it has
  // been copied into the string.
  AStatus_deleteDescription(text);
  return description;
}

int reportFailure(const char* method, const ndk::ScopedStatus& status) {
  fprintf(stderr, "facedebug: %s failed: %s\n", method, describe(status).c_str());
  // Only a dead binder counts as unavailable (69). An exception from a live service, such as
  // EX_SECURITY, gives 1.
  return AStatus_getStatus(status.get()) == STATUS_DEAD_OBJECT ? kExitUnavailable
                                                               : kExitCallFailed;
}

}  // namespace facedebug_cli
