// Services by name: publishing one, and getting one from another process.
#include <android/binder_manager.h>
#include <syslog.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "base/limits.h"
#include "base/printable.h"
#include "binder/binder.h"
#include "process/service_connections.h"
#include "testing/observation.h"

using binder_host::Call;
using binder_host::observeCall;

namespace {

// The pause between two lookups in wait(), so a service that appears during a pause is noticed
// about 10 ms late at worst, plus the lookup's own time.
constexpr auto kPollInterval = std::chrono::milliseconds(10);

// Reads the environment on every call. The whole text must be a decimal number: "250" gives 250 ms
// and "0" is valid, while "5s", "-1" and an empty value fall back to the default.
std::chrono::milliseconds serviceWait() {
  const char* text = std::getenv("BINDER_SERVICE_WAIT_MS");
  if (text == nullptr || *text == '\0') return std::chrono::milliseconds(binder_host::kDefaultServiceWaitMs);
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0) return std::chrono::milliseconds(binder_host::kDefaultServiceWaitMs);
  return std::chrono::milliseconds(value);
}

AIBinder* check(const char* instance) {
  if (instance == nullptr) return nullptr;
  try {
    return binder_host::connectToService(instance).release();
  } catch (const std::bad_alloc&) {
    // Null here looks the same as a service that was not found, so wait() keeps polling after a
    // failed allocation.
    return nullptr;
  }
}

AIBinder* wait(const char* instance) {
  if (instance == nullptr) return nullptr;
  const std::chrono::milliseconds waited = serviceWait();
  const auto deadline = std::chrono::steady_clock::now() + waited;
  for (;;) {
    // The lookup precedes the deadline check, so a wait of 0 still tries once. With 25 ms and
    // instant lookups, tries fall at about 0, 10, 20 and 30 ms.
    if (AIBinder* binder = check(instance)) return binder;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kPollInterval);
  }
  // One line, so that a caller's silent wait has a name and a length in the log.
  syslog(LOG_WARNING, "binder: service %s did not appear within %lld ms (BINDER_SERVICE_WAIT_MS)",
         binder_host::printable(instance, 1024).c_str(), static_cast<long long>(waited.count()));
  return nullptr;
}

}  // namespace

extern "C" {

binder_exception_t AServiceManager_addService(AIBinder* binder, const char* instance) {
  observeCall(Call::AServiceManager_addService, binder == nullptr);
  // Only an object of this process can be published; a remote binder is refused like a null
  // argument.
  if (binder == nullptr || instance == nullptr || binder->isRemote()) return EX_ILLEGAL_ARGUMENT;
  try {
    return binder_host::publishService(binder, instance);
  } catch (const std::bad_alloc&) {
    return EX_TRANSACTION_FAILED;
  }
}

AIBinder* AServiceManager_checkService(const char* instance) {
  observeCall(Call::AServiceManager_checkService, instance == nullptr);
  return check(instance);
}

AIBinder* AServiceManager_getService(const char* instance) {
  observeCall(Call::AServiceManager_getService, instance == nullptr);
  return wait(instance);
}

// Shares wait() with AServiceManager_getService, so this too gives up at the deadline and returns
// null.
AIBinder* AServiceManager_waitForService(const char* instance) {
  observeCall(Call::AServiceManager_waitForService, instance == nullptr);
  return wait(instance);
}

}  // extern "C"
