// IDebugHost: the host of the debug stream channel.
//
// A client registers an IStreamCallback with the host (registerCallback), unregisters
// (unregister names no callback), and asks for the streams already waiting, naming the
// callback to hand them to (consumeLatentStreams). All three methods are one-way: the call
// returns once the platform has accepted it, and the client never learns what the host made
// of it.
//
// Callback references may be null on both sides. A host that wants to call a callback after
// its method returned keeps its own copy of the reference; holding it keeps the client's
// callback object alive. A remote callback arrives as a new proxy on every call, also when
// the client passes the same callback again, so compare callbacks by their binders
// (asBinder), not by the references.
//
// Example (client):
//   std::shared_ptr<IDebugHost> host = IDebugHost::fromBinder(binder);
//   auto receiver = ndk::SharedRefBase::create<Receiver>();  // Receiver : BnStreamCallback
//   host->registerCallback(receiver);
//   host->consumeLatentStreams(receiver);
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <aidl/com/orvane/face/debug/Export.h>
#include <aidl/com/orvane/face/debug/IStreamCallback.h>
#include <ndk/binder_auto_utils.h>
#include <ndk/binder_interface_utils.h>

namespace aidl::com::orvane::face::debug {

class FACEDEBUG_EXPORT IDebugHost : public ::ndk::ICInterface {
 public:
  // "com.orvane.face.debug.IDebugHost", the interface token of every request.
  static const char* descriptor;
  // The interface's hash, shared by every module that includes this header; set once at
  // load time.
  static inline const std::string hash = "425eecd8a9126caa38cb8a38c0fae9449d601706";
  static constexpr int32_t version = 4;

  IDebugHost();
  ~IDebugHost() override;

  // The local object itself when `binder` belongs to a served IDebugHost of this process;
  // otherwise a new proxy (a new one on every call) when the binder stands for this
  // interface; null for a null binder or a binder of another interface.
  static std::shared_ptr<IDebugHost> fromBinder(const ::ndk::SpAIBinder& binder);
  // Writes `instance` as a strong binder; null, and objects without a binder (the default
  // implementation), are written as a null binder.
  static binder_status_t writeToParcel(AParcel* parcel,
                                       const std::shared_ptr<IDebugHost>& instance);
  // Replaces `*instance` with the reference read (null for a null binder). On failure
  // `*instance` is left as it was.
  static binder_status_t readFromParcel(const AParcel* parcel,
                                        std::shared_ptr<IDebugHost>* instance);
  // Installs the object that proxies fall back to when the remote object does not know a
  // transaction. False, and no change, for null. Thread-safe: a proxy's fallback holds its
  // own reference for the length of its call.
  static bool setDefaultImpl(const std::shared_ptr<IDebugHost>& impl);
  // `default_impl` itself. Not synchronised: the reference may be replaced by a concurrent
  // setDefaultImpl while the caller reads it, so copy it only while no other thread can call
  // setDefaultImpl.
  static const std::shared_ptr<IDebugHost>& getDefaultImpl();

  virtual ::ndk::ScopedStatus registerCallback(
      const std::shared_ptr<IStreamCallback>& callback) = 0;
  virtual ::ndk::ScopedStatus unregister() = 0;
  virtual ::ndk::ScopedStatus consumeLatentStreams(
      const std::shared_ptr<IStreamCallback>& callback) = 0;
  virtual ::ndk::ScopedStatus getInterfaceVersion(int32_t* result) = 0;
  virtual ::ndk::ScopedStatus getInterfaceHash(std::string* result) = 0;

  // Read by proxies' fallbacks; see setDefaultImpl and getDefaultImpl.
  static std::shared_ptr<IDebugHost> default_impl;
};

// Answers every method with STATUS_UNKNOWN_TRANSACTION without keeping or using the
// callback; version 0 and an empty hash.
class FACEDEBUG_EXPORT IDebugHostDefault : public IDebugHost {
 public:
  ::ndk::ScopedStatus registerCallback(const std::shared_ptr<IStreamCallback>& callback) override;
  ::ndk::ScopedStatus unregister() override;
  ::ndk::ScopedStatus consumeLatentStreams(
      const std::shared_ptr<IStreamCallback>& callback) override;
  ::ndk::ScopedStatus getInterfaceVersion(int32_t* result) override;
  ::ndk::ScopedStatus getInterfaceHash(std::string* result) override;
  ::ndk::SpAIBinder asBinder() override;
  bool isRemote() override;
};

// The proxy: stands for an IDebugHost of another process and holds one strong reference to
// its binder. Thread-safe; the version and hash answers are cached per proxy.
class FACEDEBUG_EXPORT BpDebugHost : public ::ndk::BpCInterface<IDebugHost> {
 public:
  explicit BpDebugHost(const ::ndk::SpAIBinder& binder);
  ~BpDebugHost() override;

  // A callback of this process (a BnStreamCallback) travels as its binder, made now if it has
  // none; a proxy as the binder it holds; null and default objects as a null binder.
  ::ndk::ScopedStatus registerCallback(const std::shared_ptr<IStreamCallback>& callback) override;
  ::ndk::ScopedStatus unregister() override;
  ::ndk::ScopedStatus consumeLatentStreams(
      const std::shared_ptr<IStreamCallback>& callback) override;
  ::ndk::ScopedStatus getInterfaceVersion(int32_t* result) override;
  ::ndk::ScopedStatus getInterfaceHash(std::string* result) override;

 private:
  // -1 until the remote version has been read; read and written atomically, without a lock.
  int32_t cached_version = -1;
  std::string cached_hash = "-1";  // guarded by cached_hash_mutex; "-1" until read
  std::mutex cached_hash_mutex;    // held for the whole of getInterfaceHash
};

// The stub: a serving process derives its host from it and supplies the methods. Make
// objects with ndk::SharedRefBase::create.
class FACEDEBUG_EXPORT BnDebugHost : public ::ndk::BnCInterface<IDebugHost> {
 public:
  BnDebugHost();
  ~BnDebugHost() override;

  // Local answers: `version` and `hash`. Remote callers get the same answers from the
  // transaction handler, which does not consult these.
  ::ndk::ScopedStatus getInterfaceVersion(int32_t* result) override;
  ::ndk::ScopedStatus getInterfaceHash(std::string* result) override;

 protected:
  ::ndk::SpAIBinder createBinder() override;
};

}  // namespace aidl::com::orvane::face::debug
