// IDebugManager: statics, load-time registration, transaction handler, proxy, stub and
// default implementation.
#include <aidl/com/orvane/face/debug/IDebugManager.h>

#include "internal/interface_support.h"

namespace aidl::com::orvane::face::debug {
namespace {

// Transaction codes, in declaration order.
enum : transaction_code_t {
  kSetOverrides = FIRST_CALL_TRANSACTION + 0,
  kGetOverrides = FIRST_CALL_TRANSACTION + 1,
  kClearOverrides = FIRST_CALL_TRANSACTION + 2,
  kSetUserOverrides = FIRST_CALL_TRANSACTION + 3,
  kGetUserOverrides = FIRST_CALL_TRANSACTION + 4,
  kClearUserOverrides = FIRST_CALL_TRANSACTION + 5,
  kSetCombinedOverrides = FIRST_CALL_TRANSACTION + 6,
  kGetCombinedOverrides = FIRST_CALL_TRANSACTION + 7,
  kClearCombinedOverrides = FIRST_CALL_TRANSACTION + 8,
};

// Entry n names the method of code n + 1. The platform's call takes non-const pointers.
const char* kMethodNames[] = {
    "setOverrides",         "getOverrides",         "clearOverrides",
    "setUserOverrides",     "getUserOverrides",     "clearUserOverrides",
    "setCombinedOverrides", "getCombinedOverrides", "clearCombinedOverrides",
};

}  // namespace

const char* IDebugManager::descriptor = "com.orvane.face.debug.IDebugManager";

using Blob = std::vector<uint8_t>;
using NullableBlob = std::optional<std::vector<uint8_t>>;

static binder_status_t _aidl_com_orvane_face_debug_IDebugManager_onTransact(AIBinder* binder,
                                                                            transaction_code_t code,
                                                                            const AParcel* in,
                                                                            AParcel* out) {
  std::shared_ptr<IDebugManager> impl = internal::implementationOf<IDebugManager>(binder);

  // The three families differ only in their user id, so one shape serves each method kind.
  auto setter = [&](bool withUser, auto method) {
    int32_t userId = 0;
    Blob overrides;
    bool result = false;
    return internal::serveTwoWay(
        impl.get(), out,
        [&] {
          binder_status_t rc = internal::readUserId(in, withUser, &userId);
          if (rc != STATUS_OK) return rc;
          return internal::readBlob(in, &overrides);
        },
        [&](IDebugManager& i) { return method(i, userId, overrides, &result); },
        [&] { return AParcel_writeBool(out, result); });
  };
  auto getter = [&](bool withUser, auto method) {
    int32_t userId = 0;
    NullableBlob result;
    return internal::serveTwoWay(
        impl.get(), out, [&] { return internal::readUserId(in, withUser, &userId); },
        [&](IDebugManager& i) { return method(i, userId, &result); },
        [&] { return ::ndk::AParcel_writeNullableData(out, result); });
  };
  auto clearer = [&](bool withUser, auto method) {
    int32_t userId = 0;
    bool result = false;
    return internal::serveTwoWay(
        impl.get(), out, [&] { return internal::readUserId(in, withUser, &userId); },
        [&](IDebugManager& i) { return method(i, userId, &result); },
        [&] { return AParcel_writeBool(out, result); });
  };

  switch (code) {
    case kSetOverrides:
      return setter(false, [](IDebugManager& i, int32_t, const Blob& b, bool* r) {
        return i.setOverrides(b, r);
      });
    case kGetOverrides:
      return getter(false,
                    [](IDebugManager& i, int32_t, NullableBlob* r) { return i.getOverrides(r); });
    case kClearOverrides:
      return clearer(false, [](IDebugManager& i, int32_t, bool* r) { return i.clearOverrides(r); });
    case kSetUserOverrides:
      return setter(true, [](IDebugManager& i, int32_t u, const Blob& b, bool* r) {
        return i.setUserOverrides(u, b, r);
      });
    case kGetUserOverrides:
      return getter(true, [](IDebugManager& i, int32_t u, NullableBlob* r) {
        return i.getUserOverrides(u, r);
      });
    case kClearUserOverrides:
      return clearer(
          true, [](IDebugManager& i, int32_t u, bool* r) { return i.clearUserOverrides(u, r); });
    case kSetCombinedOverrides:
      return setter(true, [](IDebugManager& i, int32_t u, const Blob& b, bool* r) {
        return i.setCombinedOverrides(u, b, r);
      });
    case kGetCombinedOverrides:
      return getter(true, [](IDebugManager& i, int32_t u, NullableBlob* r) {
        return i.getCombinedOverrides(u, r);
      });
    case kClearCombinedOverrides:
      return clearer(true, [](IDebugManager& i, int32_t u, bool* r) {
        return i.clearCombinedOverrides(u, r);
      });
    case internal::kGetInterfaceVersionCode:
      return internal::answerVersion(out, IDebugManager::version);
    case internal::kGetInterfaceHashCode:
      return internal::answerHash(out, IDebugManager::hash);
    default:
      return STATUS_UNKNOWN_TRANSACTION;
  }
}

namespace {
// Registered before any function of the library can be called; never released.
AIBinder_Class* const g_class = internal::defineClass(
    IDebugManager::descriptor, _aidl_com_orvane_face_debug_IDebugManager_onTransact, kMethodNames);
}  // namespace

// Set by setDefaultImpl and released at exit. Defined after the class handle, so that load-time
// code registers the class first and this release after it.
std::shared_ptr<IDebugManager> IDebugManager::default_impl;

namespace {
internal::DefaultImplGuard<IDebugManager> g_default_impl(&IDebugManager::default_impl);
}  // namespace

// --- Interface references ---------------------------------------------------------------

IDebugManager::IDebugManager() = default;
IDebugManager::~IDebugManager() = default;

std::shared_ptr<IDebugManager> IDebugManager::fromBinder(const ::ndk::SpAIBinder& binder) {
  return internal::fromBinder<IDebugManager, BpDebugManager>(binder, g_class);
}

binder_status_t IDebugManager::writeToParcel(AParcel* parcel,
                                             const std::shared_ptr<IDebugManager>& instance) {
  return internal::writeToParcel(parcel, instance);
}

binder_status_t IDebugManager::readFromParcel(const AParcel* parcel,
                                              std::shared_ptr<IDebugManager>* instance) {
  return internal::readFromParcel(parcel, instance);
}

bool IDebugManager::setDefaultImpl(const std::shared_ptr<IDebugManager>& impl) {
  return g_default_impl.replace(impl);
}

const std::shared_ptr<IDebugManager>& IDebugManager::getDefaultImpl() { return default_impl; }

// --- Proxy --------------------------------------------------------------------------------

BpDebugManager::BpDebugManager(const ::ndk::SpAIBinder& binder) : BpCInterface(binder) {}
BpDebugManager::~BpDebugManager() = default;

::ndk::ScopedStatus BpDebugManager::setOverrides(const Blob& overrides, bool* result) {
  return internal::transact(
      remote_binder.get(), kSetOverrides, internal::kTwoWay, g_default_impl,
      [&](AParcel* p) { return ::ndk::AParcel_writeVector(p, overrides); },
      [&](const AParcel* p) { return AParcel_readBool(p, result); },
      [&](IDebugManager& d) { return d.setOverrides(overrides, result); });
}

::ndk::ScopedStatus BpDebugManager::getOverrides(NullableBlob* result) {
  return internal::transact(
      remote_binder.get(), kGetOverrides, internal::kTwoWay, g_default_impl, internal::noArguments,
      [&](const AParcel* p) { return internal::readNullableBlob(p, result); },
      [&](IDebugManager& d) { return d.getOverrides(result); });
}

::ndk::ScopedStatus BpDebugManager::clearOverrides(bool* result) {
  return internal::transact(
      remote_binder.get(), kClearOverrides, internal::kTwoWay, g_default_impl,
      internal::noArguments, [&](const AParcel* p) { return AParcel_readBool(p, result); },
      [&](IDebugManager& d) { return d.clearOverrides(result); });
}

::ndk::ScopedStatus BpDebugManager::setUserOverrides(int32_t userId, const Blob& overrides,
                                                     bool* result) {
  return internal::transact(
      remote_binder.get(), kSetUserOverrides, internal::kTwoWay, g_default_impl,
      [&](AParcel* p) { return internal::writeUserIdAndBlob(p, userId, overrides); },
      [&](const AParcel* p) { return AParcel_readBool(p, result); },
      [&](IDebugManager& d) { return d.setUserOverrides(userId, overrides, result); });
}

::ndk::ScopedStatus BpDebugManager::getUserOverrides(int32_t userId, NullableBlob* result) {
  return internal::transact(
      remote_binder.get(), kGetUserOverrides, internal::kTwoWay, g_default_impl,
      [&](AParcel* p) { return AParcel_writeInt32(p, userId); },
      [&](const AParcel* p) { return internal::readNullableBlob(p, result); },
      [&](IDebugManager& d) { return d.getUserOverrides(userId, result); });
}

::ndk::ScopedStatus BpDebugManager::clearUserOverrides(int32_t userId, bool* result) {
  return internal::transact(
      remote_binder.get(), kClearUserOverrides, internal::kTwoWay, g_default_impl,
      [&](AParcel* p) { return AParcel_writeInt32(p, userId); },
      [&](const AParcel* p) { return AParcel_readBool(p, result); },
      [&](IDebugManager& d) { return d.clearUserOverrides(userId, result); });
}

::ndk::ScopedStatus BpDebugManager::setCombinedOverrides(int32_t userId, const Blob& overrides,
                                                         bool* result) {
  return internal::transact(
      remote_binder.get(), kSetCombinedOverrides, internal::kTwoWay, g_default_impl,
      [&](AParcel* p) { return internal::writeUserIdAndBlob(p, userId, overrides); },
      [&](const AParcel* p) { return AParcel_readBool(p, result); },
      [&](IDebugManager& d) { return d.setCombinedOverrides(userId, overrides, result); });
}

::ndk::ScopedStatus BpDebugManager::getCombinedOverrides(int32_t userId, NullableBlob* result) {
  return internal::transact(
      remote_binder.get(), kGetCombinedOverrides, internal::kTwoWay, g_default_impl,
      [&](AParcel* p) { return AParcel_writeInt32(p, userId); },
      [&](const AParcel* p) { return internal::readNullableBlob(p, result); },
      [&](IDebugManager& d) { return d.getCombinedOverrides(userId, result); });
}

::ndk::ScopedStatus BpDebugManager::clearCombinedOverrides(int32_t userId, bool* result) {
  return internal::transact(
      remote_binder.get(), kClearCombinedOverrides, internal::kTwoWay, g_default_impl,
      [&](AParcel* p) { return AParcel_writeInt32(p, userId); },
      [&](const AParcel* p) { return AParcel_readBool(p, result); },
      [&](IDebugManager& d) { return d.clearCombinedOverrides(userId, result); });
}

::ndk::ScopedStatus BpDebugManager::getInterfaceVersion(int32_t* result) {
  return internal::cachedVersion(remote_binder.get(), cached_version, g_default_impl, result);
}

::ndk::ScopedStatus BpDebugManager::getInterfaceHash(std::string* result) {
  return internal::cachedHash(remote_binder.get(), cached_hash, cached_hash_mutex, g_default_impl,
                              result);
}

// --- Stub ---------------------------------------------------------------------------------

BnDebugManager::BnDebugManager() = default;
BnDebugManager::~BnDebugManager() = default;

::ndk::SpAIBinder BnDebugManager::createBinder() {
  return internal::newStableBinder(g_class, this);
}

::ndk::ScopedStatus BnDebugManager::getInterfaceVersion(int32_t* result) {
  *result = IDebugManager::version;
  return internal::okStatus();
}

::ndk::ScopedStatus BnDebugManager::getInterfaceHash(std::string* result) {
  if (result != &IDebugManager::hash) *result = IDebugManager::hash;
  return internal::okStatus();
}

// --- Default implementation ---------------------------------------------------------------

::ndk::ScopedStatus IDebugManagerDefault::setOverrides(const Blob&, bool*) {
  return internal::unknownTransaction();
}
::ndk::ScopedStatus IDebugManagerDefault::getOverrides(NullableBlob*) {
  return internal::unknownTransaction();
}
::ndk::ScopedStatus IDebugManagerDefault::clearOverrides(bool*) {
  return internal::unknownTransaction();
}
::ndk::ScopedStatus IDebugManagerDefault::setUserOverrides(int32_t, const Blob&, bool*) {
  return internal::unknownTransaction();
}
::ndk::ScopedStatus IDebugManagerDefault::getUserOverrides(int32_t, NullableBlob*) {
  return internal::unknownTransaction();
}
::ndk::ScopedStatus IDebugManagerDefault::clearUserOverrides(int32_t, bool*) {
  return internal::unknownTransaction();
}
::ndk::ScopedStatus IDebugManagerDefault::setCombinedOverrides(int32_t, const Blob&, bool*) {
  return internal::unknownTransaction();
}
::ndk::ScopedStatus IDebugManagerDefault::getCombinedOverrides(int32_t, NullableBlob*) {
  return internal::unknownTransaction();
}
::ndk::ScopedStatus IDebugManagerDefault::clearCombinedOverrides(int32_t, bool*) {
  return internal::unknownTransaction();
}
::ndk::ScopedStatus IDebugManagerDefault::getInterfaceVersion(int32_t* result) {
  *result = 0;
  return internal::okStatus();
}
::ndk::ScopedStatus IDebugManagerDefault::getInterfaceHash(std::string* result) {
  result->clear();
  return internal::okStatus();
}
::ndk::SpAIBinder IDebugManagerDefault::asBinder() { return ::ndk::SpAIBinder(); }
bool IDebugManagerDefault::isRemote() { return false; }

}  // namespace aidl::com::orvane::face::debug
