// The parcel's records at the byte level, for the parcel functions: room reserved at the
// position, words, strings and object records written into it, and a reader whose position
// moves only when a whole value was read. Inline: every parcel call goes through them.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "base/copy_bytes.h"
#include "base/limits.h"
#include "parcel/parcel.h"

namespace binder_host {

inline constexpr size_t kWordSize = 4;

// Lengths are padded in 64 bits, where neither INT32_MAX + 1 nor its padding can overflow.
constexpr uint64_t padded(uint64_t n) { return (n + (kWordSize - 1)) & ~uint64_t{kWordSize - 1}; }

// Reads from a private cursor and moves the parcel's position only on commit(), so that a
// failed read of a composite value leaves the position where it was.
class Reader {
 public:
  explicit Reader(const AParcel& parcel) : parcel_(parcel), cursor_(parcel.position) {}

  uint64_t remaining() const {
    return cursor_ < parcel_.data.size() ? parcel_.data.size() - cursor_ : 0;
  }

  // Null when fewer than `n` bytes remain.
  const uint8_t* take(uint64_t n) {
    if (n > remaining()) return nullptr;
    const uint8_t* at = parcel_.data.data() + cursor_;
    cursor_ += static_cast<size_t>(n);
    return at;
  }

  [[nodiscard]] binder_status_t readWord(int32_t* out) {
    const uint8_t* at = take(kWordSize);
    if (at == nullptr) return STATUS_NOT_ENOUGH_DATA;
    std::memcpy(out, at, kWordSize);
    return STATUS_OK;
  }

  // A String record; nullopt for an absent string. The view borrows the parcel's bytes.
  [[nodiscard]] binder_status_t readString(std::optional<std::string_view>* out) {
    int32_t length = 0;
    if (auto rc = readWord(&length); rc != STATUS_OK) return rc;
    if (length == -1) {
      *out = std::nullopt;
      return STATUS_OK;
    }
    if (length < -1) return STATUS_BAD_VALUE;
    const uint64_t with_zero = static_cast<uint64_t>(length) + 1;
    const uint8_t* at = take(padded(with_zero));
    if (at == nullptr) return STATUS_NOT_ENOUGH_DATA;
    const auto size = static_cast<size_t>(length);
    if (at[size] != 0) return STATUS_BAD_VALUE;
    *out = std::string_view(reinterpret_cast<const char*>(at), size);
    return STATUS_OK;
  }

  // The record of a binder or descriptor: its tag and an index into the parcel's table of
  // `table_size` entries; -1 for "none".
  [[nodiscard]] binder_status_t readObject(int32_t tag, size_t table_size, int32_t* index) {
    int32_t got_tag = 0;
    int32_t got_index = 0;
    if (auto rc = readWord(&got_tag); rc != STATUS_OK) return rc;
    if (got_tag != tag) return STATUS_BAD_TYPE;
    if (auto rc = readWord(&got_index); rc != STATUS_OK) return rc;
    if (got_index < -1 || (got_index >= 0 && static_cast<size_t>(got_index) >= table_size)) {
      return STATUS_BAD_VALUE;
    }
    *index = got_index;
    return STATUS_OK;
  }

  void commit() const { parcel_.position = cursor_; }

 private:
  const AParcel& parcel_;
  size_t cursor_;
};

// Room for `n` bytes at the parcel's position, growing the parcel when the write runs past its
// end; the position moves past them. Null with *rc set when the parcel cannot grow. Nothing
// changes on failure, so a caller that reserves a whole record at once never writes half of it.
inline uint8_t* reserve(AParcel& parcel, uint64_t n, binder_status_t* rc) {
  if (n > kMaxParcelBytes - parcel.position) {
    *rc = STATUS_BAD_VALUE;
    return nullptr;
  }
  const auto end = static_cast<size_t>(parcel.position + n);
  uint8_t* at = nullptr;
  try {
    // The bytes past the current end are not cleared: the record being written covers every
    // one of them (the position never lies beyond the end).
    if (end > parcel.data.size()) parcel.data.resizeForWrite(end, parcel.source.get());
    at = parcel.data.mutableData(parcel.source.get()) + parcel.position;
  } catch (const std::bad_alloc&) {
    *rc = STATUS_NO_MEMORY;
    return nullptr;
  } catch (const std::length_error&) {
    *rc = STATUS_NO_MEMORY;
    return nullptr;
  }
  parcel.position = end;
  return at;
}

inline uint8_t* putWord(uint8_t* at, int32_t value) {
  std::memcpy(at, &value, kWordSize);
  return at + kWordSize;
}

// Copies `length` bytes and zero-fills up to `total`.
inline uint8_t* putBytes(uint8_t* at, const void* bytes, size_t length, size_t total) {
  copyBytes(at, bytes, length);
  std::memset(at + length, 0, total - length);
  return at + total;
}

inline binder_status_t writeWord(AParcel& parcel, int32_t value) {
  binder_status_t rc = STATUS_OK;
  uint8_t* at = reserve(parcel, kWordSize, &rc);
  if (at == nullptr) return rc;
  putWord(at, value);
  return STATUS_OK;
}

// Checks a String or ByteArray's length on write: -1 is absent, null data may stand only for
// an empty or absent value.
inline binder_status_t checkWriteLength(const void* data, int32_t length) {
  if (length < -1) return STATUS_BAD_VALUE;
  if (data == nullptr && length > 0) return STATUS_BAD_VALUE;
  return STATUS_OK;
}

inline uint64_t stringRecordSize(int32_t length) {
  return kWordSize + (length < 0 ? 0 : padded(static_cast<uint64_t>(length) + 1));
}

inline uint8_t* putString(uint8_t* at, const char* string, int32_t length) {
  at = putWord(at, length);
  if (length < 0) return at;
  const auto size = static_cast<size_t>(length);
  return putBytes(at, string, size, static_cast<size_t>(padded(uint64_t{size} + 1)));
}

inline binder_status_t writeObject(AParcel& parcel, int32_t tag, int32_t index) {
  binder_status_t rc = STATUS_OK;
  uint8_t* at = reserve(parcel, 2 * kWordSize, &rc);
  if (at == nullptr) return rc;
  putWord(putWord(at, tag), index);
  return STATUS_OK;
}

// The status for a failed duplicateFd(): a descriptor that is not open is a bad argument; any
// other failure (EMFILE, ...) carries its errno.
inline binder_status_t duplicateFailure(int error) {
  return error == EBADF ? STATUS_BAD_VALUE : -error;
}

// The index the next entry of a table of `size` entries would get, or -1 when the table is
// full (indices travel as int32_t).
inline int32_t nextIndex(size_t size) {
  return size < kMaxParcelBytes ? static_cast<int32_t>(size) : -1;
}

}  // namespace binder_host
