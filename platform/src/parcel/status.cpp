#include "parcel/status.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "testing/observation.h"

namespace binder_host {
namespace {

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

const char* messageOf(const char* message) { return message != nullptr ? message : ""; }

}  // namespace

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
  if (exception == EX_SERVICE_SPECIFIC) status->service_specific = error;
  if (exception == EX_TRANSACTION_FAILED) {
    status->status = error != STATUS_OK ? error : STATUS_FAILED_TRANSACTION;
  }
  if (exception != EX_NONE) {
    try {
      status->message.assign(message);
    } catch (...) {
      delete status;
      return nullptr;
    }
  }
  return status;
}

int32_t headerErrorField(const AStatus& status) {
  if (status.exception == EX_SERVICE_SPECIFIC) return status.service_specific;
  if (status.exception == EX_TRANSACTION_FAILED) return status.status;
  return 0;
}

}  // namespace binder_host

using binder_host::Call;
using binder_host::makeStatus;
using binder_host::observeCall;

extern "C" {

AStatus* AStatus_newOk(void) {
  observeCall(Call::AStatus_newOk);
  return makeStatus(EX_NONE, 0, {});
}

AStatus* AStatus_fromExceptionCode(binder_exception_t exception) {
  observeCall(Call::AStatus_fromExceptionCode);
  return makeStatus(exception, exception == EX_TRANSACTION_FAILED ? STATUS_FAILED_TRANSACTION : 0,
                    {});
}

AStatus* AStatus_fromExceptionCodeWithMessage(binder_exception_t exception, const char* message) {
  observeCall(Call::AStatus_fromExceptionCodeWithMessage);
  return makeStatus(exception, exception == EX_TRANSACTION_FAILED ? STATUS_FAILED_TRANSACTION : 0,
                    binder_host::messageOf(message));
}

AStatus* AStatus_fromServiceSpecificError(int32_t serviceSpecific) {
  observeCall(Call::AStatus_fromServiceSpecificError);
  return makeStatus(EX_SERVICE_SPECIFIC, serviceSpecific, {});
}

AStatus* AStatus_fromServiceSpecificErrorWithMessage(int32_t serviceSpecific, const char* message) {
  observeCall(Call::AStatus_fromServiceSpecificErrorWithMessage);
  return makeStatus(EX_SERVICE_SPECIFIC, serviceSpecific, binder_host::messageOf(message));
}

AStatus* AStatus_fromStatus(binder_status_t status) {
  observeCall(Call::AStatus_fromStatus);
  return status == STATUS_OK ? makeStatus(EX_NONE, 0, {})
                             : makeStatus(EX_TRANSACTION_FAILED, status, {});
}

bool AStatus_isOk(const AStatus* status) {
  observeCall(Call::AStatus_isOk, status == nullptr);
  return status == nullptr || status->exception == EX_NONE;
}

binder_exception_t AStatus_getExceptionCode(const AStatus* status) {
  observeCall(Call::AStatus_getExceptionCode, status == nullptr);
  return status == nullptr ? EX_NONE : status->exception;
}

int32_t AStatus_getServiceSpecificError(const AStatus* status) {
  observeCall(Call::AStatus_getServiceSpecificError, status == nullptr);
  return status != nullptr && status->exception == EX_SERVICE_SPECIFIC ? status->service_specific
                                                                       : 0;
}

binder_status_t AStatus_getStatus(const AStatus* status) {
  if (auto rc = binder_host::enterCall(Call::AStatus_getStatus, status == nullptr);
      rc != STATUS_OK) {
    return rc;
  }
  return status != nullptr && status->exception == EX_TRANSACTION_FAILED ? status->status
                                                                         : STATUS_OK;
}

const char* AStatus_getMessage(const AStatus* status) {
  observeCall(Call::AStatus_getMessage, status == nullptr);
  return status == nullptr ? "" : status->message.c_str();
}

const char* AStatus_getDescription(const AStatus* status) {
  observeCall(Call::AStatus_getDescription, status == nullptr);
  // Each code by its name and its number, e.g.
  //   EX_TRANSACTION_FAILED (-129): STATUS_UNKNOWN_TRANSACTION (-74)
  //   EX_SERVICE_SPECIFIC (-8): service-specific error 7: 'text'
  // Formatted twice: once to learn the length, once into a buffer of exactly that size.
  auto format = [status](char* out, size_t size) -> int {
    if (status == nullptr || status->exception == EX_NONE) return std::snprintf(out, size, "OK");
    const char* name = binder_host::exceptionName(status->exception);
    const char* message = status->message.c_str();
    const char* quote = status->message.empty() ? "" : "'";
    const char* colon = status->message.empty() ? "" : ": ";
    if (status->exception == EX_TRANSACTION_FAILED) {
      return std::snprintf(out, size, "%s (%d): %s (%d)%s%s%s%s", name, status->exception,
                           binder_host::statusName(status->status), status->status, colon, quote,
                           message, quote);
    }
    if (status->exception == EX_SERVICE_SPECIFIC) {
      return std::snprintf(out, size, "%s (%d): service-specific error %d%s%s%s%s", name,
                           status->exception, status->service_specific, colon, quote, message,
                           quote);
    }
    return std::snprintf(out, size, "%s (%d)%s%s%s%s", name, status->exception, colon, quote,
                         message, quote);
  };
  const int length = format(nullptr, 0);
  if (length < 0) return nullptr;
  const size_t size = static_cast<size_t>(length) + 1;
  auto* text = new (std::nothrow) char[size];
  if (text == nullptr) return nullptr;
  format(text, size);
  return text;
}

void AStatus_deleteDescription(const char* description) {
  observeCall(Call::AStatus_deleteDescription, description == nullptr);
  delete[] description;
}

void AStatus_delete(AStatus* status) {
  observeCall(Call::AStatus_delete, status == nullptr);
  if (status != &binder_host::g_ok) delete status;
}

}  // extern "C"
