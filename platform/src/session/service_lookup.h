// How a session answers a peer that asks for a service by name (a kLookup frame). The services
// are the process's to publish, so the process layer installs the answer; the session itself
// knows no registry.
//
// Example (once, in the process layer, before any session serves):
//   installServiceLookup(&answerFromRegistry);  // StrongRef answerFromRegistry(name, uid)
//
// Thread-safe.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/binder_ref.h"

namespace binder_host {

// The service `name` for a peer of user `peer_uid`; null when there is none that the peer may
// reach. Must not throw.
using ServiceLookup = StrongRef (*)(const std::string& name, uid_t peer_uid);

// Replaces the answer; until one is installed every lookup finds nothing.
void installServiceLookup(ServiceLookup lookup) noexcept;
// The installed answer for `name`, or null.
[[nodiscard]] StrongRef lookUpService(const std::string& name, uid_t peer_uid);

}  // namespace binder_host
