/*
 * Keeps the calls being served on a thread as a linked list through the scope objects themselves,
 * innermost first. Being per thread it needs no lock, but scopes must end on the thread that made
 * them, in reverse order.
 */
#include "transport/link.h"

namespace binder_host {
namespace {
thread_local IncomingCallScope* t_innermost = nullptr;
}  // namespace

IncomingCallScope::IncomingCallScope(const Link* link, uint64_t reply_tag, bool closable) noexcept
    : link_(link), reply_tag_(reply_tag), outer_(t_innermost), closable_(closable) {
  t_innermost = this;
}

IncomingCallScope::~IncomingCallScope() { t_innermost = outer_; }

uint64_t IncomingCallScope::routeFor(const Link* link) noexcept {
  // With call 5 and, nested in it, call 9 from the same link, this gives 9; scopes of other links
  // are skipped.
  for (const IncomingCallScope* scope = t_innermost; scope != nullptr; scope = scope->outer_) {
    if (scope->link_ == link) return scope->reply_tag_;
  }
  return 0;
}

bool IncomingCallScope::requestDisconnect() noexcept {
  IncomingCallScope* scope = t_innermost;
  if (scope == nullptr || !scope->closable_) return false;
  scope->disconnect_requested_ = true;
  return true;
}

}  // namespace binder_host
