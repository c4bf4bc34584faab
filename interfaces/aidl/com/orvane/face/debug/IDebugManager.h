// IDebugManager: sets, reads back and clears opaque override blobs that a serving process
// keeps: globally, per user id, and as a combined set per user id.
//
// The library only carries the calls; it never looks inside a blob and gives no meaning to
// the user id or to the boolean results. Every method is two-way: the caller learns the
// serving implementation's status and result.
//
// Serving:
//   class Manager : public BnDebugManager {
//     ndk::ScopedStatus setOverrides(const std::vector<uint8_t>& overrides, bool* ok) override;
//     ...
//   };
//   std::shared_ptr<Manager> manager = ndk::SharedRefBase::create<Manager>();
//   ndk::SpAIBinder binder = manager->asBinder();  // hand this to other processes
//
// Calling:
//   std::shared_ptr<IDebugManager> manager = IDebugManager::fromBinder(binder);
//   std::optional<std::vector<uint8_t>> blob;
//   ndk::ScopedStatus status = manager->getUserOverrides(/*userId=*/10, &blob);
//   if (AStatus_isOk(status.get())) { ... blob is absent, or present (possibly empty) ... }
//
// Results are written into the caller's variable only after an OK status; on any error the
// variable keeps what it held (except after a failed result read, which may leave it
// partly filled).
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <aidl/com/orvane/face/debug/Export.h>
#include <ndk/binder_auto_utils.h>
#include <ndk/binder_interface_utils.h>

namespace aidl::com::orvane::face::debug {

class FACEDEBUG_EXPORT IDebugManager : public ::ndk::ICInterface {
 public:
  // "com.orvane.face.debug.IDebugManager", the interface token of every request.
  static const char* descriptor;
  // The interface's hash, shared by every module that includes this header; set once at
  // load time.
  static inline const std::string hash = "425eecd8a9126caa38cb8a38c0fae9449d601706";
  static constexpr int32_t version = 4;

  IDebugManager();
  ~IDebugManager() override;

  // The local object itself when `binder` belongs to a served IDebugManager of this process;
  // otherwise a new proxy (a new one on every call) when the binder stands for this
  // interface; null for a null binder or a binder of another interface.
  static std::shared_ptr<IDebugManager> fromBinder(const ::ndk::SpAIBinder& binder);
  // Writes `instance` as a strong binder; null, and objects without a binder (the default
  // implementation), are written as a null binder.
  static binder_status_t writeToParcel(AParcel* parcel,
                                       const std::shared_ptr<IDebugManager>& instance);
  // Replaces `*instance` with the reference read (null for a null binder). On failure
  // `*instance` is left as it was.
  static binder_status_t readFromParcel(const AParcel* parcel,
                                        std::shared_ptr<IDebugManager>* instance);
  // Installs the object that proxies fall back to when the remote object does not know a
  // transaction. False, and no change, for null. Thread-safe: a proxy's fallback holds its
  // own reference for the length of its call, so replacing the default never pulls the
  // object out from under a running fallback.
  static bool setDefaultImpl(const std::shared_ptr<IDebugManager>& impl);
  // `default_impl` itself. Not synchronised: the reference may be replaced by a concurrent
  // setDefaultImpl while the caller reads it, so copy it only while no other thread can call
  // setDefaultImpl.
  static const std::shared_ptr<IDebugManager>& getDefaultImpl();

  virtual ::ndk::ScopedStatus setOverrides(const std::vector<uint8_t>& overrides, bool* result) = 0;
  virtual ::ndk::ScopedStatus getOverrides(std::optional<std::vector<uint8_t>>* result) = 0;
  virtual ::ndk::ScopedStatus clearOverrides(bool* result) = 0;
  virtual ::ndk::ScopedStatus setUserOverrides(int32_t userId,
                                               const std::vector<uint8_t>& overrides,
                                               bool* result) = 0;
  virtual ::ndk::ScopedStatus getUserOverrides(int32_t userId,
                                               std::optional<std::vector<uint8_t>>* result) = 0;
  virtual ::ndk::ScopedStatus clearUserOverrides(int32_t userId, bool* result) = 0;
  virtual ::ndk::ScopedStatus setCombinedOverrides(int32_t userId,
                                                   const std::vector<uint8_t>& overrides,
                                                   bool* result) = 0;
  virtual ::ndk::ScopedStatus getCombinedOverrides(int32_t userId,
                                                   std::optional<std::vector<uint8_t>>* result) = 0;
  virtual ::ndk::ScopedStatus clearCombinedOverrides(int32_t userId, bool* result) = 0;
  virtual ::ndk::ScopedStatus getInterfaceVersion(int32_t* result) = 0;
  virtual ::ndk::ScopedStatus getInterfaceHash(std::string* result) = 0;

  // Read by proxies' fallbacks; see setDefaultImpl and getDefaultImpl.
  static std::shared_ptr<IDebugManager> default_impl;
};

// Answers every method with STATUS_UNKNOWN_TRANSACTION and leaves results untouched; version
// 0 and an empty hash. Install it with setDefaultImpl as a fallback for proxies.
class FACEDEBUG_EXPORT IDebugManagerDefault : public IDebugManager {
 public:
  ::ndk::ScopedStatus setOverrides(const std::vector<uint8_t>& overrides, bool* result) override;
  ::ndk::ScopedStatus getOverrides(std::optional<std::vector<uint8_t>>* result) override;
  ::ndk::ScopedStatus clearOverrides(bool* result) override;
  ::ndk::ScopedStatus setUserOverrides(int32_t userId, const std::vector<uint8_t>& overrides,
                                       bool* result) override;
  ::ndk::ScopedStatus getUserOverrides(int32_t userId,
                                       std::optional<std::vector<uint8_t>>* result) override;
  ::ndk::ScopedStatus clearUserOverrides(int32_t userId, bool* result) override;
  ::ndk::ScopedStatus setCombinedOverrides(int32_t userId, const std::vector<uint8_t>& overrides,
                                           bool* result) override;
  ::ndk::ScopedStatus getCombinedOverrides(int32_t userId,
                                           std::optional<std::vector<uint8_t>>* result) override;
  ::ndk::ScopedStatus clearCombinedOverrides(int32_t userId, bool* result) override;
  ::ndk::ScopedStatus getInterfaceVersion(int32_t* result) override;
  ::ndk::ScopedStatus getInterfaceHash(std::string* result) override;
  ::ndk::SpAIBinder asBinder() override;
  bool isRemote() override;
};

// The proxy: stands for an IDebugManager of another process and holds one strong reference
// to its binder. Thread-safe; the version and hash answers are cached per proxy.
class FACEDEBUG_EXPORT BpDebugManager : public ::ndk::BpCInterface<IDebugManager> {
 public:
  explicit BpDebugManager(const ::ndk::SpAIBinder& binder);
  ~BpDebugManager() override;

  ::ndk::ScopedStatus setOverrides(const std::vector<uint8_t>& overrides, bool* result) override;
  ::ndk::ScopedStatus getOverrides(std::optional<std::vector<uint8_t>>* result) override;
  ::ndk::ScopedStatus clearOverrides(bool* result) override;
  ::ndk::ScopedStatus setUserOverrides(int32_t userId, const std::vector<uint8_t>& overrides,
                                       bool* result) override;
  ::ndk::ScopedStatus getUserOverrides(int32_t userId,
                                       std::optional<std::vector<uint8_t>>* result) override;
  ::ndk::ScopedStatus clearUserOverrides(int32_t userId, bool* result) override;
  ::ndk::ScopedStatus setCombinedOverrides(int32_t userId, const std::vector<uint8_t>& overrides,
                                           bool* result) override;
  ::ndk::ScopedStatus getCombinedOverrides(int32_t userId,
                                           std::optional<std::vector<uint8_t>>* result) override;
  ::ndk::ScopedStatus clearCombinedOverrides(int32_t userId, bool* result) override;
  ::ndk::ScopedStatus getInterfaceVersion(int32_t* result) override;
  ::ndk::ScopedStatus getInterfaceHash(std::string* result) override;

 private:
  // -1 until the remote version has been read; read and written atomically, without a lock.
  int32_t cached_version = -1;
  std::string cached_hash = "-1";  // guarded by cached_hash_mutex; "-1" until read
  std::mutex cached_hash_mutex;    // held for the whole of getInterfaceHash
};

// The stub: a serving process derives its implementation from it and supplies the methods.
// Make objects with ndk::SharedRefBase::create; the object's binder is made on demand by
// asBinder and keeps the object alive while anyone holds the binder.
class FACEDEBUG_EXPORT BnDebugManager : public ::ndk::BnCInterface<IDebugManager> {
 public:
  BnDebugManager();
  ~BnDebugManager() override;

  // Local answers: `version` and `hash`. Remote callers get the same answers from the
  // transaction handler, which does not consult these.
  ::ndk::ScopedStatus getInterfaceVersion(int32_t* result) override;
  ::ndk::ScopedStatus getInterfaceHash(std::string* result) override;

 protected:
  ::ndk::SpAIBinder createBinder() override;
};

}  // namespace aidl::com::orvane::face::debug
