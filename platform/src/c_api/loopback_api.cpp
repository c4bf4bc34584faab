// The process's loopback pair: two session ends joined by a LoopbackLink, so that tests in one
// process cross the same marshalling boundary as two processes do, deterministically.
#include <binder_host/loopback.h>

#include <memory>
#include <new>
#include <utility>

#include "binder/binder.h"
#include "parcel/parcel.h"
#include "session/session.h"
#include "testing/observation.h"
#include "transport/loopback_link.h"

namespace binder_host {
namespace {

struct LoopbackPair {
  LoopbackPair() { LoopbackLink::join(serving, calling); }
  // Exports the local binders given to ABinderLoopback_remoteOf.
  const std::shared_ptr<Session> serving = Session::create();
  // Holds the remote binders that stand for them.
  const std::shared_ptr<Session> calling = Session::create();
};

// Never destroyed: binders may still be released from other libraries' exit handlers.
LoopbackPair& loopback() {
  static LoopbackPair* pair = new LoopbackPair;
  return *pair;
}

}  // namespace
}  // namespace binder_host

using binder_host::Call;
using binder_host::observeCall;

extern "C" {

AIBinder* ABinderLoopback_remoteOf(AIBinder* local) {
  observeCall(Call::ABinderLoopback_remoteOf, local == nullptr);
  if (binder_host::asLocal(local) == nullptr) return nullptr;
  try {
    auto& pair = binder_host::loopback();
    // Sent the way a reply carrying `local` would be, so it is counted like any other send.
    AParcel carrier;
    carrier.binders.push_back(binder_host::StrongRef::retain(local));
    binder_host::Frame frame;
    if (pair.serving->encode(std::move(carrier), &frame) != STATUS_OK) return nullptr;
    AParcel arrived;
    binder_status_t status = STATUS_OK;
    if (pair.calling->decode(std::move(frame), &arrived, &status) != binder_host::Fault::kNone ||
        status != STATUS_OK) {
      return nullptr;
    }
    return arrived.binders[0].release();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // extern "C"
