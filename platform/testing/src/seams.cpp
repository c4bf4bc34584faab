// The seams of <binder_host/testing.h>, each a call through the table that libbinder_ndk
// exports for them: the test library holds no platform state of its own.
#include <binder_host/testing.h>

#include <cstdio>
#include <cstdlib>

#include "c_api/testing_hooks.h"

namespace {

// Fetched once. A library older than this header has a shorter table, whose missing entries
// must never be called: that is a build mixing two trees, so it stops at once, saying so.
const ABinderHostTestingHooks& hooks() {
  static const ABinderHostTestingHooks* const table = [] {
    const ABinderHostTestingHooks* found = ABinderHost_testingHooks();
    if (found == nullptr || found->size < sizeof(ABinderHostTestingHooks)) {
      std::fprintf(stderr,
                   "binder_ndk_testing: libbinder_ndk's testing table has %zu bytes, this "
                   "library needs %zu: link the libbinder_ndk of the same build\n",
                   found == nullptr ? size_t{0} : found->size, sizeof(ABinderHostTestingHooks));
      std::abort();
    }
    return found;
  }();
  return *table;
}

}  // namespace

extern "C" {

bool ABinderHost_isVintfStableForTesting(const AIBinder* binder) {
  return hooks().is_vintf_stable(binder);
}

const char* ABinderHost_functionNameForTesting(const AIBinder_Class* clazz,
                                               transaction_code_t code) {
  return hooks().function_name(clazz, code);
}

binder_status_t ABinderHost_shellCommandForTesting(AIBinder* binder, int in, int out, int err,
                                                   const char** argv, uint32_t argc) {
  return hooks().shell_command(binder, in, out, err, argv, argc);
}

void ABinderHost_resetObservationForTesting(void) { hooks().reset_observation(); }

uint64_t ABinderHost_callCountForTesting(const char* function) {
  return hooks().call_count(function);
}

uint64_t ABinderHost_nullCallCountForTesting(const char* function) {
  return hooks().null_call_count(function);
}

size_t ABinderHost_transactionCountForTesting(void) { return hooks().transaction_count(); }

bool ABinderHost_transactionForTesting(size_t index, ABinderHost_Transaction* out) {
  ABinderHostTestingTransaction recorded{};
  if (out == nullptr || !hooks().transaction_at(index, &recorded)) return false;
  *out = {recorded.target, recorded.code, recorded.flags, recorded.result};
  return true;
}

bool ABinderHost_failCallForTesting(const char* function, binder_status_t code, uint32_t times) {
  return hooks().fail_call(function, code, times);
}

void ABinderHost_setAcceptedPeerUidForTesting(int64_t uid) {
  hooks().set_accepted_peer_uid(uid);
}

}  // extern "C"
