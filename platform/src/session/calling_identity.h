// Who made the call that this thread is serving, for AIBinder_getCallingUid/Pid.
#pragma once

#include <sys/types.h>

#include "transport/link.h"

namespace binder_host {

// Sets the calling identity for the scope of one incoming call. Scopes nest.
class CallingIdentityScope {
 public:
  // The caller is `link`'s peer, asked only when a handler wants it: the loopback's answer
  // costs two system calls, which most calls would pay for nothing. `link` outlives the scope.
  explicit CallingIdentityScope(const Link& link) noexcept;
  ~CallingIdentityScope();
  CallingIdentityScope(const CallingIdentityScope&) = delete;
  CallingIdentityScope& operator=(const CallingIdentityScope&) = delete;

  // The innermost scope's caller, or this process outside any.
  static Credentials current() noexcept;

 private:
  const Link& link_;
  CallingIdentityScope* outer_;
};

}  // namespace binder_host
