// Ping: whether a binder's object can still answer.
#include <android/binder_ibinder.h>

#include <new>

#include "binder/binder.h"
#include "testing/observation.h"

using binder_host::Call;
using binder_host::enterCall;

extern "C" {

binder_status_t AIBinder_ping(AIBinder* binder) {
  if (auto rc = enterCall(Call::AIBinder_ping, binder == nullptr); rc != STATUS_OK) return rc;
  if (binder == nullptr) return STATUS_UNEXPECTED_NULL;
  try {
    return binder->ping();
  } catch (const std::bad_alloc&) {
    return STATUS_NO_MEMORY;
  }
}

}  // extern "C"
