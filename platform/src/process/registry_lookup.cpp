// A peer's lookup over a link it already has is answered from this process's registry.
#include "process/service_registry.h"
#include "session/service_lookup.h"

namespace binder_host {
namespace {

StrongRef findForPeer(const std::string& name, uid_t peer_uid) {
  return ServiceRegistry::instance().findFor(name, peer_uid);
}

// At load, before any session can serve a lookup. The internals are an object library, so this
// file is linked into everything that has a session.
[[maybe_unused]] const bool g_installed = (installServiceLookup(&findForPeer), true);

}  // namespace
}  // namespace binder_host
