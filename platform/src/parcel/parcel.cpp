// The interface token at the head of every request, and the parcel's destructor.
#include "parcel/parcel.h"

#include <cstring>
#include <optional>
#include <string_view>

#include "parcel/parcel_io.h"

namespace binder_host {

binder_status_t writeInterfaceToken(AParcel* parcel, const char* descriptor) {
  if (parcel == nullptr || descriptor == nullptr) return STATUS_UNEXPECTED_NULL;
  const size_t length = std::strlen(descriptor);
  // Must precede the cast below, which narrows the length to 32 bits.
  if (length > kMaxParcelBytes) return STATUS_BAD_VALUE;
  const auto length32 = static_cast<int32_t>(length);
  binder_status_t rc = STATUS_OK;
  // Reserving the whole record at once means a failure writes nothing. A 5-byte descriptor takes 4
  // + padded(6) = 12 bytes: the length, the text and three zeros.
  uint8_t* at = reserve(*parcel, stringRecordSize(length32), &rc);
  if (at == nullptr) return rc;
  putString(at, descriptor, length32);
  return STATUS_OK;
}

binder_status_t checkInterfaceToken(const AParcel* parcel, const char* descriptor) {
  if (parcel == nullptr || descriptor == nullptr) return STATUS_UNEXPECTED_NULL;
  Reader reader(*parcel);
  std::optional<std::string_view> token;
  if (auto rc = reader.readString(&token); rc != STATUS_OK) return rc;
  // An absent string reads successfully but counts as a mismatch. Returning before commit() leaves
  // the parcel's position at the token.
  if (!token || *token != std::string_view(descriptor)) return STATUS_BAD_TYPE;
  reader.commit();
  return STATUS_OK;
}

}  // namespace binder_host

AParcel::~AParcel() = default;
