// Serving a call of the other end: on the thread the link picks, with the caller's identity
// and route set, and its reply sent back.
#include <bit>
#include <new>
#include <string>
#include <vector>

#include "binder/binder.h"
#include "session/calling_identity.h"
#include "session/decoded_frame.h"
#include "session/service_lookup.h"
#include "session/session.h"
#include "trace/trace.h"

namespace binder_host {
namespace {

// The descriptor of slot `slot`, or -1 when the caller sent none there.
int slotFd(const DecodedFrame& call, int slot) {
  if ((call.fd_slots & (uint64_t{1} << slot)) == 0) return -1;
  const auto below = call.fd_slots & ((uint64_t{1} << slot) - 1);
  return call.fds[static_cast<size_t>(std::popcount(below))].get();
}

}  // namespace

void Session::run(std::unique_ptr<IncomingCall> incoming) {
  auto* call = static_cast<DecodedFrame*>(incoming.get());
  if (call->drain_queue) {
    asLocal(call->target.get())->one_way.drain();
    return;
  }
  serve(*call);
}

void Session::sendReply(Link& link, uint64_t reply_tag, binder_status_t status,
                        std::unique_ptr<AParcel> reply) {
  Frame frame;
  frame.kind = FrameKind::kReply;
  frame.reply_tag = reply_tag;
  frame.status = status;
  if (status == STATUS_OK && reply != nullptr) {
    if (auto rc = encode(std::move(*reply), &link, &frame); rc != STATUS_OK) {
      frame = Frame{};
      frame.kind = FrameKind::kReply;
      frame.reply_tag = reply_tag;
      frame.status = rc;
    }
  }
  // A reply that cannot be written means the link has failed; the caller hears that.
  [[maybe_unused]] binder_status_t rc = link.send(std::move(frame));
}

void Session::serve(DecodedFrame& call) noexcept {
  const bool one_way = call.kind == FrameKind::kTransaction && (call.flags & FLAG_ONEWAY) != 0;
  std::shared_ptr<Link> l = link();
  if (l == nullptr) return;
  CallingIdentityScope identity(*l);
  // The loopback has no peer to cut off: both its ends are this process. A one-way call's tag
  // names it for the traces only: nobody waits on it at the other end.
  IncomingCallScope scope(l.get(), one_way ? 0 : call.reply_tag, in_process_peer_ == nullptr);
  binder_status_t rc = call.status;
  std::unique_ptr<AParcel> reply;
  try {
    if (rc == STATUS_OK) {
      std::vector<const char*> argv;
      argv.reserve(call.args.size());
      for (const auto& arg : call.args) argv.push_back(arg.c_str());
      const auto argc = static_cast<uint32_t>(argv.size());
      switch (call.kind) {
        case FrameKind::kTransaction:
          if (call.code == kPingTransaction) {
            rc = STATUS_OK;
            break;
          }
          {
            CallTrace trace(TraceDirection::kServe, call.target.get(), call.code, call.flags,
                            call.parcel.get(), call.reply_tag);
            rc = call.target.get()->transact(call.code, std::move(call.parcel), call.flags, &reply);
            trace.finish(rc, reply.get());
          }
          break;
        case FrameKind::kDump: {
          CallTrace trace(TraceDirection::kServe, call.target.get(), TraceCommand::kDump, argc,
                          call.reply_tag);
          rc = call.target.get()->dump(slotFd(call, 0), argv.data(), argc);
          trace.finish(rc, nullptr);
          break;
        }
        case FrameKind::kShellCommand: {
          CallTrace trace(TraceDirection::kServe, call.target.get(), TraceCommand::kShellCommand,
                          argc, call.reply_tag);
          rc = call.target.get()->shellCommand(slotFd(call, 0), slotFd(call, 1), slotFd(call, 2),
                                         argv.data(), argc);
          trace.finish(rc, nullptr);
          break;
        }
        case FrameKind::kLookup: {
          StrongRef service = lookUpService(call.args[0], l->peer().uid);
          if (!service) {
            rc = STATUS_NAME_NOT_FOUND;
            break;
          }
          reply.reset(new AParcel);
          reply->binders.push_back(std::move(service));
          rc = STATUS_OK;
          break;
        }
        default:
          rc = STATUS_BAD_VALUE;
          break;
      }
    }
  } catch (const std::bad_alloc&) {
    rc = STATUS_NO_MEMORY;
  }
  // As between processes, the caller of a one-way call never learns how it went.
  if (!one_way) {
    try {
      sendReply(*l, call.reply_tag, rc, std::move(reply));
    } catch (const std::bad_alloc&) {
      // The caller waits until the link fails; closing it now tells the caller at once.
      l->close(Fault::kIoError);
    }
  }
  // Only now, with the handler done and its answer written, so that the caller reads the
  // answer before the end of the connection.
  if (scope.disconnectRequested()) l->close(Fault::kClosed);
}

}  // namespace binder_host
