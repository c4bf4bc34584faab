// The parcel's inner form, shared by the parcel functions and the session that carries
// parcels between the ends of a link.
//
// Byte layout (little-endian host order, every item padded to 4 bytes):
//   Int32, Uint32, Bool, Byte  one 4-byte word (Bool 0 or 1, Byte sign-extended)
//   Int64                      two words
//   String                     Int32 length in bytes (-1 absent), the bytes, a zero, padding
//   ByteArray                  Int32 length (-1 absent), the bytes, padding
//   StrongBinder               Int32 kBinderTag, Int32 index into `binders` (-1 for null)
//   ParcelFileDescriptor       Int32 kFdTag, Int32 index into `fds` (-1 for no descriptor)
//   status header              Int32 exception; Int32 service-specific error for
//                              EX_SERVICE_SPECIFIC, Int32 status for EX_TRANSACTION_FAILED;
//                              the message as a String
//   interface token            the descriptor as a String
// The object tables travel beside the bytes, so a frame carries the bytes unchanged and
// translates only the tables.
#pragma once

#include <android/binder_parcel.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "base/binder_ref.h"
#include "base/recycled_per_thread.h"
#include "base/unique_fd.h"
#include "parcel/byte_buffer.h"

namespace binder_host {

inline constexpr int32_t kBinderTag = 0x42494e44;  // "BIND"
inline constexpr int32_t kFdTag = 0x46445343;      // "FDSC"

}  // namespace binder_host

// Every call makes two and drops them: a thread keeps the memory of the last few it deleted
// for its next ones.
struct AParcel : binder_host::RecycledPerThread<AParcel> {
  AParcel() = default;
  AParcel(AParcel&&) = default;
  AParcel& operator=(AParcel&&) = default;
  ~AParcel();

  binder_host::ByteBuffer data;
  // One position for reads and writes, as a byte offset into `data`; reads move it on a
  // const parcel.
  mutable size_t position = 0;
  std::vector<binder_host::StrongRef> binders;  // the parcel's own references
  std::vector<binder_host::UniqueFd> fds;       // the parcel's own descriptors
  // Where large data takes its storage when the parcel will travel to another process: the
  // link's shared memory, so that sending copies nothing. Null: memory of this process.
  std::shared_ptr<binder_host::SharedBytesSource> source;
};

namespace binder_host {

// Writes the interface token of `descriptor` at the parcel's position.
[[nodiscard]] binder_status_t writeInterfaceToken(AParcel* parcel, const char* descriptor);
// Reads the interface token and compares it with `descriptor`: STATUS_BAD_TYPE on a mismatch,
// the read's code when there is no token. On success the position is just past the token.
[[nodiscard]] binder_status_t checkInterfaceToken(const AParcel* parcel, const char* descriptor);

}  // namespace binder_host
