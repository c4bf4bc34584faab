/*
 * Keeps a per-thread stack of callers linked through the scopes themselves: construction pushes
 * and destruction restores the outer one, so scopes must end in reverse order on their own thread.
 */
#include "session/calling_identity.h"

#include <unistd.h>

namespace binder_host {
namespace {
thread_local CallingIdentityScope* t_identity = nullptr;
}  // namespace

CallingIdentityScope::CallingIdentityScope(const Link& link) noexcept
    : link_(link), outer_(t_identity) {
  t_identity = this;
}

CallingIdentityScope::~CallingIdentityScope() { t_identity = outer_; }

Credentials CallingIdentityScope::current() noexcept {
  if (t_identity != nullptr) return t_identity->link_.peer();
  return Credentials{::getuid(), ::getpid()};
}

}  // namespace binder_host
