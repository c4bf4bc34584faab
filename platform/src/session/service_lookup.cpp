#include "session/service_lookup.h"

#include <atomic>

namespace binder_host {
namespace {
// Constant-initialised, so that an installation from another file's static initialiser holds.
std::atomic<ServiceLookup> g_lookup{nullptr};
}  // namespace

void installServiceLookup(ServiceLookup lookup) noexcept {
  g_lookup.store(lookup, std::memory_order_release);
}

StrongRef lookUpService(const std::string& name, uid_t peer_uid) {
  ServiceLookup lookup = g_lookup.load(std::memory_order_acquire);
  return lookup != nullptr ? lookup(name, peer_uid) : StrongRef{};
}

}  // namespace binder_host
