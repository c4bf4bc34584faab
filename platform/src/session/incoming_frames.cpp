// Frames from the other end, in the order they arrive: what must happen in order (ids,
// releases, death notices) happens here, and calls are queued for their binders where order
// demands it.
#include <functional>
#include <memory>

#include "binder/binder.h"
#include "session/decoded_frame.h"
#include "session/session.h"

namespace binder_host {

Fault Session::accept(Frame&& frame, std::unique_ptr<IncomingCall>* decoded) {
  // Read first: a store on every frame would contend for the line between reading threads.
  if (!heard_from_peer_.load(std::memory_order_relaxed)) {
    heard_from_peer_.store(true, std::memory_order_relaxed);
  }
  switch (frame.kind) {
    case FrameKind::kRelease: {
      StrongRef released;
      const Fault fault = exports_.dropSends(frame.target, frame.count, &released);
      // `released` is dropped here, outside the table's lock: it may be the last reference.
      return fault;
    }
    case FrameKind::kObjectDied:
      // An import this end already let go of needs no notice.
      if (StrongRef binder = imports_.find(frame.target)) {
        static_cast<RemoteBinder*>(binder.get())->die();
      }
      return Fault::kNone;
    case FrameKind::kHello:
      // Only the first frame of a connection, read by whoever opened it.
      return Fault::kUnexpectedFrame;
    case FrameKind::kSegmentFree:
    case FrameKind::kSegmentDrop:
    case FrameKind::kLaneOpen:
    case FrameKind::kLaneMoved:
      // The socket link's own notices; they never reach a session.
      return Fault::kUnexpectedFrame;
    default:
      break;
  }
  auto call = std::make_unique<DecodedFrame>();
  call->kind = frame.kind;
  call->reply_tag = frame.reply_tag;
  call->route_tag = frame.route_tag;
  call->code = frame.code;
  call->flags = frame.flags;
  call->status = frame.status;
  call->args = std::move(frame.args);
  if (frame.kind == FrameKind::kDump || frame.kind == FrameKind::kShellCommand) {
    call->fd_slots = frame.count;
    call->fds = std::move(frame.fds);
  }
  const bool has_parcel = frame.kind == FrameKind::kTransaction ||
                          (frame.kind == FrameKind::kReply && frame.status == STATUS_OK);
  if (has_parcel) {
    call->parcel.reset(new AParcel);
    binder_status_t status = STATUS_OK;
    if (Fault fault = decode(std::move(frame), call->parcel.get(), &status);
        fault != Fault::kNone) {
      return fault;
    }
    // This end could not take the objects in (closed, out of memory): the call fails.
    if (status != STATUS_OK) call->status = status;
  }
  if (call->kind != FrameKind::kReply && call->kind != FrameKind::kLookup) {
    call->target = exports_.find(frame.target);
    if (!call->target) {
      // A target that was never exported is a faulty peer; one this end dropped on close is
      // not (the peer could not know).
      return isClosed() ? Fault::kNone : Fault::kUnknownObject;
    }
  }
  return order(std::move(call), decoded);
}

Fault Session::order(std::unique_ptr<DecodedFrame> call, std::unique_ptr<IncomingCall>* run) {
  LocalBinder* local = asLocal(call->target.get());
  if (local == nullptr || call->kind != FrameKind::kTransaction) {
    *run = std::move(call);
    return Fault::kNone;
  }
  // Queued here, by the reader and in arrival order, before another thread can read the next
  // frame: one-way calls to one binder run one at a time, and a stream's calls in the order
  // they were made.
  if ((call->flags & FLAG_ONEWAY) != 0) {
    std::shared_ptr<Session> self = shared_from_this();
    StrongRef target = StrongRef::retain(local);
    auto queued = std::make_shared<WaitingCall>(std::move(call));
    if (!one_way_budget_.enter(queued)) return Fault::kFlooded;
    if (local->one_way.push([self, queued] {
          if (!queued->taken.exchange(true, std::memory_order_acq_rel)) self->serve(*queued->call);
          self->one_way_budget_.leave(queued);
        })) {
      auto drain = std::make_unique<DecodedFrame>();
      drain->drain_queue = true;
      drain->target = std::move(target);
      *run = std::move(drain);
    }
    return Fault::kNone;
  }
  // A two-way call waits behind the one-way calls already queued for its binder. A call nested
  // in one of ours does not: the thread that runs the queue may be the one waiting for it.
  if (call->route_tag == 0 && local->one_way.pushIfBusy([&] {
        std::shared_ptr<DecodedFrame> queued(std::move(call));
        return std::function<void()>(
            [self = shared_from_this(), queued] { self->serve(*queued); });
      })) {
    return Fault::kNone;
  }
  *run = std::move(call);
  return Fault::kNone;
}

}  // namespace binder_host
