// Writers, readers and allocators that map the interfaces' values onto parcels.
//
//   std::string                                AParcel_writeData / AParcel_readString
//                                              with AParcel_stdStringAllocator
//   std::vector<unsigned char>                 AParcel_writeVector / AParcel_readByteArray
//                                              with AParcel_stdVectorAllocator<signed char>
//   std::optional<std::vector<unsigned char>>  AParcel_writeNullableData / AParcel_readByteArray
//                                              with AParcel_nullableStdVectorAllocator<signed char>
//   ndk::ScopedFileDescriptor (never absent)   AParcel_writeRequiredParcelFileDescriptor /
//                                              AParcel_readRequiredParcelFileDescriptor
//
// Example:
//   std::optional<std::vector<unsigned char>> blob;
//   binder_status_t rc = AParcel_readByteArray(parcel, &blob,
//                                              ndk::AParcel_nullableStdVectorAllocator<signed char>);
//
// Lengths travel as signed 32-bit values: a blob or string longer than 2147483647 bytes is
// refused with STATUS_BAD_VALUE and nothing is written, rather than sent with a truncated
// length. The platform's array calls work on signed bytes while the interfaces' blobs are
// vectors of unsigned bytes; the signed-char allocators therefore expect the address of a
// std::vector<unsigned char> (or of an optional one) as their opaque data, and every byte
// travels bit for bit.
//
// All of these have internal linkage: each source file that uses one has its own copy.
#pragma once

#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <stdint.h>
#include <syslog.h>

#include <cstddef>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <ndk/binder_auto_utils.h>

namespace ndk {
namespace internal {

// Stores the wire length of a value of `size` bytes in `*length`; false when it does not fit
// the signed 32-bit length the platform takes.
[[nodiscard]] constexpr bool toParcelLength(std::size_t size, int32_t* length) {
  if (size > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return false;
  *length = static_cast<int32_t>(size);
  return true;
}

// The element type that the vector behind an allocator's opaque data holds. Blobs are
// unsigned bytes; the platform hands out signed ones of the same size and layout.
template <typename T>
struct StoredElement {
  using type = T;
};
template <>
struct StoredElement<signed char> {
  using type = unsigned char;
};

}  // namespace internal

// Writes a non-nullable blob (a present blob, empty included). STATUS_BAD_VALUE for more
// than 2147483647 bytes.
[[nodiscard]] [[maybe_unused]] static binder_status_t AParcel_writeVector(
    AParcel* parcel, const std::vector<unsigned char>& blob) {
  int32_t length = 0;
  if (!internal::toParcelLength(blob.size(), &length)) return STATUS_BAD_VALUE;
  // Null data with length 0 (a vector that never held storage) is still a present blob:
  // the platform tells an absent array by the length -1 alone.
  return AParcel_writeByteArray(parcel, reinterpret_cast<const int8_t*>(blob.data()), length);
}

// Only the specialisations below exist.
template <typename T>
[[nodiscard]] static binder_status_t AParcel_writeData(AParcel* parcel, const T& value);

// Writes the string's bytes without a terminating zero. STATUS_BAD_VALUE for more than
// 2147483647 bytes.
template <>
[[nodiscard]] [[maybe_unused]] binder_status_t AParcel_writeData<std::string>(
    AParcel* parcel, const std::string& value) {
  int32_t length = 0;
  if (!internal::toParcelLength(value.size(), &length)) return STATUS_BAD_VALUE;
  return AParcel_writeString(parcel, value.data(), length);
}

// Only the specialisations below exist.
template <typename T>
[[nodiscard]] static binder_status_t AParcel_writeNullableData(AParcel* parcel, const T& value);

// An absent blob travels as a null array with the length -1. STATUS_BAD_VALUE for more than
// 2147483647 bytes.
template <>
[[nodiscard]] [[maybe_unused]] binder_status_t
AParcel_writeNullableData<std::optional<std::vector<unsigned char>>>(
    AParcel* parcel, const std::optional<std::vector<unsigned char>>& value) {
  if (!value.has_value()) return AParcel_writeByteArray(parcel, nullptr, -1);
  return AParcel_writeVector(parcel, *value);
}

// AParcel_stringAllocator for a std::string at `stringData`. `length` counts a terminating
// zero, so a present string never comes with less than 1; 0 or less is refused and the
// string left untouched. Otherwise the string is resized to length - 1 characters (its
// storage reused when large enough) and the platform copies straight into it.
[[maybe_unused]] static bool AParcel_stdStringAllocator(void* stringData, int32_t length,
                                                        char** buffer) {
  if (length <= 0) return false;
  std::string* string = static_cast<std::string*>(stringData);
  // An exception must not unwind through the platform's C frames.
  try {
    string->resize(static_cast<std::size_t>(length) - 1);
  } catch (const std::bad_alloc&) {
    return false;
  }
  *buffer = string->data();
  return true;
}

// AParcel_byteArrayAllocator for a vector at `vectorData` (for T = signed char: a
// std::vector<unsigned char>). A negative length (absent or malformed) is refused and the
// vector left untouched; otherwise it is resized to exactly `length` elements, reusing its
// storage when large enough.
template <typename T>
static bool AParcel_stdVectorAllocator(void* vectorData, int32_t length, T** buffer) {
  if (length < 0) return false;
  auto* vector = static_cast<std::vector<typename internal::StoredElement<T>::type>*>(vectorData);
  try {
    vector->resize(static_cast<std::size_t>(length));
  } catch (const std::bad_alloc&) {
    return false;
  }
  *buffer = reinterpret_cast<T*>(vector->data());
  return true;
}

// AParcel_byteArrayAllocator for an optional vector at `vectorData` (for T = signed char: a
// std::optional<std::vector<unsigned char>>). Any negative length reads as absent. Otherwise
// what the optional held is dropped and it gets a fresh vector of exactly `length` zero
// elements; the buffer is null for length 0.
template <typename T>
static bool AParcel_nullableStdVectorAllocator(void* vectorData, int32_t length, T** buffer) {
  using Vector = std::vector<typename internal::StoredElement<T>::type>;
  auto* optional = static_cast<std::optional<Vector>*>(vectorData);
  // Release the old storage first: the new one is never the old one reused.
  optional->reset();
  if (length < 0) return true;
  if (length == 0) {
    optional->emplace();
    *buffer = nullptr;
    return true;
  }
  try {
    optional->emplace(static_cast<std::size_t>(length));
  } catch (const std::bad_alloc&) {
    return false;
  }
  *buffer = reinterpret_cast<T*>(optional->value().data());
  return true;
}

// Writes a descriptor that may not be absent. The holder keeps its descriptor: the parcel
// takes a duplicate. A negative descriptor is a caller's mistake: it is logged and refused
// with STATUS_UNEXPECTED_NULL before anything is written.
[[nodiscard]] [[maybe_unused]] static binder_status_t AParcel_writeRequiredParcelFileDescriptor(
    AParcel* parcel, const ScopedFileDescriptor& fd) {
  if (fd.get() < 0) {
    syslog(LOG_ERR, "Passing -1 file descriptor as non-@nullable AIDL ParcelFileDescriptor");
    return STATUS_UNEXPECTED_NULL;
  }
  return AParcel_writeParcelFileDescriptor(parcel, fd.get());
}

// Reads a descriptor that may not be absent into `*fd`, which then owns it. A negative
// descriptor comes from the peer, so it is not logged: STATUS_UNEXPECTED_NULL, and `*fd` is
// left as it was, as on every failure.
[[nodiscard]] [[maybe_unused]] static binder_status_t AParcel_readRequiredParcelFileDescriptor(
    const AParcel* parcel, ScopedFileDescriptor* fd) {
  int32_t read = 0;
  const binder_status_t status = AParcel_readParcelFileDescriptor(parcel, &read);
  if (status != STATUS_OK) return status;
  if (read < 0) return STATUS_UNEXPECTED_NULL;
  fd->reset(read);
  return STATUS_OK;
}

}  // namespace ndk
