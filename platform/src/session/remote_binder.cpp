#include "session/remote_binder.h"

#include "session/session.h"

namespace binder_host {

RemoteBinder::RemoteBinder(std::shared_ptr<Session> session_in, uint64_t remote_id_in,
                           std::string descriptor_in, bool vintf_stable_in)
    : AIBinder(nullptr),
      session(std::move(session_in)),
      remote_id(remote_id_in),
      descriptor(std::move(descriptor_in)) {
  vintf_stable.store(vintf_stable_in, std::memory_order_relaxed);
}

void RemoteBinder::onLastStrongRef() noexcept { session->dropImport(this); }

binder_status_t RemoteBinder::transact(transaction_code_t code, std::unique_ptr<AParcel> in,
                                       binder_flags_t flags, std::unique_ptr<AParcel>* out) {
  if (isDead()) return STATUS_DEAD_OBJECT;
  return session->transact(*this, code, std::move(in), flags, out);
}

binder_status_t RemoteBinder::dump(int fd, const char** args, uint32_t num_args) {
  if (isDead()) return STATUS_DEAD_OBJECT;
  return session->dump(*this, fd, args, num_args);
}

binder_status_t RemoteBinder::shellCommand(int in, int out, int err, const char** argv,
                                           uint32_t argc) {
  if (isDead()) return STATUS_DEAD_OBJECT;
  return session->shellCommand(*this, in, out, err, argv, argc);
}

binder_status_t RemoteBinder::ping() {
  if (isDead()) return STATUS_DEAD_OBJECT;
  return session->ping(*this);
}

void RemoteBinder::die() noexcept {
  if (dead_.exchange(true, std::memory_order_acq_rel)) return;
  try {
    deliverDeath(death_links.takeForDeath());
  } catch (...) {
    // Out of memory while posting the notices: they are lost, the binder is dead all the same.
  }
  // A process that forwards this object to others tells them, so that a third process never
  // holds a silently broken binder.
  for (const std::shared_ptr<Session>& other : Session::open()) {
    if (other.get() != session.get()) other->forwardDeath(this);
  }
}

}  // namespace binder_host
