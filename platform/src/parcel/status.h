// The inner form of AStatus, and the helpers that build one from the fields of a status
// header (the parcel's status reader uses them; nothing else needs to know the layout).
#pragma once

#include <android/binder_status.h>

#include <cstdint>
#include <string>
#include <string_view>

// A status is immutable once made; every reader takes it by const pointer.
struct AStatus {
  binder_exception_t exception = EX_NONE;
  int32_t service_specific = 0;       // meaningful for EX_SERVICE_SPECIFIC only
  binder_status_t status = STATUS_OK;  // meaningful for EX_TRANSACTION_FAILED only
  std::string message;
};

namespace binder_host {

// A new status owned by the caller, or null when memory runs out. `error` is the
// service-specific error for EX_SERVICE_SPECIFIC, the transport code for
// EX_TRANSACTION_FAILED, and ignored otherwise. An EX_TRANSACTION_FAILED status never carries
// STATUS_OK (it becomes STATUS_FAILED_TRANSACTION), so a failed status never reads as OK
// through AStatus_getStatus. An EX_NONE status drops its message: OK carries nothing.
[[nodiscard]] AStatus* makeStatus(binder_exception_t exception, int32_t error,
                                  std::string_view message) noexcept;
// Frees a status that makeStatus() returned (null: nothing); the shared OK status stays.
void deleteStatus(AStatus* status) noexcept;

// The field that a status header carries after the exception code for `exception`, if any.
[[nodiscard]] inline bool headerHasErrorField(binder_exception_t exception) {
  return exception == EX_SERVICE_SPECIFIC || exception == EX_TRANSACTION_FAILED;
}
[[nodiscard]] int32_t headerErrorField(const AStatus& status);

// The names of codes, as descriptions print them ("EX_SECURITY", "STATUS_DEAD_OBJECT");
// a fixed placeholder for a code that has none.
[[nodiscard]] const char* exceptionName(binder_exception_t exception);
[[nodiscard]] const char* statusName(binder_status_t status);
// `message`, or "" for null.
[[nodiscard]] const char* messageOf(const char* message);

}  // namespace binder_host
