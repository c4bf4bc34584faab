// Statuses: making them, reading their fields, and describing them.
#include <android/binder_status.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "parcel/status.h"
#include "testing/observation.h"

using binder_host::Call;
using binder_host::makeStatus;
using binder_host::observeCall;

extern "C" {

AStatus* AStatus_newOk(void) {
  observeCall(Call::AStatus_newOk);
  return makeStatus(EX_NONE, 0, {});
}

// EX_TRANSACTION_FAILED needs a failing status beside it: with 0, AStatus_getStatus would answer
// STATUS_OK for a failed call. Other exceptions carry 0.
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

// A code of 0 still makes a failure, since AStatus_isOk looks at the exception and not at the
// code.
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
  // STATUS_OK has to become EX_NONE; wrapped in EX_TRANSACTION_FAILED it would make AStatus_isOk
  // return false for a success.
  return status == STATUS_OK ? makeStatus(EX_NONE, 0, {})
                             : makeStatus(EX_TRANSACTION_FAILED, status, {});
}

bool AStatus_isOk(const AStatus* status) {
  observeCall(Call::AStatus_isOk, status == nullptr);
  // A null status counts as success, and the other getters agree: EX_NONE, 0, STATUS_OK and an
  // empty message.
  return status == nullptr || status->exception == EX_NONE;
}

binder_exception_t AStatus_getExceptionCode(const AStatus* status) {
  observeCall(Call::AStatus_getExceptionCode, status == nullptr);
  return status == nullptr ? EX_NONE : status->exception;
}

// 0 is returned for every other kind of status as well, so only the exception code tells a
// service-specific error 0 from none.
int32_t AStatus_getServiceSpecificError(const AStatus* status) {
  observeCall(Call::AStatus_getServiceSpecificError, status == nullptr);
  return status != nullptr && status->exception == EX_SERVICE_SPECIFIC ? status->service_specific
                                                                       : 0;
}

// STATUS_OK does not prove success: an EX_ILLEGAL_ARGUMENT status also yields it. A failure from
// enterCall is returned in place of the status's own value.
binder_status_t AStatus_getStatus(const AStatus* status) {
  if (auto rc = binder_host::enterCall(Call::AStatus_getStatus, status == nullptr);
      rc != STATUS_OK) {
    return rc;
  }
  return status != nullptr && status->exception == EX_TRANSACTION_FAILED ? status->status
                                                                         : STATUS_OK;
}

// The text belongs to the status and must not be freed or used once the status is deleted.
const char* AStatus_getMessage(const AStatus* status) {
  observeCall(Call::AStatus_getMessage, status == nullptr);
  return status == nullptr ? "" : status->message.c_str();
}

// The caller owns the returned text, even a plain "OK", and gives it back to
// AStatus_deleteDescription. Null means that formatting or allocation failed.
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
    // Without a message both strings are empty, so one format string serves both cases: the tail
    // is either nothing or : 'text'.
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
  // With a null buffer and size 0, snprintf writes nothing and returns the length without the
  // terminator: "OK" gives 2, so 3 bytes are allocated.
  const int length = format(nullptr, 0);
  if (length < 0) return nullptr;
  const size_t size = static_cast<size_t>(length) + 1;
  // The nothrow form turns a failed allocation into null, so no exception leaves this C function.
  auto* text = new (std::nothrow) char[size];
  if (text == nullptr) return nullptr;
  format(text, size);
  return text;
}

void AStatus_deleteDescription(const char* description) {
  observeCall(Call::AStatus_deleteDescription, description == nullptr);
  // Matches the array new in AStatus_getDescription. Null is harmless, but a pointer from
  // AStatus_getMessage must never come here.
  delete[] description;
}

void AStatus_delete(AStatus* status) {
  observeCall(Call::AStatus_delete, status == nullptr);
  binder_host::deleteStatus(status);
}

}  // extern "C"
