// Status codes and status objects of the binder C interface.
//
// A binder_status_t is a transport-level code (STATUS_OK or a negative error). An AStatus is
// the richer result of one remote method: an exception code, a service-specific error or a
// transport code, and an optional message. It travels in a reply as a status header.
#pragma once

#include <errno.h>
#include <stdbool.h>
#include <stdint.h>

#if defined(__cplusplus)
extern "C" {
#endif

#if !defined(BINDER_NDK_EXPORT)
#define BINDER_NDK_EXPORT __attribute__((visibility("default")))
#endif

typedef int32_t binder_status_t;
typedef int32_t binder_exception_t;

enum {
  STATUS_OK = 0,
  STATUS_UNKNOWN_ERROR = (-2147483647 - 1),
  STATUS_NO_MEMORY = -ENOMEM,
  STATUS_INVALID_OPERATION = -ENOSYS,
  STATUS_BAD_VALUE = -EINVAL,
  STATUS_BAD_TYPE = (STATUS_UNKNOWN_ERROR + 1),
  STATUS_NAME_NOT_FOUND = -ENOENT,
  STATUS_PERMISSION_DENIED = -EPERM,
  STATUS_NO_INIT = -ENODEV,
  STATUS_ALREADY_EXISTS = -EEXIST,
  STATUS_DEAD_OBJECT = -EPIPE,
  STATUS_FAILED_TRANSACTION = (STATUS_UNKNOWN_ERROR + 2),
  STATUS_BAD_INDEX = -EOVERFLOW,
  STATUS_NOT_ENOUGH_DATA = -ENODATA,
  STATUS_WOULD_BLOCK = -EWOULDBLOCK,
  STATUS_TIMED_OUT = -ETIMEDOUT,
  STATUS_UNKNOWN_TRANSACTION = -EBADMSG,
  STATUS_FDS_NOT_ALLOWED = (STATUS_UNKNOWN_ERROR + 7),
  STATUS_UNEXPECTED_NULL = (STATUS_UNKNOWN_ERROR + 8),
};

enum {
  EX_NONE = 0,
  EX_SECURITY = -1,
  EX_BAD_PARCELABLE = -2,
  EX_ILLEGAL_ARGUMENT = -3,
  EX_NULL_POINTER = -4,
  EX_ILLEGAL_STATE = -5,
  EX_NETWORK_MAIN_THREAD = -6,
  EX_UNSUPPORTED_OPERATION = -7,
  EX_SERVICE_SPECIFIC = -8,
  EX_PARCELABLE = -9,
  EX_HAS_REPLY_HEADER = -128,
  EX_TRANSACTION_FAILED = -129,
};

struct AStatus;
typedef struct AStatus AStatus;

// Each constructor returns a new status owned by the caller (release with AStatus_delete), or
// null when memory runs out.
BINDER_NDK_EXPORT AStatus* AStatus_newOk(void);
// EX_NONE gives an OK status; EX_TRANSACTION_FAILED carries STATUS_FAILED_TRANSACTION.
BINDER_NDK_EXPORT AStatus* AStatus_fromExceptionCode(binder_exception_t exception);
BINDER_NDK_EXPORT AStatus* AStatus_fromExceptionCodeWithMessage(binder_exception_t exception,
                                                                const char* message);
BINDER_NDK_EXPORT AStatus* AStatus_fromServiceSpecificError(int32_t serviceSpecific);
BINDER_NDK_EXPORT AStatus* AStatus_fromServiceSpecificErrorWithMessage(int32_t serviceSpecific,
                                                                       const char* message);
// STATUS_OK gives an OK status; any other code an EX_TRANSACTION_FAILED status carrying it.
BINDER_NDK_EXPORT AStatus* AStatus_fromStatus(binder_status_t status);

// All readers accept null and then answer as for an OK status.
BINDER_NDK_EXPORT bool AStatus_isOk(const AStatus* status);
BINDER_NDK_EXPORT binder_exception_t AStatus_getExceptionCode(const AStatus* status);
BINDER_NDK_EXPORT int32_t AStatus_getServiceSpecificError(const AStatus* status);
// The transport code of an EX_TRANSACTION_FAILED status; STATUS_OK for any other.
BINDER_NDK_EXPORT binder_status_t AStatus_getStatus(const AStatus* status);
// Borrowed; valid while the status lives. Never null (empty when there is no message).
BINDER_NDK_EXPORT const char* AStatus_getMessage(const AStatus* status);
// A new text describing the status; release it with AStatus_deleteDescription.
BINDER_NDK_EXPORT const char* AStatus_getDescription(const AStatus* status);
BINDER_NDK_EXPORT void AStatus_deleteDescription(const char* description);

// Null: no-op.
BINDER_NDK_EXPORT void AStatus_delete(AStatus* status);

#if defined(__cplusplus)
}  // extern "C"
#endif
