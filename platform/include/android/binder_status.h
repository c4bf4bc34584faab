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

// Transport codes, with when a caller of this library sees each. A description
// (AStatus_getDescription, ndk::ScopedStatus::getDescription) names the code and its number,
// e.g. "STATUS_UNKNOWN_TRANSACTION (-74)".
enum {
  // Success.
  STATUS_OK = 0,
  // A failure with no better code. This stand-in never returns it itself; a serving side or a
  // device's platform may.
  STATUS_UNKNOWN_ERROR = (-2147483647 - 1),
  // Memory ran out while a parcel, status or binder was made, or a parcel outgrew its limit.
  STATUS_NO_MEMORY = -ENOMEM,
  // The call does not apply to this object: a transaction on a binder with no class yet
  // (associate one first), a death notice on a local binder, marshalling a parcel that holds
  // binders or descriptors, a shell command on a class without a handler.
  STATUS_INVALID_OPERATION = -ENOSYS,
  // An argument is out of range: a blob or string longer than 2^31 - 1 bytes, a position
  // past a parcel's end, or a file descriptor that is not open (onData with a closed
  // descriptor: refused before anything is sent).
  STATUS_BAD_VALUE = -EINVAL,
  // The request's interface token does not match the target's class, or a value read from a
  // parcel is not of the kind asked for.
  STATUS_BAD_TYPE = (STATUS_UNKNOWN_ERROR + 1),
  // No service is registered under the name asked for, or a death recipient that was never
  // linked is unlinked.
  STATUS_NAME_NOT_FOUND = -ENOENT,
  // The caller may not make this call (a device's platform; never returned by this stand-in).
  STATUS_PERMISSION_DENIED = -EPERM,
  // Not set up for the call yet (a device's platform; never returned by this stand-in).
  STATUS_NO_INIT = -ENODEV,
  // A second registration of something that may exist once (a device's platform).
  STATUS_ALREADY_EXISTS = -EEXIST,
  // The remote process is gone or its link was closed; also a dump or shell command on a
  // binder that leads to no implementation.
  STATUS_DEAD_OBJECT = -EPIPE,
  // The transaction could not be delivered: a request over the link's limits (data, objects,
  // descriptors) or a frame the link could not carry.
  STATUS_FAILED_TRANSACTION = (STATUS_UNKNOWN_ERROR + 2),
  // An index out of range (a device's platform; never returned by this stand-in).
  STATUS_BAD_INDEX = -EOVERFLOW,
  // A read past the end of a parcel's data: the sender wrote fewer values than were read.
  STATUS_NOT_ENOUGH_DATA = -ENODATA,
  // The call would have to wait and was asked not to (a device's platform).
  STATUS_WOULD_BLOCK = -EWOULDBLOCK,
  // No answer came in time (a device's platform).
  STATUS_TIMED_OUT = -ETIMEDOUT,
  // The serving side does not know the transaction code (an older or other interface), or a
  // default implementation answered for it. Proxies fall back to default_impl on it.
  STATUS_UNKNOWN_TRANSACTION = -EBADMSG,
  // The parcel carries descriptors where they are not allowed (a device's platform).
  STATUS_FDS_NOT_ALLOWED = (STATUS_UNKNOWN_ERROR + 7),
  // A null where a value is required: a null result pointer given to an interface method, a
  // negative descriptor where one is required, a null parcel or binder given to the platform.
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
