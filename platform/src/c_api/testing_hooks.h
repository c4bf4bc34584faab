// The one door from the test seams into the platform: a table of the platform's own functions
// that a test may reach and a user may not. libbinder_ndk exports only its accessor; the
// seams of <binder_host/testing.h> live in the test library binder_ndk_testing, which is
// never installed, and call through this table. Neither this header nor that library ships.
//
// The table is constant data: nothing registers, nothing is kept, and a process that never
// calls a seam never touches it.
//
// Versioned by its size: entries are only ever appended, and a caller built against a newer
// table than the library's refuses it rather than calling past its end.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <android/binder_ibinder.h>

#if defined(__cplusplus)
extern "C" {
#endif

// One AIBinder_transact call as the transaction log recorded it.
typedef struct ABinderHostTestingTransaction {
  const AIBinder* target;
  transaction_code_t code;
  binder_flags_t flags;
  binder_status_t result;
} ABinderHostTestingTransaction;

// Each entry has the meaning of the ABinderHost_*ForTesting function of the same name.
typedef struct ABinderHostTestingHooks {
  size_t size;  // sizeof(ABinderHostTestingHooks) as the library was built
  bool (*is_vintf_stable)(const AIBinder* binder);
  const char* (*function_name)(const AIBinder_Class* clazz, transaction_code_t code);
  binder_status_t (*shell_command)(AIBinder* binder, int in, int out, int err, const char** argv,
                                   uint32_t argc);
  void (*reset_observation)(void);
  uint64_t (*call_count)(const char* function);
  uint64_t (*null_call_count)(const char* function);
  size_t (*transaction_count)(void);
  bool (*transaction_at)(size_t index, ABinderHostTestingTransaction* out);
  bool (*fail_call)(const char* function, binder_status_t code, uint32_t times);
  void (*set_accepted_peer_uid)(int64_t uid);
} ABinderHostTestingHooks;

// The table, which lives as long as the library. Undocumented for users: only
// binder_ndk_testing calls it.
BINDER_NDK_EXPORT const ABinderHostTestingHooks* ABinderHost_testingHooks(void);

#if defined(__cplusplus)
}  // extern "C"
#endif
