// Parcels: making them, their position and size, and each value's writer and reader.
#include <android/binder_parcel.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "base/copy_bytes.h"
#include "parcel/parcel.h"
#include "parcel/parcel_io.h"
#include "parcel/status.h"
#include "testing/observation.h"

using binder_host::Call;
using binder_host::enterCall;
using binder_host::observeCall;
using binder_host::Reader;

extern "C" {

// The caller owns the parcel and ends it with AParcel_delete; null means out of memory.
AParcel* AParcel_create(void) {
  observeCall(Call::AParcel_create);
  return new (std::nothrow) AParcel;
}

void AParcel_delete(AParcel* parcel) {
  observeCall(Call::AParcel_delete, parcel == nullptr);
  // The descriptors in the parcel's table are closed with it; those handed out by reads are
  // separate duplicates and stay open.
  delete parcel;
}

binder_status_t AParcel_setDataPosition(const AParcel* parcel, int32_t position) {
  // enterCall() may answer with a status of its own, which ends the call before the parcel is
  // touched. The functions here that return no status use observeCall() instead.
  if (auto rc = enterCall(Call::AParcel_setDataPosition, parcel == nullptr); rc != STATUS_OK) {
    return rc;
  }
  if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
  // The end itself is a valid position: with 8 bytes of data, 8 is accepted and 9 is refused.
  if (position < 0 || static_cast<size_t>(position) > parcel->data.size()) return STATUS_BAD_VALUE;
  // The position can change through a const parcel, so readers of one parcel share a single
  // cursor.
  parcel->position = static_cast<size_t>(position);
  return STATUS_OK;
}

int32_t AParcel_getDataPosition(const AParcel* parcel) {
  observeCall(Call::AParcel_getDataPosition, parcel == nullptr);
  return parcel == nullptr ? -1 : static_cast<int32_t>(parcel->position);
}

int32_t AParcel_getDataSize(const AParcel* parcel) {
  observeCall(Call::AParcel_getDataSize, parcel == nullptr);
  return parcel == nullptr ? -1 : static_cast<int32_t>(parcel->data.size());
}

binder_status_t AParcel_marshal(const AParcel* parcel, uint8_t* buffer, size_t start, size_t len) {
  if (auto rc = enterCall(Call::AParcel_marshal, parcel == nullptr); rc != STATUS_OK) return rc;
  if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
  // Objects live in the tables beside the bytes; their records alone would mean nothing.
  if (!parcel->binders.empty() || !parcel->fds.empty()) return STATUS_INVALID_OPERATION;
  const size_t size = parcel->data.size();
  // Written as a subtraction because start + len could wrap around for a huge len. With 12 bytes
  // and start 8, a len of 4 passes and 5 fails.
  if (start > size || len > size - start) return STATUS_BAD_VALUE;
  // Comes before the buffer check, so a null buffer is accepted when nothing is to be copied.
  if (len == 0) return STATUS_OK;
  if (buffer == nullptr) return STATUS_UNEXPECTED_NULL;
  // Counts from `start` and neither uses nor moves the parcel's position.
  binder_host::copyBytes(buffer, parcel->data.data() + start, len);
  return STATUS_OK;
}

binder_status_t AParcel_unmarshal(AParcel* parcel, const uint8_t* buffer, size_t len) {
  if (auto rc = enterCall(Call::AParcel_unmarshal, parcel == nullptr); rc != STATUS_OK) return rc;
  if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
  // Checked before the copy, so an oversized length never leads to an allocation.
  if (len > binder_host::kMaxParcelBytes) return STATUS_BAD_VALUE;
  if (buffer == nullptr && len > 0) return STATUS_UNEXPECTED_NULL;
  // Filled on the side, so that running out of memory leaves the parcel's old content whole.
  std::vector<uint8_t> data;
  try {
    data.assign(buffer, buffer + len);
  } catch (const std::bad_alloc&) {
    return STATUS_NO_MEMORY;
  }
  parcel->data = binder_host::ByteBuffer(std::move(data));
  // The old tables belong to the old bytes. If they stayed, an index in the new bytes could pick
  // out an object that was never sent with them.
  parcel->binders.clear();
  parcel->fds.clear();
  parcel->position = 0;
  return STATUS_OK;
}

binder_status_t AParcel_writeInt32(AParcel* parcel, int32_t value) {
  if (auto rc = enterCall(Call::AParcel_writeInt32, parcel == nullptr); rc != STATUS_OK) return rc;
  if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
  return binder_host::writeWord(*parcel, value);
}

binder_status_t AParcel_writeUint32(AParcel* parcel, uint32_t value) {
  if (auto rc = enterCall(Call::AParcel_writeUint32, parcel == nullptr); rc != STATUS_OK) return rc;
  if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
  int32_t word = 0;
  // Copies the bits unchanged: 4294967295 is stored as the word -1, and AParcel_readUint32 turns
  // it back.
  std::memcpy(&word, &value, sizeof word);
  return binder_host::writeWord(*parcel, word);
}

binder_status_t AParcel_writeInt64(AParcel* parcel, int64_t value) {
  if (auto rc = enterCall(Call::AParcel_writeInt64, parcel == nullptr); rc != STATUS_OK) return rc;
  if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
  binder_status_t rc = STATUS_OK;
  // On failure reserve() returns null and leaves the reason in `rc`.
  uint8_t* at = binder_host::reserve(*parcel, sizeof value, &rc);
  if (at == nullptr) return rc;
  // memcpy asks nothing of the alignment of `at`, which a store through an int64_t pointer would.
  std::memcpy(at, &value, sizeof value);
  return STATUS_OK;
}

binder_status_t AParcel_writeBool(AParcel* parcel, bool value) {
  if (auto rc = enterCall(Call::AParcel_writeBool, parcel == nullptr); rc != STATUS_OK) return rc;
  if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
  // A bool takes a whole word and is stored as exactly 0 or 1, the two values AParcel_readBool
  // accepts.
  return binder_host::writeWord(*parcel, value ? 1 : 0);
}

binder_status_t AParcel_writeByte(AParcel* parcel, int8_t value) {
  if (auto rc = enterCall(Call::AParcel_writeByte, parcel == nullptr); rc != STATUS_OK) return rc;
  if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
  // The conversion to a word keeps the sign: -2 becomes 0xfffffffe, and the reader gets -2 back
  // from its low byte 0xfe.
  return binder_host::writeWord(*parcel, value);
}

binder_status_t AParcel_readInt32(const AParcel* parcel, int32_t* value) {
  if (auto rc = enterCall(Call::AParcel_readInt32, parcel == nullptr); rc != STATUS_OK) return rc;
  if (parcel == nullptr || value == nullptr) return STATUS_UNEXPECTED_NULL;
  Reader reader(*parcel);
  if (auto rc = reader.readWord(value); rc != STATUS_OK) return rc;
  // commit() comes last, after every check has passed. The other readers keep this order too and
  // return without it on each failure.
  reader.commit();
  return STATUS_OK;
}

binder_status_t AParcel_readUint32(const AParcel* parcel, uint32_t* value) {
  if (auto rc = enterCall(Call::AParcel_readUint32, parcel == nullptr); rc != STATUS_OK) return rc;
  if (parcel == nullptr || value == nullptr) return STATUS_UNEXPECTED_NULL;
  Reader reader(*parcel);
  int32_t word = 0;
  if (auto rc = reader.readWord(&word); rc != STATUS_OK) return rc;
  std::memcpy(value, &word, sizeof word);
  reader.commit();
  return STATUS_OK;
}

binder_status_t AParcel_readInt64(const AParcel* parcel, int64_t* value) {
  if (auto rc = enterCall(Call::AParcel_readInt64, parcel == nullptr); rc != STATUS_OK) return rc;
  if (parcel == nullptr || value == nullptr) return STATUS_UNEXPECTED_NULL;
  Reader reader(*parcel);
  const uint8_t* at = reader.take(sizeof *value);
  // Fewer than eight bytes are left, so `value` is not written.
  if (at == nullptr) return STATUS_NOT_ENOUGH_DATA;
  std::memcpy(value, at, sizeof *value);
  reader.commit();
  return STATUS_OK;
}

binder_status_t AParcel_readBool(const AParcel* parcel, bool* value) {
  if (auto rc = enterCall(Call::AParcel_readBool, parcel == nullptr); rc != STATUS_OK) return rc;
  if (parcel == nullptr || value == nullptr) return STATUS_UNEXPECTED_NULL;
  Reader reader(*parcel);
  int32_t word = 0;
  if (auto rc = reader.readWord(&word); rc != STATUS_OK) return rc;
  // Tested before the store, so a word such as 2 leaves the caller's variable unchanged.
  if (word != 0 && word != 1) return STATUS_BAD_VALUE;
  *value = word == 1;
  reader.commit();
  return STATUS_OK;
}

binder_status_t AParcel_readByte(const AParcel* parcel, int8_t* value) {
  if (auto rc = enterCall(Call::AParcel_readByte, parcel == nullptr); rc != STATUS_OK) return rc;
  if (parcel == nullptr || value == nullptr) return STATUS_UNEXPECTED_NULL;
  Reader reader(*parcel);
  int32_t word = 0;
  if (auto rc = reader.readWord(&word); rc != STATUS_OK) return rc;
  // The low byte is the value; a writer sign-extends it, and the high bytes are not checked.
  *value = static_cast<int8_t>(word & 0xff);
  reader.commit();
  return STATUS_OK;
}

binder_status_t AParcel_writeString(AParcel* parcel, const char* string, int32_t length) {
  if (auto rc = enterCall(Call::AParcel_writeString, parcel == nullptr); rc != STATUS_OK) return rc;
  if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
  // Runs before the length is used, since both the size of the record and the copy below depend on
  // it.
  if (auto rc = binder_host::checkWriteLength(string, length); rc != STATUS_OK) return rc;
  binder_status_t rc = STATUS_OK;
  // The whole record is reserved in one step, so a failure cannot leave a length without its
  // characters.
  uint8_t* at = binder_host::reserve(*parcel, binder_host::stringRecordSize(length), &rc);
  if (at == nullptr) return rc;
  binder_host::putString(at, string, length);
  return STATUS_OK;
}

binder_status_t AParcel_readString(const AParcel* parcel, void* stringData,
                                   AParcel_stringAllocator allocator) {
  if (auto rc = enterCall(Call::AParcel_readString, parcel == nullptr); rc != STATUS_OK) return rc;
  if (parcel == nullptr || allocator == nullptr) return STATUS_UNEXPECTED_NULL;
  Reader reader(*parcel);
  // The whole record is checked before the allocator sees its length.
  std::optional<std::string_view> string;
  if (auto rc = reader.readString(&string); rc != STATUS_OK) return rc;
  char* buffer = nullptr;
  // An absent string is not an empty one: the allocator is told -1 here, but 1 for an empty
  // string. If it refuses -1, the caller does not accept null, hence STATUS_UNEXPECTED_NULL and
  // not STATUS_NO_MEMORY.
  if (!string) {
    // The buffer is not used for an absent string, but an allocator may still store to it.
    if (!allocator(stringData, -1, &buffer)) return STATUS_UNEXPECTED_NULL;
    reader.commit();
    return STATUS_OK;
  }
  // readString() found size + 1 bytes in a parcel of at most INT32_MAX bytes, so this fits.
  const auto with_zero = static_cast<int32_t>(string->size() + 1);
  // The length includes the terminator, so "abc" asks for 4 bytes. An allocator that reports
  // success but leaves the buffer null counts as out of memory.
  if (!allocator(stringData, with_zero, &buffer) || buffer == nullptr) return STATUS_NO_MEMORY;
  binder_host::copyBytes(buffer, string->data(), string->size());
  // The copy above covers only size() bytes; the last byte of the buffer is kept for this zero.
  buffer[string->size()] = '\0';
  reader.commit();
  return STATUS_OK;
}

binder_status_t AParcel_writeByteArray(AParcel* parcel, const int8_t* arrayData, int32_t length) {
  if (auto rc = enterCall(Call::AParcel_writeByteArray, parcel == nullptr); rc != STATUS_OK) {
    return rc;
  }
  if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
  if (auto rc = binder_host::checkWriteLength(arrayData, length); rc != STATUS_OK) return rc;
  // A negative length stands for a null array, which is a length word with no body. Otherwise the
  // body takes its padded size, while the length word keeps the true count so that the reader can
  // leave the padding out.
  const uint64_t body = length < 0 ? 0 : binder_host::padded(static_cast<uint64_t>(length));
  binder_status_t rc = STATUS_OK;
  uint8_t* at = binder_host::reserve(*parcel, binder_host::kWordSize + body, &rc);
  if (at == nullptr) return rc;
  // putWord() returns the place after the word, where the body begins.
  at = binder_host::putWord(at, length);
  if (length > 0) {
    binder_host::putBytes(at, arrayData, static_cast<size_t>(length), static_cast<size_t>(body));
  }
  return STATUS_OK;
}

binder_status_t AParcel_readByteArray(const AParcel* parcel, void* arrayData,
                                      AParcel_byteArrayAllocator allocator) {
  if (auto rc = enterCall(Call::AParcel_readByteArray, parcel == nullptr); rc != STATUS_OK) {
    return rc;
  }
  if (parcel == nullptr || allocator == nullptr) return STATUS_UNEXPECTED_NULL;
  Reader reader(*parcel);
  int32_t length = 0;
  if (auto rc = reader.readWord(&length); rc != STATUS_OK) return rc;
  // -1 is a null array and 0 an empty one; nothing below -1 has a meaning.
  if (length < -1) return STATUS_BAD_VALUE;
  const uint8_t* bytes = nullptr;
  if (length > 0) {
    // Checked before the allocator runs, so a claimed length never sizes an allocation.
    bytes = reader.take(binder_host::padded(static_cast<uint64_t>(length)));
    if (bytes == nullptr) return STATUS_NOT_ENOUGH_DATA;
  }
  int8_t* buffer = nullptr;
  // Called for null and empty arrays too, with -1 and 0, so the caller can tell them apart. A
  // refusal of -1 means that null is not accepted; any other refusal is a failed allocation.
  if (!allocator(arrayData, length, &buffer)) {
    return length == -1 ? STATUS_UNEXPECTED_NULL : STATUS_NO_MEMORY;
  }
  if (length > 0) {
    // Tested only when there are bytes to copy: for an empty array the allocator may leave the
    // buffer null.
    if (buffer == nullptr) return STATUS_NO_MEMORY;
    // Copies the true length, although take() above also went past the padding.
    binder_host::copyBytes(buffer, bytes, static_cast<size_t>(length));
  }
  reader.commit();
  return STATUS_OK;
}

// The bytes get only a tagged record with an index; the reference itself goes into the `binders`
// table. A null binder is written as index -1 and takes no table entry.
binder_status_t AParcel_writeStrongBinder(AParcel* parcel, AIBinder* binder) {
  if (auto rc = enterCall(Call::AParcel_writeStrongBinder, parcel == nullptr); rc != STATUS_OK) {
    return rc;
  }
  if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
  if (binder == nullptr) return binder_host::writeObject(*parcel, binder_host::kBinderTag, -1);
  // The index the binder will have once it is pushed below: 0 for the first, 1 for the second.
  const int32_t index = binder_host::nextIndex(parcel->binders.size());
  if (index < 0) return STATUS_NO_MEMORY;
  try {
    // Makes room before the record is written. If the push could fail after that, the bytes would
    // name a table entry that does not exist.
    parcel->binders.reserve(parcel->binders.size() + 1);
  } catch (const std::bad_alloc&) {
    return STATUS_NO_MEMORY;
  }
  if (auto rc = binder_host::writeObject(*parcel, binder_host::kBinderTag, index);
      rc != STATUS_OK) {
    return rc;
  }
  parcel->binders.push_back(binder_host::StrongRef::retain(binder));  // cannot throw: reserved
  return STATUS_OK;
}

binder_status_t AParcel_readStrongBinder(const AParcel* parcel, AIBinder** binder) {
  if (auto rc = enterCall(Call::AParcel_readStrongBinder, parcel == nullptr); rc != STATUS_OK) {
    return rc;
  }
  if (parcel == nullptr || binder == nullptr) return STATUS_UNEXPECTED_NULL;
  Reader reader(*parcel);
  int32_t index = -1;
  // The table's size goes along so that the index can be checked against it before it is used
  // below.
  if (auto rc = reader.readObject(binder_host::kBinderTag, parcel->binders.size(), &index);
      rc != STATUS_OK) {
    return rc;
  }
  AIBinder* result = nullptr;
  if (index >= 0) {
    result = parcel->binders[static_cast<size_t>(index)].get();
    // The caller gets a strong reference of its own to release, and the parcel keeps the one it
    // has. Without this the caller's release would take away the parcel's reference.
    binder_host::incStrong(result);
  }
  *binder = result;
  reader.commit();
  return STATUS_OK;
}

// The parcel stores a duplicate, so the caller still owns `fd` and may close it at once. A
// negative `fd` is written as a null record.
binder_status_t AParcel_writeParcelFileDescriptor(AParcel* parcel, int fd) {
  if (auto rc = enterCall(Call::AParcel_writeParcelFileDescriptor, parcel == nullptr);
      rc != STATUS_OK) {
    return rc;
  }
  if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
  if (fd < 0) return binder_host::writeObject(*parcel, binder_host::kFdTag, -1);
  const int32_t index = binder_host::nextIndex(parcel->fds.size());
  if (index < 0) return STATUS_NO_MEMORY;
  try {
    parcel->fds.reserve(parcel->fds.size() + 1);
  } catch (const std::bad_alloc&) {
    return STATUS_NO_MEMORY;
  }
  binder_host::UniqueFd copy = binder_host::duplicateFd(fd);
  // errno is read straight after the failed duplication, before another call can change it.
  if (!copy.valid()) return binder_host::duplicateFailure(errno);
  // The record is written only when both the table room and the duplicate are in hand, so the push
  // that follows completes the pair.
  if (auto rc = binder_host::writeObject(*parcel, binder_host::kFdTag, index); rc != STATUS_OK) {
    return rc;  // `copy` closes the duplicate
  }
  parcel->fds.push_back(std::move(copy));  // cannot throw: reserved
  return STATUS_OK;
}

binder_status_t AParcel_readParcelFileDescriptor(const AParcel* parcel, int* fd) {
  if (auto rc = enterCall(Call::AParcel_readParcelFileDescriptor, parcel == nullptr);
      rc != STATUS_OK) {
    return rc;
  }
  if (parcel == nullptr || fd == nullptr) return STATUS_UNEXPECTED_NULL;
  Reader reader(*parcel);
  int32_t index = -1;
  if (auto rc = reader.readObject(binder_host::kFdTag, parcel->fds.size(), &index);
      rc != STATUS_OK) {
    return rc;
  }
  // Stays -1 for a null record, which is a successful read.
  int result = -1;
  if (index >= 0) {
    // The parcel keeps its own descriptor; each read hands out a new one.
    binder_host::UniqueFd copy =
        binder_host::duplicateFd(parcel->fds[static_cast<size_t>(index)].get());
    // Returns before the store to `fd`, so a failed duplication leaves the caller's variable
    // alone.
    if (!copy.valid()) return binder_host::duplicateFailure(errno);
    // Ownership passes to the caller, who must close the descriptor; without release() `copy`
    // would close it at the end of this block.
    result = copy.release();
  }
  *fd = result;
  reader.commit();
  return STATUS_OK;
}

// Writes the exception code, then an error word for those exceptions that carry one, then the
// message. AParcel_readStatusHeader takes them back in the same order.
binder_status_t AParcel_writeStatusHeader(AParcel* parcel, const AStatus* status) {
  if (auto rc = enterCall(Call::AParcel_writeStatusHeader, parcel == nullptr); rc != STATUS_OK) {
    return rc;
  }
  if (parcel == nullptr || status == nullptr) return STATUS_UNEXPECTED_NULL;
  const bool has_error = binder_host::headerHasErrorField(status->exception);
  // Checked before the cast below, which could otherwise cut a huge size down to a wrong or
  // negative length.
  if (status->message.size() > binder_host::kMaxParcelBytes) return STATUS_BAD_VALUE;
  const auto message_length = static_cast<int32_t>(status->message.size());
  // Must equal what the writes below use: two words before the message when there is an error
  // field, one when there is not.
  const uint64_t size = binder_host::kWordSize * (has_error ? 2 : 1) +
                        binder_host::stringRecordSize(message_length);
  binder_status_t rc = STATUS_OK;
  uint8_t* at = binder_host::reserve(*parcel, size, &rc);
  if (at == nullptr) return rc;
  at = binder_host::putWord(at, status->exception);
  if (has_error) at = binder_host::putWord(at, binder_host::headerErrorField(*status));
  binder_host::putString(at, status->message.data(), message_length);
  return STATUS_OK;
}

binder_status_t AParcel_readStatusHeader(const AParcel* parcel, AStatus** status) {
  if (auto rc = enterCall(Call::AParcel_readStatusHeader, parcel == nullptr); rc != STATUS_OK) {
    return rc;
  }
  if (parcel == nullptr || status == nullptr) return STATUS_UNEXPECTED_NULL;
  Reader reader(*parcel);
  int32_t exception = EX_NONE;
  if (auto rc = reader.readWord(&exception); rc != STATUS_OK) return rc;
  int32_t error = 0;
  // The same test as in the writer decides whether the second word is there. If the two disagreed,
  // the message's length would be read from the wrong word.
  if (binder_host::headerHasErrorField(exception)) {
    if (auto rc = reader.readWord(&error); rc != STATUS_OK) return rc;
  }
  std::optional<std::string_view> message;
  if (auto rc = reader.readString(&message); rc != STATUS_OK) return rc;
  // An absent message becomes an empty one, so the status does not keep the difference.
  AStatus* result = binder_host::makeStatus(exception, error, message.value_or(std::string_view()));
  // The caller's pointer is set only after this check; the new status then belongs to the caller.
  if (result == nullptr) return STATUS_NO_MEMORY;
  *status = result;
  reader.commit();
  return STATUS_OK;
}

}  // extern "C"
