// Fixtures shared by the interface tests: a bare binder class under one of the interfaces'
// descriptors (to see requests exactly as they arrive and to answer with hand-made replies),
// hand-made requests to a served object, the platform's transaction log, and descriptor
// helpers.
//
// Everything goes through the loopback session, so each call crosses a full marshalling
// boundary: binders are translated and descriptors duplicated as between two processes.
#pragma once

#include "support/descriptors.h"

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>
#include <binder_host/binder_host.h>
#include <binder_host/testing.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <ndk/binder_auto_utils.h>

namespace facedebug_test {

inline constexpr binder_flags_t kTwoWayFlags = 0x10000000;
inline constexpr binder_flags_t kOneWayFlags = 0x10000001;
inline constexpr transaction_code_t kVersionCode = 16777215;
inline constexpr transaction_code_t kHashCode = 16777214;
inline constexpr const char* kHash = "425eecd8a9126caa38cb8a38c0fae9449d601706";

struct ParcelDeleter {
  void operator()(AParcel* parcel) const { AParcel_delete(parcel); }
};
using Parcel = std::unique_ptr<AParcel, ParcelDeleter>;

// The binder on the other end of the loopback session that stands for `local`.
inline ndk::SpAIBinder remoteOf(const ndk::SpAIBinder& local) {
  return ndk::SpAIBinder(ABinderLoopback_remoteOf(local.get()));
}

inline std::vector<ABinderHost_Transaction> transactions() {
  std::vector<ABinderHost_Transaction> log(ABinderHost_transactionCountForTesting());
  for (size_t i = 0; i < log.size(); ++i) ABinderHost_transactionForTesting(i, &log[i]);
  return log;
}

// The transport code carried by a status made from a code (STATUS_OK for any other status).
inline binder_status_t codeOf(const ndk::ScopedStatus& status) {
  return AStatus_getStatus(status.get());
}

inline ndk::ScopedStatus serviceError(int32_t error) {
  return ndk::ScopedStatus(AStatus_fromServiceSpecificError(error));
}

// True when the reply has been read to its end.
inline bool fullyRead(const AParcel* parcel) {
  return AParcel_getDataPosition(parcel) == AParcel_getDataSize(parcel);
}

// A bare class of the test under `descriptor`, with a handler the test scripts. Proxies made
// for its remote binder talk to it exactly as they would to a served object.
class RawServer {
 public:
  using Handler = std::function<binder_status_t(transaction_code_t, const AParcel*, AParcel*)>;

  RawServer(const char* descriptor, Handler handler) : handler_(std::move(handler)) {
    local_ = ndk::SpAIBinder(AIBinder_new(classFor(descriptor), this));
    remote_ = remoteOf(local_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  const ndk::SpAIBinder& local() const { return local_; }
  // Proxies made from it must be gone before the server is.
  const ndk::SpAIBinder& remote() const { return remote_; }

  // One class per descriptor: the platform keeps classes until the process ends, and so does
  // this table (never destroyed, so the classes stay reachable to the leak checker).
  static AIBinder_Class* classFor(const std::string& descriptor) {
    static std::mutex mutex;
    static auto* classes = new std::map<std::string, AIBinder_Class*>();
    std::lock_guard<std::mutex> lock(mutex);
    AIBinder_Class*& clazz = (*classes)[descriptor];
    if (clazz == nullptr) {
      clazz = AIBinder_Class_define(descriptor.c_str(), onCreate, onDestroy, onTransact);
    }
    return clazz;
  }

 private:
  static void* onCreate(void* args) { return args; }
  static void onDestroy(void*) {}
  static binder_status_t onTransact(AIBinder* binder, transaction_code_t code, const AParcel* in,
                                    AParcel* out) {
    return static_cast<RawServer*>(AIBinder_getUserData(binder))->handler_(code, in, out);
  }

  Handler handler_;
  ndk::SpAIBinder local_;
  ndk::SpAIBinder remote_;
};

// Writes an OK status header into `reply`.
inline binder_status_t writeOkHeader(AParcel* reply) {
  ndk::ScopedStatus ok(AStatus_newOk());
  return AParcel_writeStatusHeader(reply, ok.get());
}

// Sends a hand-made request to the object behind `remote`, bypassing the proxies. The reply,
// if any, lands in `*reply`.
inline binder_status_t rawTransact(const ndk::SpAIBinder& remote, const char* descriptor,
                                   transaction_code_t code,
                                   const std::function<binder_status_t(AParcel*)>& write,
                                   Parcel* reply, binder_flags_t flags = kTwoWayFlags) {
  // A request needs a class for its token; a class of the test under the same descriptor
  // writes the same token. Already associated with another class of that descriptor is fine.
  AIBinder_associateClass(remote.get(), RawServer::classFor(descriptor));
  AParcel* in = nullptr;
  if (binder_status_t rc = AIBinder_prepareTransaction(remote.get(), &in); rc != STATUS_OK) {
    return rc;
  }
  if (binder_status_t rc = write(in); rc != STATUS_OK) {
    AParcel_delete(in);
    return rc;
  }
  AParcel* out = nullptr;
  binder_status_t rc = AIBinder_transact(remote.get(), code, &in, &out, flags);
  reply->reset(out);
  return rc;
}

inline binder_status_t writeNothing(AParcel*) { return STATUS_OK; }

// Reads the status header of `reply`; STATUS_OK and true in *ok when it carries OK.
inline binder_status_t readHeader(const AParcel* reply, bool* ok) {
  ndk::ScopedStatus status;
  binder_status_t rc = AParcel_readStatusHeader(reply, status.outParam());
  *ok = AStatus_isOk(status.get());
  return rc;
}

// Raw readers of the test's own, so that a wire check does not lean on the allocators of the
// code under test. An absent array or string reads as nullopt.
inline binder_status_t readRawBytes(const AParcel* parcel,
                                    std::optional<std::vector<uint8_t>>* bytes) {
  auto allocate = [](void* data, int32_t length, int8_t** buffer) {
    auto* target = static_cast<std::optional<std::vector<uint8_t>>*>(data);
    if (length < 0) {
      target->reset();
      return true;
    }
    target->emplace(static_cast<size_t>(length));
    *buffer = reinterpret_cast<int8_t*>(target->value().data());
    return true;
  };
  return AParcel_readByteArray(parcel, bytes, allocate);
}

inline binder_status_t readRawString(const AParcel* parcel, std::optional<std::string>* text) {
  auto allocate = [](void* data, int32_t length, char** buffer) {
    auto* target = static_cast<std::optional<std::string>*>(data);
    if (length < 0) {
      target->reset();
      return true;
    }
    // `length` counts the terminating zero.
    target->emplace(static_cast<size_t>(length), '\0');
    *buffer = target->value().data();
    return true;
  };
  binder_status_t rc = AParcel_readString(parcel, text, allocate);
  if (rc == STATUS_OK && text->has_value() && !text->value().empty()) text->value().pop_back();
  return rc;
}

// Every byte value, 0 to 255, in order.
inline std::vector<uint8_t> allByteValues() {
  std::vector<uint8_t> bytes(256);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  return bytes;
}

// --- Descriptors --------------------------------------------------------------------------

using test_support::isOpen;
using test_support::openFdCount;

inline bool sameFile(int a, int b) {
  struct stat sa = {};
  struct stat sb = {};
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Both ends of a pipe, each in a holder of its own.
struct Pipe {
  Pipe() {
    int fds[2] = {-1, -1};
    if (pipe(fds) == 0) {
      read_end.reset(fds[0]);
      write_end.reset(fds[1]);
    }
  }
  ndk::ScopedFileDescriptor read_end;
  ndk::ScopedFileDescriptor write_end;
};

inline std::string readSome(int fd) {
  char buffer[256];
  ssize_t n = read(fd, buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

}  // namespace facedebug_test
