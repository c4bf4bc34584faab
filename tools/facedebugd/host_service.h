// HostService: facedebugd's IDebugHost.
//
//   registerCallback      keeps the callback (once per binder), linked to its death;
//   unregister            removes the callbacks that the calling process registered;
//   consumeLatentStreams  hands every waiting stream, in arrival order, to the callback.
// A null callback is ignored with a log line. The methods are one-way, so a caller that the
// AccessPolicy refuses learns nothing: the refusal is logged with its uid (at a bounded rate),
// and a caller refused past RefusalBound's limit is disconnected.
//
// Thread-safe.
#pragma once

#include <aidl/com/orvane/face/debug/IDebugHost.h>

#include "facedebugd/access_policy.h"
#include "facedebugd/callback_registry.h"
#include "facedebugd/refusal_bound.h"
#include "facedebugd/refusal_log.h"
#include "facedebugd/stream_host.h"

namespace facedebugd {

class HostService : public ::aidl::com::orvane::face::debug::BnDebugHost {
 public:
  using Callback = std::shared_ptr<::aidl::com::orvane::face::debug::IStreamCallback>;

  // Borrows `registry` and `streams`, which must outlive the service.
  HostService(CallbackRegistry& registry, StreamHost& streams, AccessPolicy policy)
      : registry_(registry), streams_(streams), policy_(std::move(policy)) {}

  ::ndk::ScopedStatus registerCallback(const Callback& callback) override;
  ::ndk::ScopedStatus unregister() override;
  ::ndk::ScopedStatus consumeLatentStreams(const Callback& callback) override;
  binder_status_t dump(int fd, const char** args, uint32_t numArgs) override;

 private:
  bool allowed(const char* method) const;

  CallbackRegistry& registry_;
  StreamHost& streams_;
  const AccessPolicy policy_;
  mutable RefusalLog refusals_;
  mutable RefusalBound bound_;
};

}  // namespace facedebugd
