// Runs every parcel reader over bytes a peer might send, with the allocators the interfaces
// use. The bytes are read twice: as an unmarshalled parcel (empty object tables) and laid over
// a parcel that holds one binder and one descriptor, so that table lookups are reached too.
// Everything is torn down before returning, so leaks of memory, references or descriptors
// show up as findings.
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>
#include <fcntl.h>
#include <ndk/binder_parcel_utils.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int kReaderCount = 11;

void* onCreate(void* args) { return args; }
void onDestroy(void*) {}
binder_status_t onTransact(AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
  return STATUS_UNKNOWN_TRANSACTION;
}

binder_status_t runReader(const AParcel* parcel, int which) {
  switch (which) {
    case 0: {
      int32_t v = 0;
      return AParcel_readInt32(parcel, &v);
    }
    case 1: {
      uint32_t v = 0;
      return AParcel_readUint32(parcel, &v);
    }
    case 2: {
      int64_t v = 0;
      return AParcel_readInt64(parcel, &v);
    }
    case 3: {
      bool v = false;
      return AParcel_readBool(parcel, &v);
    }
    case 4: {
      int8_t v = 0;
      return AParcel_readByte(parcel, &v);
    }
    case 5: {
      std::string v;
      return AParcel_readString(parcel, &v, ndk::AParcel_stdStringAllocator);
    }
    case 6: {
      std::vector<unsigned char> v;
      return AParcel_readByteArray(parcel, &v, ndk::AParcel_stdVectorAllocator<signed char>);
    }
    case 7: {
      std::optional<std::vector<unsigned char>> v;
      return AParcel_readByteArray(parcel, &v, ndk::AParcel_nullableStdVectorAllocator<signed char>);
    }
    case 8: {
      AIBinder* binder = nullptr;
      binder_status_t rc = AParcel_readStrongBinder(parcel, &binder);
      AIBinder_decStrong(binder);
      return rc;
    }
    case 9: {
      int fd = -1;
      binder_status_t rc = AParcel_readParcelFileDescriptor(parcel, &fd);
      if (fd >= 0) close(fd);
      return rc;
    }
    default: {
      AStatus* status = nullptr;
      binder_status_t rc = AParcel_readStatusHeader(parcel, &status);
      AStatus_delete(status);
      return rc;
    }
  }
}

// Each reader alone from the start, then a mix in which the input's own bytes choose the
// next reader; a failed read must leave the position where it was, so the mix steps over
// one byte after a failure.
void readAll(const AParcel* parcel, const uint8_t* data, size_t size) {
  const int32_t end = AParcel_getDataSize(parcel);
  for (int which = 0; which < kReaderCount; ++which) {
    if (AParcel_setDataPosition(parcel, 0) != STATUS_OK) abort();
    while (runReader(parcel, which) == STATUS_OK) {
      if (AParcel_getDataPosition(parcel) >= end) break;
    }
  }
  if (AParcel_setDataPosition(parcel, 0) != STATUS_OK) abort();
  for (size_t i = 0; i < size; ++i) {
    const int32_t before = AParcel_getDataPosition(parcel);
    if (before >= end) break;
    if (runReader(parcel, data[i] % kReaderCount) != STATUS_OK) {
      if (AParcel_getDataPosition(parcel) != before) abort();  // a failed read moved
      if (AParcel_setDataPosition(parcel, before + 1) != STATUS_OK) abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static AIBinder_Class* clazz =
      AIBinder_Class_define("fuzz.ParcelObject", onCreate, onDestroy, onTransact);

  AParcel* plain = AParcel_create();
  if (AParcel_unmarshal(plain, data, size) == STATUS_OK) readAll(plain, data, size);
  AParcel_delete(plain);

  // Writes overwrite at the position and keep the tables, so the input's words replace the
  // object records while the binder and the descriptor stay in the parcel.
  AParcel* objects = AParcel_create();
  AIBinder* binder = AIBinder_new(clazz, nullptr);
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (AParcel_writeStrongBinder(objects, binder) != STATUS_OK) abort();
  if (AParcel_writeParcelFileDescriptor(objects, fd) != STATUS_OK) abort();
  close(fd);
  AIBinder_decStrong(binder);
  if (AParcel_setDataPosition(objects, 0) != STATUS_OK) abort();
  for (size_t i = 0; i + 4 <= size; i += 4) {
    int32_t word = 0;
    std::memcpy(&word, data + i, 4);
    if (AParcel_writeInt32(objects, word) != STATUS_OK) abort();
  }
  readAll(objects, data, size);
  AParcel_delete(objects);
  return 0;
}
