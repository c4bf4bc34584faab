// The table behind the test seams: readbacks of platform state, observation and injected
// failures, and the accepted peer's uid. None of it is on a call's path; the observer exists
// only once a test has called one of the observing entries.
#include "c_api/testing_hooks.h"

#include <new>

#include "binder/binder.h"
#include "testing/accepted_peer_uid.h"
#include "testing/observation.h"
#include "trace/trace.h"

namespace {

bool isVintfStable(const AIBinder* binder) {
  return binder != nullptr && binder->vintf_stable.load(std::memory_order_acquire);
}

const char* functionName(const AIBinder_Class* clazz, transaction_code_t code) {
  if (clazz == nullptr || code < FIRST_CALL_TRANSACTION) return nullptr;
  binder_host::MutexLock lock(clazz->names_mutex);
  const size_t index = code - FIRST_CALL_TRANSACTION;
  if (index >= clazz->function_names.size()) return nullptr;
  // The table is set once at registration; the string stays put until it is replaced.
  return clazz->function_names[index].c_str();
}

binder_status_t shellCommand(AIBinder* binder, int in, int out, int err, const char** argv,
                             uint32_t argc) {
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

void resetObservation() { binder_host::resetObservation(); }

uint64_t callCount(const char* function) { return binder_host::callCount(function); }

uint64_t nullCallCount(const char* function) { return binder_host::nullCallCount(function); }

size_t transactionCount() { return binder_host::transactionCount(); }

bool transactionAt(size_t index, ABinderHostTestingTransaction* out) {
  binder_host::RecordedTransaction recorded;
  if (out == nullptr || !binder_host::transactionAt(index, &recorded)) return false;
  *out = {recorded.target, recorded.code, recorded.flags, recorded.result};
  return true;
}

bool failCall(const char* function, binder_status_t code, uint32_t times) {
  return binder_host::failCall(function, code, times);
}

void setAcceptedPeerUid(int64_t uid) {
  binder_host::setAcceptedPeerUidForTesting(static_cast<long long>(uid));
}

// Constant-initialised, so it sits in read-only data from load time: no constructor runs.
constexpr ABinderHostTestingHooks kHooks = {
    sizeof(ABinderHostTestingHooks),
    &isVintfStable,
    &functionName,
    &shellCommand,
    &resetObservation,
    &callCount,
    &nullCallCount,
    &transactionCount,
    &transactionAt,
    &failCall,
    &setAcceptedPeerUid,
};

}  // namespace

extern "C" const ABinderHostTestingHooks* ABinderHost_testingHooks(void) { return &kHooks; }
