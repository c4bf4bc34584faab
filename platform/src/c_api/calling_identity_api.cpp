// The calling identity: who made the call that this thread is serving.
#include <android/binder_ibinder.h>

#include "session/calling_identity.h"
#include "testing/observation.h"

using binder_host::Call;
using binder_host::observeCall;

extern "C" {

uid_t AIBinder_getCallingUid(void) {
  observeCall(Call::AIBinder_getCallingUid);
  return binder_host::CallingIdentityScope::current().uid;
}

pid_t AIBinder_getCallingPid(void) {
  observeCall(Call::AIBinder_getCallingPid);
  return binder_host::CallingIdentityScope::current().pid;
}

}  // extern "C"
