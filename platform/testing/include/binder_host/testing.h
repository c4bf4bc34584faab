// Host-only seams for tests: readbacks of platform state, observation of calls and
// transactions, and injected failures. Nothing here exists on a device, and none of it costs a
// call anything until a test uses it.
//
// Not part of the installed platform: these functions live in the static library
// binder_ndk_testing, built for the project's tests, fuzz targets and benchmarks only. Link it
// beside libbinder_ndk (or the platform's internals); it reaches the platform through one
// undocumented table that libbinder_ndk exports.
//
// Example:
//   ABinderHost_resetObservationForTesting();
//   ABinderHost_failCallForTesting("AParcel_writeInt32", STATUS_NO_MEMORY, 1);
//   ... make a call ...
//   uint64_t n = ABinderHost_callCountForTesting("AIBinder_transact");
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <android/binder_ibinder.h>

#if defined(__cplusplus)
extern "C" {
#endif

// Whether AIBinder_markVintfStability was called on this binder (for a remote binder: on the
// object it stands for).
bool ABinderHost_isVintfStableForTesting(const AIBinder* binder);
// The name that the class's method-name table gives for `code`, or null. Borrowed.
const char* ABinderHost_functionNameForTesting(const AIBinder_Class* clazz,
                                               transaction_code_t code);
// Delivers a shell command to the binder's class callback, as the platform's shell would;
// STATUS_INVALID_OPERATION when the class has none.
binder_status_t ABinderHost_shellCommandForTesting(AIBinder* binder, int in, int out, int err,
                                                   const char** argv, uint32_t argc);

// Observation. Every public function of the platform is counted by its name
// ("AIBinder_incStrong", "AParcel_readInt32", ...); calls whose first argument is a null
// pointer are counted again separately. Counts are process-wide and thread-safe.
void ABinderHost_resetObservationForTesting(void);
uint64_t ABinderHost_callCountForTesting(const char* function);
uint64_t ABinderHost_nullCallCountForTesting(const char* function);

// One AIBinder_transact call as the caller made it.
typedef struct ABinderHost_Transaction {
  const AIBinder* target;
  transaction_code_t code;
  binder_flags_t flags;
  binder_status_t result;
} ABinderHost_Transaction;

// Transactions recorded since the last reset, oldest first; false past the end.
size_t ABinderHost_transactionCountForTesting(void);
bool ABinderHost_transactionForTesting(size_t index, ABinderHost_Transaction* out);

// The next `times` calls of `function` (a function that returns binder_status_t) fail with
// `code` and do nothing else, except that a failed AIBinder_transact still consumes its
// request. `times` 0 disarms it. Cleared by the reset. False for an unknown name.
bool ABinderHost_failCallForTesting(const char* function, binder_status_t code, uint32_t times);

// Connections this process accepts from now on are taken as coming from `uid` (their
// sessions and calls see it as the caller's), as if another user had connected; a negative
// `uid` goes back to the kernel's credentials.
void ABinderHost_setAcceptedPeerUidForTesting(int64_t uid);

#if defined(__cplusplus)
}  // extern "C"
#endif
