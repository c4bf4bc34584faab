// Statuses: making one from its fields, and the names of codes.
#include "parcel/status.h"

#include <new>

namespace binder_host {

// Builds, frees and reads back AStatus objects, and turns exception and status codes into text.
// makeStatus returns the address of one shared object for EX_NONE and a heap object for other
// exceptions, so its results must go back through deleteStatus, which tells the two apart by
// address. headerErrorField picks the field to read by the same exception code that makeStatus
// used to fill it. The name functions return string literals, which a caller may keep but must not
// free.
const char* exceptionName(binder_exception_t exception) {
  switch (exception) {
    case EX_NONE: return "EX_NONE";
    case EX_SECURITY: return "EX_SECURITY";
    case EX_BAD_PARCELABLE: return "EX_BAD_PARCELABLE";
    case EX_ILLEGAL_ARGUMENT: return "EX_ILLEGAL_ARGUMENT";
    case EX_NULL_POINTER: return "EX_NULL_POINTER";
    case EX_ILLEGAL_STATE: return "EX_ILLEGAL_STATE";
    case EX_NETWORK_MAIN_THREAD: return "EX_NETWORK_MAIN_THREAD";
    case EX_UNSUPPORTED_OPERATION: return "EX_UNSUPPORTED_OPERATION";
    case EX_SERVICE_SPECIFIC: return "EX_SERVICE_SPECIFIC";
    case EX_PARCELABLE: return "EX_PARCELABLE";
    case EX_HAS_REPLY_HEADER: return "EX_HAS_REPLY_HEADER";
    case EX_TRANSACTION_FAILED: return "EX_TRANSACTION_FAILED";
    default: return "unknown exception";
  }
}

const char* statusName(binder_status_t status) {
  switch (status) {
    case STATUS_OK: return "STATUS_OK";
    case STATUS_UNKNOWN_ERROR: return "STATUS_UNKNOWN_ERROR";
    case STATUS_NO_MEMORY: return "STATUS_NO_MEMORY";
    case STATUS_INVALID_OPERATION: return "STATUS_INVALID_OPERATION";
    case STATUS_BAD_VALUE: return "STATUS_BAD_VALUE";
    case STATUS_BAD_TYPE: return "STATUS_BAD_TYPE";
    case STATUS_NAME_NOT_FOUND: return "STATUS_NAME_NOT_FOUND";
    case STATUS_PERMISSION_DENIED: return "STATUS_PERMISSION_DENIED";
    case STATUS_NO_INIT: return "STATUS_NO_INIT";
    case STATUS_ALREADY_EXISTS: return "STATUS_ALREADY_EXISTS";
    case STATUS_DEAD_OBJECT: return "STATUS_DEAD_OBJECT";
    case STATUS_FAILED_TRANSACTION: return "STATUS_FAILED_TRANSACTION";
    case STATUS_BAD_INDEX: return "STATUS_BAD_INDEX";
    case STATUS_NOT_ENOUGH_DATA: return "STATUS_NOT_ENOUGH_DATA";
    case STATUS_WOULD_BLOCK: return "STATUS_WOULD_BLOCK";
    case STATUS_TIMED_OUT: return "STATUS_TIMED_OUT";
    case STATUS_UNKNOWN_TRANSACTION: return "STATUS_UNKNOWN_TRANSACTION";
    case STATUS_FDS_NOT_ALLOWED: return "STATUS_FDS_NOT_ALLOWED";
    case STATUS_UNEXPECTED_NULL: return "STATUS_UNEXPECTED_NULL";
    default: return "unknown status";
  }
}

// Hands back the caller's own pointer without copying, so the result lives only as long as the
// argument does.
const char* messageOf(const char* message) { return message != nullptr ? message : ""; }

namespace {

// Every OK status is this one: OK carries nothing, a status is immutable once made, and so the
// commonest status of all costs no allocation. AStatus_delete leaves it alone.
AStatus g_ok;

}  // namespace

AStatus* makeStatus(binder_exception_t exception, int32_t error, std::string_view message) noexcept {
  if (exception == EX_NONE) return &g_ok;
  auto* status = new (std::nothrow) AStatus;
  if (status == nullptr) return nullptr;
  status->exception = exception;
  // Other exceptions leave both error fields at their defaults: EX_SECURITY with error 5 stores 0
  // and STATUS_OK.
  if (exception == EX_SERVICE_SPECIFIC) status->service_specific = error;
  if (exception == EX_TRANSACTION_FAILED) {
    status->status = error != STATUS_OK ? error : STATUS_FAILED_TRANSACTION;
  }
  if (exception != EX_NONE) {
    try {
      // Copying the text may allocate and throw, which would end the process if it left this
      // noexcept function; a failure becomes null instead.
      status->message.assign(message);
    } catch (...) {
      delete status;
      return nullptr;
    }
  }
  return status;
}

void deleteStatus(AStatus* status) noexcept {
  // g_ok has static storage, so deleting it would be undefined behaviour.
  if (status != &g_ok) delete status;
}

// A result of 0 is ambiguous: EX_SERVICE_SPECIFIC may carry 0 itself, so headerHasErrorField tells
// whether the field exists.
int32_t headerErrorField(const AStatus& status) {
  if (status.exception == EX_SERVICE_SPECIFIC) return status.service_specific;
  if (status.exception == EX_TRANSACTION_FAILED) return status.status;
  return 0;
}

}  // namespace binder_host
