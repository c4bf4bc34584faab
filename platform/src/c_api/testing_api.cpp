// The test seams of <binder_host/testing.h>: what a test may read or arrange that no user can.
// None of it is on a call's path; the observer exists only once a test has called one of them.
#include <binder_host/testing.h>

#include <new>

#include "binder/binder.h"
#include "testing/observation.h"
#include "trace/trace.h"

extern "C" {

bool ABinderHost_isVintfStableForTesting(const AIBinder* binder) {
  return binder != nullptr && binder->vintf_stable.load(std::memory_order_acquire);
}

const char* ABinderHost_functionNameForTesting(const AIBinder_Class* clazz, transaction_code_t code) {
  if (clazz == nullptr || code < FIRST_CALL_TRANSACTION) return nullptr;
  binder_host::MutexLock lock(clazz->names_mutex);
  const size_t index = code - FIRST_CALL_TRANSACTION;
  if (index >= clazz->function_names.size()) return nullptr;
  // The table is set once at registration; the string stays put until it is replaced.
  return clazz->function_names[index].c_str();
}

binder_status_t ABinderHost_shellCommandForTesting(AIBinder* binder, int in, int out, int err,
                                                   const char** argv, uint32_t argc) {
  if (binder == nullptr || (argv == nullptr && argc != 0)) return STATUS_UNEXPECTED_NULL;
  binder_host::CallTrace trace(binder_host::TraceDirection::kSend, binder,
                               binder_host::TraceCommand::kShellCommand, argc);
  try {
    const binder_status_t rc = binder->shellCommand(in, out, err, argv, argc);
    trace.finish(rc, nullptr);
    return rc;
  } catch (const std::bad_alloc&) {
    return STATUS_NO_MEMORY;
  }
}

void ABinderHost_resetObservationForTesting(void) { binder_host::resetObservation(); }

uint64_t ABinderHost_callCountForTesting(const char* function) {
  return binder_host::callCount(function);
}

uint64_t ABinderHost_nullCallCountForTesting(const char* function) {
  return binder_host::nullCallCount(function);
}

size_t ABinderHost_transactionCountForTesting(void) { return binder_host::transactionCount(); }

bool ABinderHost_transactionForTesting(size_t index, ABinderHost_Transaction* out) {
  return binder_host::transactionAt(index, out);
}

bool ABinderHost_failCallForTesting(const char* function, binder_status_t code, uint32_t times) {
  return binder_host::failCall(function, code, times);
}

}  // extern "C"
