// Parcels of the binder C interface: the request and reply containers of transactions.
//
// A parcel holds plain values, binder objects (each a strong reference the parcel owns) and
// file descriptors (each owned by the parcel). Every read is bounds-checked: reading past the
// end fails with STATUS_NOT_ENOUGH_DATA, a malformed value with STATUS_BAD_VALUE or
// STATUS_BAD_TYPE, and a claimed length larger than what remains fails before any allocator
// is called. A failed read leaves the position where it was; a failed write leaves the parcel
// as it was. A null parcel or target gives STATUS_UNEXPECTED_NULL. A parcel is used by one
// thread at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <android/binder_status.h>

#if defined(__cplusplus)
extern "C" {
#endif

struct AIBinder;
typedef struct AIBinder AIBinder;
struct AParcel;
typedef struct AParcel AParcel;

// A new empty parcel owned by the caller.
BINDER_NDK_EXPORT AParcel* AParcel_create(void);
// Releases the parcel, its binder references and its descriptors. Null: no-op. Never waits
// for another process (the notices it causes are written when that process reads).
BINDER_NDK_EXPORT void AParcel_delete(AParcel* parcel);

// One read/write position, as a byte offset: writes overwrite at it and extend the parcel past
// its end. setDataPosition accepts 0 to the data size (STATUS_BAD_VALUE otherwise). The
// getters return -1 for null.
BINDER_NDK_EXPORT binder_status_t AParcel_setDataPosition(const AParcel* parcel, int32_t position);
BINDER_NDK_EXPORT int32_t AParcel_getDataPosition(const AParcel* parcel);
BINDER_NDK_EXPORT int32_t AParcel_getDataSize(const AParcel* parcel);

// Plain bytes only: a parcel that holds binders or descriptors cannot be marshalled
// (STATUS_INVALID_OPERATION), and unmarshalled bytes carry none. marshal copies the bytes
// [start, start + len), STATUS_BAD_VALUE when they are not all inside the data; unmarshal
// replaces the whole content (releasing any objects) and sets the position to 0.
BINDER_NDK_EXPORT binder_status_t AParcel_marshal(const AParcel* parcel, uint8_t* buffer,
                                                  size_t start, size_t len);
BINDER_NDK_EXPORT binder_status_t AParcel_unmarshal(AParcel* parcel, const uint8_t* buffer,
                                                    size_t len);

BINDER_NDK_EXPORT binder_status_t AParcel_writeInt32(AParcel* parcel, int32_t value);
BINDER_NDK_EXPORT binder_status_t AParcel_writeUint32(AParcel* parcel, uint32_t value);
BINDER_NDK_EXPORT binder_status_t AParcel_writeInt64(AParcel* parcel, int64_t value);
BINDER_NDK_EXPORT binder_status_t AParcel_writeBool(AParcel* parcel, bool value);
BINDER_NDK_EXPORT binder_status_t AParcel_writeByte(AParcel* parcel, int8_t value);
BINDER_NDK_EXPORT binder_status_t AParcel_readInt32(const AParcel* parcel, int32_t* value);
BINDER_NDK_EXPORT binder_status_t AParcel_readUint32(const AParcel* parcel, uint32_t* value);
BINDER_NDK_EXPORT binder_status_t AParcel_readInt64(const AParcel* parcel, int64_t* value);
BINDER_NDK_EXPORT binder_status_t AParcel_readBool(const AParcel* parcel, bool* value);
BINDER_NDK_EXPORT binder_status_t AParcel_readByte(const AParcel* parcel, int8_t* value);

// Writes `length` bytes of `string`. Length -1 is an absent string (`string` may be null);
// null with length 0 is the empty string; null with a positive length, or a length below -1,
// is STATUS_BAD_VALUE.
BINDER_NDK_EXPORT binder_status_t AParcel_writeString(AParcel* parcel, const char* string,
                                                      int32_t length);
// Called once per read with the incoming length plus one for a terminating zero (-1 for an
// absent string). On true, *buffer must have room for `length` bytes: the reader copies the
// characters and the terminating zero into it (a null *buffer fails with STATUS_NO_MEMORY).
// On false the read fails: STATUS_UNEXPECTED_NULL for an absent string, STATUS_NO_MEMORY
// otherwise.
typedef bool (*AParcel_stringAllocator)(void* stringData, int32_t length, char** buffer);
BINDER_NDK_EXPORT binder_status_t AParcel_readString(const AParcel* parcel, void* stringData,
                                                     AParcel_stringAllocator allocator);

// Length -1 is an absent array (`arrayData` may be null); null with length 0 is a present,
// empty array; null with a positive length, or a length below -1, is STATUS_BAD_VALUE.
BINDER_NDK_EXPORT binder_status_t AParcel_writeByteArray(AParcel* parcel, const int8_t* arrayData,
                                                         int32_t length);
// Called once per read with the incoming length (-1 for an absent array). On true with a
// positive length, *outBuffer must have room for `length` bytes, which the reader fills (a
// null *outBuffer fails with STATUS_NO_MEMORY); for 0 and -1 nothing is copied. On false the
// read fails: STATUS_UNEXPECTED_NULL for an absent array, STATUS_NO_MEMORY otherwise.
typedef bool (*AParcel_byteArrayAllocator)(void* arrayData, int32_t length, int8_t** outBuffer);
BINDER_NDK_EXPORT binder_status_t AParcel_readByteArray(const AParcel* parcel, void* arrayData,
                                                        AParcel_byteArrayAllocator allocator);

// Null is allowed. The parcel takes a strong reference of its own.
BINDER_NDK_EXPORT binder_status_t AParcel_writeStrongBinder(AParcel* parcel, AIBinder* binder);
// On success *binder is a strong reference owned by the caller, or null.
BINDER_NDK_EXPORT binder_status_t AParcel_readStrongBinder(const AParcel* parcel, AIBinder** binder);

// The parcel keeps a duplicate; `fd` stays open and stays the caller's. A negative `fd` is
// carried as "no descriptor". STATUS_BAD_VALUE when `fd` is not open; another failure to
// duplicate gives -errno.
BINDER_NDK_EXPORT binder_status_t AParcel_writeParcelFileDescriptor(AParcel* parcel, int fd);
// On success *fd is a new descriptor owned by the caller, or -1 for "no descriptor".
BINDER_NDK_EXPORT binder_status_t AParcel_readParcelFileDescriptor(const AParcel* parcel, int* fd);

// Writes the whole status, whatever it carries; the result is that of the write alone.
BINDER_NDK_EXPORT binder_status_t AParcel_writeStatusHeader(AParcel* parcel, const AStatus* status);
// On success *status is a new status owned by the caller.
BINDER_NDK_EXPORT binder_status_t AParcel_readStatusHeader(const AParcel* parcel, AStatus** status);

#if defined(__cplusplus)
}  // extern "C"
#endif
