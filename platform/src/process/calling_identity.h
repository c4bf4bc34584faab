// Who made the call that this thread is serving, for AIBinder_getCallingUid/Pid.
#pragma once

#include <sys/types.h>

#include "transport/link.h"

namespace binder_host {

// Sets the calling identity for the scope of one incoming call. Scopes nest.
class CallingIdentityScope {
 public:
  explicit CallingIdentityScope(const Credentials& caller) noexcept;
  ~CallingIdentityScope();
  CallingIdentityScope(const CallingIdentityScope&) = delete;
  CallingIdentityScope& operator=(const CallingIdentityScope&) = delete;

  // The innermost scope's caller, or this process outside any.
  static Credentials current() noexcept;

 private:
  Credentials caller_;
  CallingIdentityScope* outer_;
};

}  // namespace binder_host
