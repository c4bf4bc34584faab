// A session's life: its link, the peer's identity, the notices it sends, and closing.
#include "session/session.h"

#include <syslog.h>

#include <memory>
#include <string>
#include <vector>

namespace binder_host {

Session::~Session() = default;

void Session::attach(std::shared_ptr<Link> link, const LinkDelegate* in_process_peer) {
  MutexLock lock(link_mutex_);
  shared_bytes_ = link != nullptr ? link->sharedBytes() : nullptr;
  link_ = std::move(link);
  in_process_peer_ = in_process_peer;
}

std::shared_ptr<Link> Session::link() const {
  MutexLock lock(link_mutex_);
  return link_;
}

Credentials Session::peer() const {
  auto l = link();
  return l ? l->peer() : Credentials{};
}

void Session::setPeerNonce(std::string nonce) {
  MutexLock lock(link_mutex_);
  peer_nonce_ = std::move(nonce);
}

std::string Session::peerNonce() const {
  MutexLock lock(link_mutex_);
  return peer_nonce_;
}

void Session::onLinkFailed(Fault fault) {
  uint8_t none = 0;
  fault_.compare_exchange_strong(none, static_cast<uint8_t>(fault), std::memory_order_acq_rel);
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  if (fault != Fault::kClosed && fault != Fault::kPeerGone) {
    syslog(LOG_WARNING, "binder: closing the link to pid %d: %s", static_cast<int>(peer().pid),
           describe(fault));
  }
  // Both dropped outside the tables' locks: releasing them may cascade.
  std::vector<StrongRef> imports = imports_.close();
  for (StrongRef& binder : imports) static_cast<RemoteBinder*>(binder.get())->die();
  std::vector<StrongRef> exports = exports_.close();
  imports.clear();
  exports.clear();
  one_way_budget_.dropAll();
  // The link and this session keep each other alive while the link is open.
  std::shared_ptr<Link> dropped;
  {
    MutexLock lock(link_mutex_);
    if (in_process_peer_ == nullptr) dropped = std::move(link_);
  }
}

void Session::close(Fault fault) {
  if (std::shared_ptr<Link> l = link()) {
    l->close(fault);
  } else {
    onLinkFailed(fault);
  }
}

void Session::sendNotice(FrameKind kind, uint64_t target, uint64_t count) noexcept {
  std::shared_ptr<Link> l = link();
  if (l == nullptr) return;
  Frame notice;
  notice.kind = kind;
  notice.target = target;
  notice.count = count;
  try {
    [[maybe_unused]] binder_status_t rc = l->send(std::move(notice));
  } catch (...) {
    // Out of memory: a release lost keeps the object at the other end until the link closes;
    // a death notice lost leaves the third process to learn of it when its call fails.
  }
}

void Session::dropImport(RemoteBinder* binder) noexcept {
  const uint64_t received = imports_.forget(binder);
  if (received != 0) sendNotice(FrameKind::kRelease, binder->remote_id, received);
}

void Session::dropImportSend(uint64_t id) noexcept { sendNotice(FrameKind::kRelease, id, 1); }

void Session::forwardDeath(const AIBinder* binder) noexcept {
  if (std::optional<uint64_t> id = exports_.idOf(binder)) {
    sendNotice(FrameKind::kObjectDied, *id, 0);
  }
}

}  // namespace binder_host
