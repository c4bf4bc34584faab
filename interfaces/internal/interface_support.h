// The machinery that the generated interface source files share: class registration, interface
// references, the guarded default implementation, the proxy's call skeleton and the
// transaction handler's skeleton. Private to the library: nothing here is exported and
// nothing here is a stable interface.
//
// A proxy method is one call of `transact` with three small lambdas:
//   return internal::transact(binder, kCode, internal::kTwoWay, g_defaults,
//       [&](AParcel* in) { return AParcel_writeInt32(in, userId); },
//       [&](const AParcel* out) { return AParcel_readBool(out, result); },
//       [&](IDebugManager& impl) { return impl.clearUserOverrides(userId, result); });
// and a handler case is one call of `serveTwoWay` or `serveOneWay`:
//   int32_t userId = 0;
//   bool result = false;
//   return internal::serveTwoWay(impl.get(), out,
//       [&] { return AParcel_readInt32(in, &userId); },
//       [&](IDebugManager& i) { return i.clearUserOverrides(userId, &result); },
//       [&] { return AParcel_writeBool(out, result); });
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_stability.h>
#include <android/binder_status.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <ndk/binder_auto_utils.h>
#include <ndk/binder_interface_utils.h>
#include <ndk/binder_parcel_utils.h>

namespace aidl::com::orvane::face::debug::internal {

// Every transaction carries the vendor-private flag; one-way ones add FLAG_ONEWAY.
inline constexpr binder_flags_t kVendorPrivateFlag = 0x10000000;
inline constexpr binder_flags_t kTwoWay = kVendorPrivateFlag;
inline constexpr binder_flags_t kOneWay = kVendorPrivateFlag | FLAG_ONEWAY;

// The two meta transactions that every stub answers itself.
inline constexpr transaction_code_t kGetInterfaceVersionCode = 16777215;
inline constexpr transaction_code_t kGetInterfaceHashCode = 16777214;

// What a handler answers for a method code when its binder leads to no implementation. The
// platform hands a handler only binders that a stub made, so this is a broken invariant of
// the platform rather than anything a peer can cause; refusing the call beats calling
// through null.
inline constexpr binder_status_t kNoImplementation = STATUS_DEAD_OBJECT;

// Registers one interface's class with the platform: its handler, the shared record
// callbacks and the method-name table. Runs at load time; a null class is kept as it is.
template <size_t N>
AIBinder_Class* defineClass(const char* descriptor, AIBinder_Class_onTransact onTransact,
                            const char* (&methodNames)[N]) {
  using Data = ::ndk::ICInterface::ICInterfaceData;
  AIBinder_Class* clazz =
      AIBinder_Class_define(descriptor, Data::onCreate, Data::onDestroy, onTransact);
  if (clazz != nullptr) {
    AIBinder_Class_setOnDump(clazz, Data::onDump);
    AIBinder_Class_setHandleShellCommand(clazz, Data::handleShellCommand);
    AIBinder_Class_setTransactionCodeToFunctionNameMap(clazz, methodNames, N);
  }
  return clazz;
}

// A new binder of `clazz` whose user data leads back to `object`, marked stable.
inline ::ndk::SpAIBinder newStableBinder(const AIBinder_Class* clazz, ::ndk::ICInterface* object) {
  AIBinder* binder = AIBinder_new(clazz, object);
  AIBinder_markVintfStability(binder);
  return ::ndk::SpAIBinder(binder);
}

// The served object behind a binder that a stub of `Interface` made, or null.
template <typename Interface>
std::shared_ptr<Interface> implementationOf(AIBinder* binder) {
  return std::static_pointer_cast<Interface>(
      ::ndk::ICInterface::ICInterfaceData::implementationOf(binder));
}

inline ::ndk::ScopedStatus okStatus() { return ::ndk::ScopedStatus(AStatus_newOk()); }

inline ::ndk::ScopedStatus statusFrom(binder_status_t code) {
  return ::ndk::ScopedStatus(AStatus_fromStatus(code));
}

// The meta methods answered in this process (a stub's and a default implementation's): the
// same refusal of a null result pointer as a proxy's.
inline ::ndk::ScopedStatus localVersion(int32_t* result, int32_t version) {
  if (result == nullptr) return statusFrom(STATUS_UNEXPECTED_NULL);
  *result = version;
  return okStatus();
}

inline ::ndk::ScopedStatus localHash(std::string* result, const std::string& hash) {
  if (result == nullptr) return statusFrom(STATUS_UNEXPECTED_NULL);
  if (result != &hash) *result = hash;
  return okStatus();
}

// What every interface method of a default implementation answers.
inline ::ndk::ScopedStatus unknownTransaction() {
  ::ndk::ScopedStatus status;
  status.reset(AStatus_fromStatus(STATUS_UNKNOWN_TRANSACTION));
  return status;
}

// --- Interface references ---------------------------------------------------------------

// The local object when `binder` belongs to a stub of `Interface` in this process, a new
// `Proxy` when the binder stands for the interface (its class is `clazz`, or another class
// under the same descriptor), null otherwise.
template <typename Interface, typename Proxy>
std::shared_ptr<Interface> fromBinder(const ::ndk::SpAIBinder& binder,
                                      const AIBinder_Class* clazz) {
  if (AIBinder_associateClass(binder.get(), clazz)) {
    if (std::shared_ptr<Interface> local = implementationOf<Interface>(binder.get())) {
      return local;
    }
    return ::ndk::SharedRefBase::create<Proxy>(binder);
  }
  const AIBinder_Class* actual = AIBinder_getClass(binder.get());
  if (actual == nullptr) return nullptr;
  if (std::strcmp(AIBinder_Class_getDescriptor(actual), Interface::descriptor) != 0) {
    return nullptr;
  }
  return ::ndk::SharedRefBase::create<Proxy>(binder);
}

template <typename Interface>
binder_status_t writeToParcel(AParcel* parcel, const std::shared_ptr<Interface>& instance) {
  if (instance == nullptr) return AParcel_writeStrongBinder(parcel, nullptr);
  // A stub yields its binder (made now if needed), a proxy its remote binder and a default
  // implementation nothing, which travels as a null binder.
  ::ndk::SpAIBinder binder = instance->asBinder();
  return AParcel_writeStrongBinder(parcel, binder.get());
}

template <typename Interface>
binder_status_t readFromParcel(const AParcel* parcel, std::shared_ptr<Interface>* instance) {
  ::ndk::SpAIBinder binder;
  binder_status_t rc = AParcel_readStrongBinder(parcel, binder.outParam());
  if (rc != STATUS_OK) return rc;
  *instance = Interface::fromBinder(binder);
  return STATUS_OK;
}

// --- The default implementation -----------------------------------------------------------

// Guards an interface's `default_impl`. A fallback takes its own reference under the lock and
// calls through it after unlocking, so a concurrent replacement can neither race with the read
// nor destroy the object in the middle of the call. The object replaced is released after the
// lock is dropped, so its destructor may itself call setDefaultImpl.
template <typename Interface>
class DefaultImplGuard {
 public:
  explicit DefaultImplGuard(std::shared_ptr<Interface>* slot) : slot_(slot) {}
  DefaultImplGuard(const DefaultImplGuard&) = delete;
  DefaultImplGuard& operator=(const DefaultImplGuard&) = delete;

  bool replace(const std::shared_ptr<Interface>& impl) {
    if (impl == nullptr) return false;
    std::shared_ptr<Interface> replaced = impl;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      slot_->swap(replaced);
    }
    return true;
  }

  std::shared_ptr<Interface> current() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return *slot_;
  }

 private:
  std::shared_ptr<Interface>* const slot_;  // the interface's default_impl; guarded by mutex_
  // Never destroyed: a fallback or a setDefaultImpl may still run during exit, after this
  // guard's own exit handler would have destroyed a member mutex.
  std::mutex& mutex_ = *new std::mutex;
};

// --- The proxy's call skeleton ------------------------------------------------------------

// The two parcels of one call; the reply is released before the request.
class CallParcels {
 public:
  CallParcels() = default;
  CallParcels(const CallParcels&) = delete;
  CallParcels& operator=(const CallParcels&) = delete;
  ~CallParcels() {
    AParcel_delete(reply_);
    AParcel_delete(request_);
  }
  AParcel** request() { return &request_; }
  AParcel** reply() { return &reply_; }

 private:
  AParcel* request_ = nullptr;
  AParcel* reply_ = nullptr;
};

inline binder_status_t noArguments(AParcel* /*request*/) { return STATUS_OK; }
inline binder_status_t noResult(const AParcel* /*reply*/) { return STATUS_OK; }

// One proxy call on `binder`, which the proxy keeps alive for the call. `writeArgs(AParcel*)`
// writes the arguments and `readResult(const AParcel*)` reads the result after an OK status
// header (never called for one-way calls); both return a platform code. When the remote
// object does not know the transaction, `fallback(Interface&)` runs on the default
// implementation, if one is set, and its status is returned unchanged.
//
// Returns a status made from the first failing code; the remote status exactly as sent when
// it is not OK; otherwise a fresh OK status.
template <typename Interface, typename WriteArgs, typename ReadResult, typename Fallback>
::ndk::ScopedStatus transact(AIBinder* binder, transaction_code_t code, binder_flags_t flags,
                             const DefaultImplGuard<Interface>& defaults, WriteArgs&& writeArgs,
                             ReadResult&& readResult, Fallback&& fallback) {
  ::ndk::ScopedStatus status;
  CallParcels parcels;
  binder_status_t rc = AIBinder_prepareTransaction(binder, parcels.request());
  if (rc == STATUS_OK) rc = writeArgs(*parcels.request());
  if (rc == STATUS_OK) {
    rc = AIBinder_transact(binder, code, parcels.request(), parcels.reply(), flags);
    if (rc == STATUS_UNKNOWN_TRANSACTION) {
      if (std::shared_ptr<Interface> impl = defaults.current()) return fallback(*impl);
    } else if (rc == STATUS_OK && (flags & FLAG_ONEWAY) == 0) {
      rc = AParcel_readStatusHeader(*parcels.reply(), status.outParam());
      if (rc == STATUS_OK) {
        if (!AStatus_isOk(status.get())) return status;
        rc = readResult(*parcels.reply());
      }
    }
  }
  status.reset(AStatus_fromStatus(rc));
  return status;
}

// A proxy method with a result: a null result pointer is refused before anything is sent, so
// the serving side never runs a call whose answer the caller could not receive.
template <typename Result, typename... Args>
::ndk::ScopedStatus transactInto(Result* result, Args&&... args) {
  if (result == nullptr) return statusFrom(STATUS_UNEXPECTED_NULL);
  return transact(std::forward<Args>(args)...);
}

// getInterfaceVersion of a proxy: answered from `cache` once a version other than -1 has
// been read. The cache is one word accessed atomically without a lock; calls that race
// before the first answer each transact and each store what they read.
template <typename Interface>
::ndk::ScopedStatus cachedVersion(AIBinder* binder, int32_t& cache,
                                  const DefaultImplGuard<Interface>& defaults, int32_t* result) {
  if (result == nullptr) return statusFrom(STATUS_UNEXPECTED_NULL);
  std::atomic_ref<int32_t> cached(cache);
  if (int32_t known = cached.load(std::memory_order_relaxed); known != -1) {
    *result = known;
    return statusFrom(STATUS_OK);
  }
  return transact(
      binder, kGetInterfaceVersionCode, kTwoWay, defaults, noArguments,
      [&](const AParcel* reply) {
        binder_status_t rc = AParcel_readInt32(reply, result);
        if (rc == STATUS_OK) cached.store(*result, std::memory_order_relaxed);
        return rc;
      },
      [&](Interface& impl) { return impl.getInterfaceVersion(result); });
}

// getInterfaceHash of a proxy: the whole call runs under `mutex`, so at most one hash
// transaction is in flight per proxy and a waiting caller finds the cache filled.
template <typename Interface>
::ndk::ScopedStatus cachedHash(AIBinder* binder, std::string& cache, std::mutex& mutex,
                               const DefaultImplGuard<Interface>& defaults, std::string* result) {
  if (result == nullptr) return statusFrom(STATUS_UNEXPECTED_NULL);
  std::lock_guard<std::mutex> lock(mutex);
  if (cache != "-1") {
    *result = cache;
    return statusFrom(STATUS_OK);
  }
  return transact(
      binder, kGetInterfaceHashCode, kTwoWay, defaults, noArguments,
      [&](const AParcel* reply) {
        binder_status_t rc = AParcel_readString(reply, result, ::ndk::AParcel_stdStringAllocator);
        if (rc == STATUS_OK) cache = *result;
        return rc;
      },
      [&](Interface& impl) { return impl.getInterfaceHash(result); });
}

// --- Values -------------------------------------------------------------------------------

inline binder_status_t readBlob(const AParcel* parcel, std::vector<uint8_t>* blob) {
  // The allocator refuses an absent blob, which fails the read.
  return AParcel_readByteArray(parcel, blob, ::ndk::AParcel_stdVectorAllocator<int8_t>);
}

inline binder_status_t readNullableBlob(const AParcel* parcel,
                                        std::optional<std::vector<uint8_t>>* blob) {
  return AParcel_readByteArray(parcel, blob, ::ndk::AParcel_nullableStdVectorAllocator<int8_t>);
}

// A byte-backed enumeration, delivered as it came: no byte value is refused.
template <typename Enum>
binder_status_t readEnum(const AParcel* parcel, Enum* value) {
  static_assert(sizeof(Enum) == 1, "enumerations travel as one byte");
  int8_t byte = 0;
  binder_status_t rc = AParcel_readByte(parcel, &byte);
  if (rc == STATUS_OK) *value = static_cast<Enum>(byte);
  return rc;
}

// --- The transaction handler's skeleton ---------------------------------------------------

// Answers the version transaction without consulting the implementation.
inline binder_status_t answerVersion(AParcel* reply, int32_t version) {
  ::ndk::ScopedStatus ok = okStatus();
  binder_status_t rc = AParcel_writeStatusHeader(reply, ok.get());
  if (rc != STATUS_OK) return rc;
  return AParcel_writeInt32(reply, version);
}

// Answers the hash transaction without consulting the implementation.
inline binder_status_t answerHash(AParcel* reply, const std::string& hash) {
  std::string answer = hash;
  ::ndk::ScopedStatus ok = okStatus();
  binder_status_t rc = AParcel_writeStatusHeader(reply, ok.get());
  if (rc != STATUS_OK) return rc;
  return ::ndk::AParcel_writeData(reply, answer);
}

// Serves a two-way method: `readArgs()` fills the handler's locals, `call(Interface&)` runs
// the implementation, and after an OK status header `writeResult()` writes the result. An
// error status travels in the header alone and the transaction itself succeeds.
template <typename Interface, typename ReadArgs, typename Call, typename WriteResult>
binder_status_t serveTwoWay(Interface* impl, AParcel* reply, ReadArgs&& readArgs, Call&& call,
                            WriteResult&& writeResult) {
  if (impl == nullptr) return kNoImplementation;
  binder_status_t rc = readArgs();
  if (rc != STATUS_OK) return rc;
  ::ndk::ScopedStatus status = call(*impl);
  rc = AParcel_writeStatusHeader(reply, status.get());
  if (rc != STATUS_OK) return rc;
  if (!AStatus_isOk(status.get())) return STATUS_OK;
  return writeResult();
}

// Serves a one-way method: nothing is written, and the implementation's status is dropped
// because the caller has no reply to receive it.
template <typename Interface, typename ReadArgs, typename Call>
binder_status_t serveOneWay(Interface* impl, ReadArgs&& readArgs, Call&& call) {
  if (impl == nullptr) return kNoImplementation;
  binder_status_t rc = readArgs();
  if (rc != STATUS_OK) return rc;
  ::ndk::ScopedStatus dropped = call(*impl);
  return STATUS_OK;
}

inline binder_status_t nothingToRead() { return STATUS_OK; }
inline binder_status_t nothingToWrite() { return STATUS_OK; }

}  // namespace aidl::com::orvane::face::debug::internal
