// The process's loopback pair: two session ends joined by a direct hand-over that serves each
// call on the calling thread, so that tests in one process cross the same marshalling
// boundary as two processes do, deterministically.
#include <binder_host/binder_host.h>

#include <memory>
#include <new>
#include <utility>

#include "binder/binder.h"
#include "testing/observation.h"
#include "parcel/parcel.h"
#include "session/session.h"

namespace binder_host {
namespace {

class DirectLink final : public Link {
 public:
  explicit DirectLink(std::weak_ptr<Session> peer) : peer_(std::move(peer)) {}

  binder_status_t deliver(Request request, Frame* reply) override {
    std::shared_ptr<Session> peer = peer_.lock();
    if (peer == nullptr) return STATUS_DEAD_OBJECT;
    return peer->serve(std::move(request), reply);
  }

  void release(uint64_t id, uint64_t count) noexcept override {
    if (std::shared_ptr<Session> peer = peer_.lock()) peer->onRelease(id, count);
  }

 private:
  const std::weak_ptr<Session> peer_;
};

struct LoopbackPair {
  LoopbackPair() {
    serving->attach(std::make_unique<DirectLink>(calling), calling.get());
    calling->attach(std::make_unique<DirectLink>(serving), serving.get());
  }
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
    if (pair.serving->encode(carrier, &frame) != STATUS_OK) return nullptr;
    AParcel arrived;
    if (pair.calling->decode(std::move(frame), &arrived) != STATUS_OK) return nullptr;
    return arrived.binders[0].release();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // extern "C"
