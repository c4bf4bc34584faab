// The seam between a session and whatever carries its frames to the other end: the loopback
// in one process (loopback_link.h), or a Unix-domain socket between two (socket_link.h).
//
// A link writes frames and hands what arrives to its delegate: accept() in the order frames
// arrive, then run() for each call on the thread the link picks; onLinkFailed() once when it
// fails. A two-way call's reply goes back to the thread that waits for it.
#pragma once

#include <sys/types.h>

#include <memory>

#include "parcel/byte_buffer.h"
#include "transport/fault.h"
#include "transport/frame.h"
#include "transport/frame_codec.h"

namespace binder_host {

// A frame that the delegate decoded: a call it will run, or a reply for a waiting call. The
// link only moves it between threads.
class IncomingCall {
 public:
  virtual ~IncomingCall() = default;
};

class Link;

class LinkDelegate {
 public:
  virtual ~LinkDelegate() = default;
  // Every frame, in arrival order, on the thread that read it. Applies what must happen in
  // order (object ids, releases, death notices) and returns the decoded call to run or reply
  // to hand to its waiting call, if any. A fault closes the link.
  [[nodiscard]] virtual Fault accept(Frame&& frame, std::unique_ptr<IncomingCall>* call) = 0;
  // Runs a call that accept() returned. A two-way call is answered with Link::send() of a
  // kReply that repeats its reply_tag, from this thread or later from another.
  virtual void run(std::unique_ptr<IncomingCall> call) = 0;
  // The link has failed or closed; called once.
  virtual void onLinkFailed(Fault fault) = 0;
  // The link that carries this end's frames, and the other end itself when it is a delegate in
  // this process (null otherwise). Called once by whoever makes the link, before it is used.
  virtual void attach(std::shared_ptr<Link> link, const LinkDelegate* in_process_peer) = 0;
};

struct Credentials {
  uid_t uid = 0;
  pid_t pid = 0;
};

class Link {
 public:
  virtual ~Link() = default;
  // Sends a two-way request (its reply_tag is the link's to set) and waits on this thread for
  // the reply, serving here the calls that arrive for this thread meanwhile (a handler on the
  // other end calling back). STATUS_DEAD_OBJECT once the link has failed, also for a call
  // already waiting; STATUS_FAILED_TRANSACTION when the frame exceeds the limits.
  [[nodiscard]] virtual binder_status_t call(Frame&& request,
                                             std::unique_ptr<IncomingCall>* reply) = 0;
  // Sends a frame that gets no answer: a one-way call, a reply, a release, a death notice.
  [[nodiscard]] virtual binder_status_t send(Frame&& frame) = 0;
  // Closes both ends. The delegate hears onLinkFailed(fault) once, if it has not already.
  virtual void close(Fault fault) noexcept = 0;
  // Who is at the other end, as the kernel reported it (this process for the loopback).
  virtual Credentials peer() const = 0;
  // Where parcels bound for the other end take large storage, so that it travels without a
  // copy; null when the link carries every byte itself (the loopback).
  virtual std::shared_ptr<SharedBytesSource> sharedBytes() const { return nullptr; }
  // The most parcel bytes a frame to the other end may carry: the lower of this process's
  // BINDER_TRANSACTION_LIMIT and the peer's, once the peer has said its own.
  virtual uint64_t maxSendData() const { return FrameLimits::process().max_data; }
};

// The call being served on this thread, so that a call it makes on the same link is routed
// back to the thread waiting at the other end. Scopes nest.
class IncomingCallScope {
 public:
  // `closable`: whether the handler may ask for its link to be closed (not on the loopback).
  IncomingCallScope(const Link* link, uint64_t reply_tag, bool closable) noexcept;
  ~IncomingCallScope();
  IncomingCallScope(const IncomingCallScope&) = delete;
  IncomingCallScope& operator=(const IncomingCallScope&) = delete;

  // The reply_tag of the innermost call served on this thread that came over `link`; 0 if none.
  static uint64_t routeFor(const Link* link) noexcept;
  // Marks the innermost call served on this thread so that whoever serves it closes its link
  // once the call is answered. False, and nothing marked, when there is none or it is not
  // closable.
  static bool requestDisconnect() noexcept;
  // Whether the handler asked for this call's link to be closed.
  bool disconnectRequested() const noexcept { return disconnect_requested_; }

 private:
  const Link* link_;
  uint64_t reply_tag_;
  IncomingCallScope* outer_;
  const bool closable_;
  bool disconnect_requested_ = false;  // only this thread touches it
};

}  // namespace binder_host
