// IStreamCallback: the receiving end of a debug data stream.
//
// A process that wants streams implements it (derive from BnStreamCallback) and hands the
// object to an IDebugHost; the producing process calls it back through a BpStreamCallback:
// onStart when a stream starts, onData with an open file descriptor that carries data,
// onComplete when the stream is complete, onStop with a Status when it stops. Calls pass
// through in whatever order and number they are made; what the order means is the
// implementation's business.
//
// Only onData is two-way: the producer learns the receiver's status for each data delivery
// and for no other call.
//
// Descriptors are lent: the descriptor an implementation's onData receives is open only for
// the length of the call and is closed afterwards, also when onData fails. Do not close it and
// do not keep its number: duplicate it (dup) to use the data later. An implementation that
// closes it anyway is noticed where that can be told cheaply (the number no longer open, or
// naming another file): the line "IStreamCallback::onData closed the FD n it was lent; dup()
// it to keep it" goes to the system log and standard error, and the number is not closed a
// second time.
//
// On the calling side, the caller's holder is never changed and its descriptor stays open. A
// proxy refuses a negative descriptor with STATUS_UNEXPECTED_NULL and one that is not open
// with STATUS_BAD_VALUE, before anything is sent. A callback object of this process called
// directly (not through a proxy) receives the holder as it is given; an implementation that
// may be called that way and wants to answer as a proxy does checks the descriptor itself
// (fcntl(fd.get(), F_GETFD) == -1: STATUS_BAD_VALUE).
//
// Example:
//   class Receiver : public BnStreamCallback {
//     ndk::ScopedStatus onData(const ndk::ScopedFileDescriptor& fd) override {
//       keep(dup(fd.get()));
//       return ndk::ScopedStatus(AStatus_newOk());
//     }
//     ...
//   };
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <aidl/com/orvane/face/debug/Export.h>
#include <aidl/com/orvane/face/debug/Status.h>
#include <ndk/binder_auto_utils.h>
#include <ndk/binder_interface_utils.h>

namespace aidl::com::orvane::face::debug {

class FACEDEBUG_EXPORT IStreamCallback : public ::ndk::ICInterface {
 public:
  // "com.orvane.face.debug.IStreamCallback", the interface token of every request.
  static const char* descriptor;
  // The interface's hash, shared by every module that includes this header; set once at
  // load time.
  static inline const std::string hash = "425eecd8a9126caa38cb8a38c0fae9449d601706";
  static constexpr int32_t version = 4;

  IStreamCallback();
  ~IStreamCallback() override;

  // The local object itself when `binder` belongs to a served IStreamCallback of this
  // process; otherwise a new proxy (a new one on every call) when the binder stands for this
  // interface; null for a null binder or a binder of another interface.
  static std::shared_ptr<IStreamCallback> fromBinder(const ::ndk::SpAIBinder& binder);
  // Writes `instance` as a strong binder; null, and objects without a binder (the default
  // implementation), are written as a null binder.
  static binder_status_t writeToParcel(AParcel* parcel,
                                       const std::shared_ptr<IStreamCallback>& instance);
  // Replaces `*instance` with the reference read (null for a null binder). On failure
  // `*instance` is left as it was.
  static binder_status_t readFromParcel(const AParcel* parcel,
                                        std::shared_ptr<IStreamCallback>* instance);
  // Installs the object that proxies fall back to when the remote object does not know a
  // transaction. False, and no change, for null. Thread-safe: a proxy's fallback holds its
  // own reference for the length of its call.
  static bool setDefaultImpl(const std::shared_ptr<IStreamCallback>& impl);
  // `default_impl` itself. Not synchronised: the reference may be replaced by a concurrent
  // setDefaultImpl while the caller reads it, so copy it only while no other thread can call
  // setDefaultImpl.
  static const std::shared_ptr<IStreamCallback>& getDefaultImpl();

  // Lends `fd` for the length of the call; the implementation must not close it.
  virtual ::ndk::ScopedStatus onData(const ::ndk::ScopedFileDescriptor& fd) = 0;
  virtual ::ndk::ScopedStatus onComplete() = 0;
  // Any byte may arrive, not only the enumerators of Status.
  virtual ::ndk::ScopedStatus onStop(Status status) = 0;
  virtual ::ndk::ScopedStatus onStart() = 0;
  virtual ::ndk::ScopedStatus getInterfaceVersion(int32_t* result) = 0;
  virtual ::ndk::ScopedStatus getInterfaceHash(std::string* result) = 0;

  // Read by proxies' fallbacks; see setDefaultImpl and getDefaultImpl.
  static std::shared_ptr<IStreamCallback> default_impl;
};

// Answers every method with STATUS_UNKNOWN_TRANSACTION; leaves a lent descriptor open and
// ignores the stop value; version 0 and an empty hash.
class FACEDEBUG_EXPORT IStreamCallbackDefault : public IStreamCallback {
 public:
  ::ndk::ScopedStatus onData(const ::ndk::ScopedFileDescriptor& fd) override;
  ::ndk::ScopedStatus onComplete() override;
  ::ndk::ScopedStatus onStop(Status status) override;
  ::ndk::ScopedStatus onStart() override;
  ::ndk::ScopedStatus getInterfaceVersion(int32_t* result) override;
  ::ndk::ScopedStatus getInterfaceHash(std::string* result) override;
  ::ndk::SpAIBinder asBinder() override;
  bool isRemote() override;
};

// The proxy: stands for an IStreamCallback of another process and holds one strong
// reference to its binder. Thread-safe; the version and hash answers are cached per proxy.
class FACEDEBUG_EXPORT BpStreamCallback : public ::ndk::BpCInterface<IStreamCallback> {
 public:
  explicit BpStreamCallback(const ::ndk::SpAIBinder& binder);
  ~BpStreamCallback() override;

  ::ndk::ScopedStatus onData(const ::ndk::ScopedFileDescriptor& fd) override;
  ::ndk::ScopedStatus onComplete() override;
  ::ndk::ScopedStatus onStop(Status status) override;
  ::ndk::ScopedStatus onStart() override;
  ::ndk::ScopedStatus getInterfaceVersion(int32_t* result) override;
  ::ndk::ScopedStatus getInterfaceHash(std::string* result) override;

 private:
  // -1 until the remote version has been read; read and written atomically, without a lock.
  int32_t cached_version = -1;
  std::string cached_hash = "-1";  // guarded by cached_hash_mutex; "-1" until read
  std::mutex cached_hash_mutex;    // held for the whole of getInterfaceHash
};

// The stub: a receiving process derives its callback from it and supplies the methods.
// Make objects with ndk::SharedRefBase::create; the object lives at least as long as any
// holder of its binder, so a host keeps a client's callback alive while it holds it.
class FACEDEBUG_EXPORT BnStreamCallback : public ::ndk::BnCInterface<IStreamCallback> {
 public:
  BnStreamCallback();
  ~BnStreamCallback() override;

  // Local answers: `version` and `hash`. Remote callers get the same answers from the
  // transaction handler, which does not consult these.
  ::ndk::ScopedStatus getInterfaceVersion(int32_t* result) override;
  ::ndk::ScopedStatus getInterfaceHash(std::string* result) override;

 protected:
  ::ndk::SpAIBinder createBinder() override;
};

}  // namespace aidl::com::orvane::face::debug
