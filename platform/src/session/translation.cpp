// Translation between a parcel of this end and a frame for the other: binders become object
// references by id and back.
#include <new>
#include <optional>

#include "binder/binder.h"
#include "session/session.h"

namespace binder_host {

binder_status_t Session::encodeBinder(AIBinder* binder, ObjectRef* ref) {
  if (binder == nullptr) {
    ref->kind = ObjectRef::Kind::kNull;
    return STATUS_OK;
  }
  if (RemoteBinder* remote = asRemote(binder)) {
    if (remote->session.get() == this) {
      ref->kind = ObjectRef::Kind::kReceiverExport;
      ref->id = remote->remote_id;
      return STATUS_OK;
    }
    if (in_process_peer_ != nullptr && remote->session.get() == in_process_peer_) {
      // The receiver's own stand-in for one of our exports: that export is sent once more.
      if (!exports_.exportAgain(remote->remote_id)) return STATUS_DEAD_OBJECT;
      ref->kind = ObjectRef::Kind::kSenderExport;
      ref->id = remote->remote_id;
      ref->descriptor = remote->descriptor;
      ref->vintf_stable = remote->vintf_stable.load(std::memory_order_acquire);
      return STATUS_OK;
    }
    // A binder of some third end: exported like a local one; calls on it are forwarded, and
    // so is its death.
    if (remote->isDead()) return STATUS_DEAD_OBJECT;
    ref->descriptor = remote->descriptor;
  } else {
    ref->descriptor = binder->clazz.load(std::memory_order_acquire)->descriptor;
  }
  std::optional<uint64_t> id = exports_.exportBinder(binder);
  if (!id) return STATUS_DEAD_OBJECT;
  ref->kind = ObjectRef::Kind::kSenderExport;
  ref->id = *id;
  ref->vintf_stable = binder->vintf_stable.load(std::memory_order_acquire);
  return STATUS_OK;
}

void Session::undoSends(const Frame& frame) noexcept {
  for (const ObjectRef& ref : frame.objects) {
    if (ref.kind == ObjectRef::Kind::kSenderExport) {
      StrongRef dropped;
      [[maybe_unused]] Fault ignored = exports_.dropSends(ref.id, 1, &dropped);
    }
  }
}

binder_status_t Session::encode(AParcel&& parcel, Frame* frame) {
  const std::shared_ptr<Link> l = link();
  return encode(std::move(parcel), l.get(), frame);
}

binder_status_t Session::encode(AParcel&& parcel, const Link* link, Frame* frame) {
  if (isClosed()) return STATUS_DEAD_OBJECT;
  // Checked before anything is exported: the receiver would refuse the frame and close the
  // link, so a too-large call is the caller's error, not a dead peer.
  // The data bound is the lower of the two ends' (the peer's hello says its own).
  const FrameLimits& limits = FrameLimits::process();
  const uint64_t max_data = link != nullptr ? link->maxSendData() : limits.max_data;
  if (parcel.data.size() > max_data || parcel.fds.size() > limits.max_fds ||
      parcel.binders.size() > limits.max_objects) {
    return STATUS_FAILED_TRANSACTION;
  }
  frame->objects.clear();
  frame->objects.reserve(parcel.binders.size());
  frame->keep_alive.reserve(parcel.binders.size());
  for (StrongRef& binder : parcel.binders) {
    ObjectRef ref;
    binder_status_t rc = STATUS_OK;
    try {
      rc = encodeBinder(binder.get(), &ref);
    } catch (const std::bad_alloc&) {
      rc = STATUS_NO_MEMORY;
    }
    if (rc != STATUS_OK) {
      undoSends(*frame);
      frame->objects.clear();
      frame->keep_alive.clear();
      return rc;
    }
    frame->objects.push_back(std::move(ref));  // reserved: cannot throw
    if (binder) frame->keep_alive.push_back(std::move(binder));
  }
  // The parcel is the platform's to consume: its bytes and descriptors move into the frame.
  frame->data = std::move(parcel.data);
  frame->fds = std::move(parcel.fds);
  parcel.binders.clear();
  return STATUS_OK;
}

Fault Session::decode(Frame&& frame, AParcel* parcel, binder_status_t* status) {
  parcel->data = std::move(frame.data);
  // A parcel that answers this one goes back over this link. Nothing answers a reply: it
  // names no source, which spares a reference count's two atomics on every call.
  if (frame.kind != FrameKind::kReply) parcel->source = shared_bytes_;
  parcel->position = 0;
  parcel->binders.clear();
  parcel->binders.reserve(frame.objects.size());
  *status = isClosed() ? STATUS_DEAD_OBJECT : STATUS_OK;
  Fault fault = Fault::kNone;
  // Every entry is looked at even after a failure, so that each send in the frame is counted
  // (and released with the parcel) rather than left exported at the other end.
  for (const ObjectRef& ref : frame.objects) {
    StrongRef binder;
    switch (ref.kind) {
      case ObjectRef::Kind::kNull:
        break;
      case ObjectRef::Kind::kSenderExport:
        try {
          binder = imports_.import(*this, ref);
          if (!binder && *status == STATUS_OK) *status = STATUS_DEAD_OBJECT;
        } catch (const std::bad_alloc&) {
          // The send was not counted, so it is handed back at once.
          dropImportSend(ref.id);
          if (*status == STATUS_OK) *status = STATUS_NO_MEMORY;
        }
        break;
      case ObjectRef::Kind::kReceiverExport:
        binder = exports_.find(ref.id);
        if (!binder && !isClosed() && fault == Fault::kNone) fault = Fault::kUnknownObject;
        break;
    }
    parcel->binders.push_back(std::move(binder));  // reserved: cannot throw
  }
  parcel->fds = std::move(frame.fds);
  return fault;
}

}  // namespace binder_host
