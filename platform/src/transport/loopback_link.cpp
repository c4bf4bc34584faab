/*
 * Joins two delegates in one process by direct calls: a sent frame is encoded, decoded again and
 * given to the peer's delegate on the sending thread. A handler that answers at once thus runs
 * inside the caller's deliver(), and its reply fills the caller's entry in pending_ before call()
 * begins to wait. A reply sent later from another thread wakes the caller through replied_. A
 * fault at either end fails both.
 */
#include "transport/loopback_link.h"

#include <unistd.h>

#include "transport/frame_codec.h"
#include "transport/head_storage.h"
#include "transport/transaction_id.h"

namespace binder_host {

void LoopbackLink::join(const std::shared_ptr<LinkDelegate>& a,
                        const std::shared_ptr<LinkDelegate>& b, Peers peers) {
  // A link receives for the delegate it is built with: a sends on to_b, whose peer to_a hands the
  // frame to b.
  std::shared_ptr<LoopbackLink> to_b(new LoopbackLink(a));
  std::shared_ptr<LoopbackLink> to_a(new LoopbackLink(b));
  to_b->peer_ = to_a;
  to_a->peer_ = to_b;
  const bool in_process = peers == Peers::kInProcess;
  a->attach(to_b, in_process ? b.get() : nullptr);
  b->attach(to_a, in_process ? a.get() : nullptr);
}

binder_status_t LoopbackLink::deliver(Frame frame) {
  std::shared_ptr<LoopbackLink> peer = peer_.lock();
  if (peer == nullptr) return STATUS_DEAD_OBJECT;
  {
    // Held for the check only: a reply delivered on this thread comes back to this link and takes
    // the same mutex.
    MutexLock lock(mutex_);
    if (failed_) return STATUS_DEAD_OBJECT;
  }
  // Through the same codec as a socket, so every in-process test checks it too.
  const FrameLimits& limits = FrameLimits::process();
  // Given back once decoded, before the other end can deliver on this thread (its reply, a
  // nested call).
  std::vector<uint8_t> head = takeHeadStorage();
  // Exceeding the limits fails this send alone, while a decoding fault below closes both ends.
  if (auto rc = encodeHead(frame, limits, &head); rc != STATUS_OK) return rc;
  Frame arrived;
  const Fault fault =
      decodeFrame(head, std::move(frame.data), std::move(frame.fds), limits, &arrived);
  keepHeadStorage(head);
  if (fault != Fault::kNone) {
    close(fault);
    return STATUS_DEAD_OBJECT;
  }
  // `frame` still holds the sender's references (keep_alive) until the other end has taken
  // the frame in.
  peer->receive(std::move(arrived));
  return STATUS_OK;
}

void LoopbackLink::receive(Frame frame) {
  std::shared_ptr<LinkDelegate> delegate = delegate_.lock();
  if (delegate == nullptr) return;
  // Read before accept() is given the frame to move from.
  const FrameKind kind = frame.kind;
  const uint64_t reply_tag = frame.reply_tag;
  std::unique_ptr<IncomingCall> decoded;
  if (Fault fault = delegate->accept(std::move(frame), &decoded); fault != Fault::kNone) {
    close(fault);
    return;
  }
  if (kind != FrameKind::kReply) {
    if (decoded != nullptr) delegate->run(std::move(decoded));
    return;
  }
  bool unexpected = false;
  {
    MutexLock lock(mutex_);
    auto waiting = findPending(reply_tag);
    // No entry means that nobody waits for this tag, a filled one that it was already answered.
    // close() must wait until the lock is dropped, as fail() takes it again.
    if (waiting == pending_.end() || waiting->second != nullptr) {
      unexpected = true;
    } else {
      waiting->second = std::move(decoded);
    }
  }
  if (unexpected) {
    close(Fault::kUnexpectedFrame);
    return;
  }
  replied_.notify_all();
}

binder_status_t LoopbackLink::call(Frame&& request, std::unique_ptr<IncomingCall>* reply) {
  const uint64_t tag = newTransactionId();
  request.reply_tag = tag;
  request.route_tag = 0;
  {
    MutexLock lock(mutex_);
    if (failed_) return STATUS_DEAD_OBJECT;
    // Entered before the frame is sent, since the reply can arrive inside deliver().
    pending_.emplace_back(tag, nullptr);
  }
  binder_status_t rc = deliver(std::move(request));
  MutexLock lock(mutex_);
  if (rc == STATUS_OK) {
    // Usually answered already: the other end served the call on this thread.
    while (!failed_ && findPending(tag)->second == nullptr) lock.wait(replied_);
  }
  // Looked up afresh, as other threads' calls may have shifted the vector during the wait. The
  // last entry then fills the gap, and this happens on a failed send too.
  auto entry = findPending(tag);
  std::unique_ptr<IncomingCall> answer = std::move(entry->second);
  *entry = std::move(pending_.back());
  pending_.pop_back();
  if (rc != STATUS_OK) return rc;
  // Still empty only if the link failed; a reply that came before the failure is returned.
  if (answer == nullptr) return STATUS_DEAD_OBJECT;
  *reply = std::move(answer);
  return STATUS_OK;
}

std::vector<std::pair<uint64_t, std::unique_ptr<IncomingCall>>>::iterator
LoopbackLink::findPending(uint64_t tag) {
  auto it = pending_.begin();
  while (it != pending_.end() && it->first != tag) ++it;
  return it;
}

binder_status_t LoopbackLink::send(Frame&& frame) { return deliver(std::move(frame)); }

void LoopbackLink::fail(Fault fault) noexcept {
  {
    // The first caller to set failed_ goes on, so the delegate hears of one failure only, and
    // hears it without the lock held.
    MutexLock lock(mutex_);
    if (failed_) return;
    failed_ = true;
  }
  replied_.notify_all();
  if (std::shared_ptr<LinkDelegate> delegate = delegate_.lock()) delegate->onLinkFailed(fault);
}

void LoopbackLink::close(Fault fault) noexcept {
  fail(fault);
  // Calls fail(), not close(), which would call back here without end.
  if (std::shared_ptr<LoopbackLink> peer = peer_.lock()) peer->fail(fault);
}

Credentials LoopbackLink::peer() const { return Credentials{::getuid(), ::getpid()}; }

}  // namespace binder_host
