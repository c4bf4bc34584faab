// Observation seam of the platform: call counts, the transaction log and injected failures.
// Every public function calls observeCall() or enterCall() first. None of it exists until a test
// installs the observer, so a service that never does pays one relaxed load per call and keeps
// nothing.
#pragma once

#include <android/binder_ibinder.h>

#include <atomic>
#include <cstdint>

namespace binder_host {

// Every public function of the platform, by name.
#define BINDER_HOST_CALLS(X)                                                                      \
  X(AStatus_newOk) X(AStatus_fromExceptionCode) X(AStatus_fromExceptionCodeWithMessage)          \
  X(AStatus_fromServiceSpecificError) X(AStatus_fromServiceSpecificErrorWithMessage)              \
  X(AStatus_fromStatus) X(AStatus_isOk) X(AStatus_getExceptionCode)                               \
  X(AStatus_getServiceSpecificError) X(AStatus_getStatus) X(AStatus_getMessage)                   \
  X(AStatus_getDescription) X(AStatus_deleteDescription) X(AStatus_delete)                        \
  X(AParcel_create) X(AParcel_delete) X(AParcel_setDataPosition) X(AParcel_getDataPosition)       \
  X(AParcel_getDataSize) X(AParcel_marshal) X(AParcel_unmarshal)                                   \
  X(AParcel_writeInt32) X(AParcel_writeUint32) X(AParcel_writeInt64) X(AParcel_writeBool)         \
  X(AParcel_writeByte) X(AParcel_readInt32) X(AParcel_readUint32) X(AParcel_readInt64)            \
  X(AParcel_readBool) X(AParcel_readByte) X(AParcel_writeString) X(AParcel_readString)            \
  X(AParcel_writeByteArray) X(AParcel_readByteArray) X(AParcel_writeStrongBinder)                 \
  X(AParcel_readStrongBinder) X(AParcel_writeParcelFileDescriptor)                                \
  X(AParcel_readParcelFileDescriptor) X(AParcel_writeStatusHeader) X(AParcel_readStatusHeader)    \
  X(AIBinder_Class_define) X(AIBinder_Class_setOnDump) X(AIBinder_Class_setHandleShellCommand)    \
  X(AIBinder_Class_setTransactionCodeToFunctionNameMap) X(AIBinder_Class_getDescriptor)           \
  X(AIBinder_new) X(AIBinder_isRemote) X(AIBinder_isAlive) X(AIBinder_dump)                       \
  X(AIBinder_incStrong) X(AIBinder_decStrong) X(AIBinder_debugGetRefCount)                        \
  X(AIBinder_associateClass) X(AIBinder_getClass) X(AIBinder_getUserData)                         \
  X(AIBinder_prepareTransaction) X(AIBinder_transact) X(AIBinder_Weak_new)                        \
  X(AIBinder_Weak_delete) X(AIBinder_Weak_promote) X(AIBinder_markVintfStability)                 \
  X(ABinderLoopback_remoteOf) X(AIBinder_DeathRecipient_new) X(AIBinder_DeathRecipient_delete)     \
  X(AIBinder_linkToDeath) X(AIBinder_unlinkToDeath) X(AIBinder_ping) X(AIBinder_getCallingUid)    \
  X(AIBinder_getCallingPid) X(AServiceManager_addService) X(AServiceManager_checkService)         \
  X(AServiceManager_getService) X(AServiceManager_waitForService)                                 \
  X(ABinderProcess_startThreadPool) X(ABinderProcess_setThreadPoolMaxThreadCount)                 \
  X(ABinderProcess_joinThreadPool)

enum class Call : uint32_t {
#define BINDER_HOST_ENUM(name) name,
  BINDER_HOST_CALLS(BINDER_HOST_ENUM)
#undef BINDER_HOST_ENUM
      kCount
};

class Observation;

// One AIBinder_transact call as the caller made it.
struct RecordedTransaction {
  const AIBinder* target = nullptr;
  transaction_code_t code = 0;
  binder_flags_t flags = 0;
  binder_status_t result = STATUS_OK;
};

// Set once a test installs the observer (any ABinderHost_...ForTesting call that observes or
// arms a failure), never cleared. Until then every public function pays this one relaxed load
// and nothing is counted, logged or kept.
extern std::atomic<bool> g_observing;

// The installed observer, or null while none is.
[[nodiscard]] inline Observation* observer() noexcept {
  if (!g_observing.load(std::memory_order_relaxed)) return nullptr;
  Observation* installedObserver() noexcept;
  return installedObserver();
}

// Counts one call; `first_arg_null` also counts it among the calls with a null first argument.
void countCall(Observation& o, Call call, bool first_arg_null) noexcept;
// STATUS_OK, or the code a test armed for this call (using up one of its times).
[[nodiscard]] binder_status_t injectedFailure(Observation& o, Call call) noexcept;
// Appends one AIBinder_transact call to the transaction log.
void recordTransaction(Observation& o, const AIBinder* target, transaction_code_t code,
                       binder_flags_t flags, binder_status_t result) noexcept;

// What the test seams (through c_api/testing_hooks.h) read and set; each installs the
// observer.
void resetObservation();
// Calls of the public function named `function` (0 for a name the platform does not have).
[[nodiscard]] uint64_t callCount(const char* function);
[[nodiscard]] uint64_t nullCallCount(const char* function);
[[nodiscard]] size_t transactionCount();
// False when `index` is past the log or `out` is null.
[[nodiscard]] bool transactionAt(size_t index, RecordedTransaction* out);
// Makes the next `times` calls of `function` fail with `code`; false for an unknown name.
[[nodiscard]] bool failCall(const char* function, binder_status_t code, uint32_t times);

inline void observeCall(Call call, bool first_arg_null = false) noexcept {
  if (Observation* o = observer()) countCall(*o, call, first_arg_null);
}

// observeCall() and injectedFailure() in one, for the functions that return binder_status_t.
[[nodiscard]] inline binder_status_t enterCall(Call call, bool first_arg_null) noexcept {
  Observation* o = observer();
  if (o == nullptr) return STATUS_OK;
  countCall(*o, call, first_arg_null);
  return injectedFailure(*o, call);
}

}  // namespace binder_host
