// IDebugHost: statics, load-time registration, transaction handler, proxy, stub and default
// implementation.
#include <aidl/com/orvane/face/debug/IDebugHost.h>

#include <aidl/com/orvane/face/debug/IStreamCallback.h>

#include "internal/interface_support.h"

namespace aidl::com::orvane::face::debug {
namespace {

// Transaction codes, in declaration order.
enum : transaction_code_t {
  kRegisterCallback = FIRST_CALL_TRANSACTION + 0,
  kUnregister = FIRST_CALL_TRANSACTION + 1,
  kConsumeLatentStreams = FIRST_CALL_TRANSACTION + 2,
};

// Entry n names the method of code n + 1. The platform's call takes non-const pointers.
const char* kMethodNames[] = {"registerCallback", "unregister", "consumeLatentStreams"};

}  // namespace

const char* IDebugHost::descriptor = "com.orvane.face.debug.IDebugHost";

static binder_status_t _aidl_com_orvane_face_debug_IDebugHost_onTransact(AIBinder* binder,
                                                                         transaction_code_t code,
                                                                         const AParcel* in,
                                                                         AParcel* out) {
  std::shared_ptr<IDebugHost> impl = internal::implementationOf<IDebugHost>(binder);

  // Codes 1 and 3 carry one callback, null allowed. The handler's reference goes when the
  // call is over: a host that keeps the callback copies it.
  auto withCallback = [&](auto method) {
    std::shared_ptr<IStreamCallback> callback;
    return internal::serveOneWay(
        impl.get(), [&] { return IStreamCallback::readFromParcel(in, &callback); },
        [&](IDebugHost& i) { return method(i, callback); });
  };

  switch (code) {
    case kRegisterCallback:
      return withCallback([](IDebugHost& i, const std::shared_ptr<IStreamCallback>& c) {
        return i.registerCallback(c);
      });
    case kUnregister:
      return internal::serveOneWay(impl.get(), internal::nothingToRead,
                                   [](IDebugHost& i) { return i.unregister(); });
    case kConsumeLatentStreams:
      return withCallback([](IDebugHost& i, const std::shared_ptr<IStreamCallback>& c) {
        return i.consumeLatentStreams(c);
      });
    case internal::kGetInterfaceVersionCode:
      return internal::answerVersion(out, IDebugHost::version);
    case internal::kGetInterfaceHashCode:
      return internal::answerHash(out, IDebugHost::hash);
    default:
      return STATUS_UNKNOWN_TRANSACTION;
  }
}

namespace {
// Registered before any function of the library can be called; never released.
AIBinder_Class* const g_class = internal::defineClass(
    IDebugHost::descriptor, _aidl_com_orvane_face_debug_IDebugHost_onTransact, kMethodNames);
}  // namespace

// Set by setDefaultImpl and released at exit. Defined after the class handle, so that load-time
// code registers the class first and this release after it.
std::shared_ptr<IDebugHost> IDebugHost::default_impl;

namespace {
internal::DefaultImplGuard<IDebugHost> g_default_impl(&IDebugHost::default_impl);
}  // namespace

// --- Interface references ---------------------------------------------------------------

IDebugHost::IDebugHost() = default;
IDebugHost::~IDebugHost() = default;

std::shared_ptr<IDebugHost> IDebugHost::fromBinder(const ::ndk::SpAIBinder& binder) {
  return internal::fromBinder<IDebugHost, BpDebugHost>(binder, g_class);
}

binder_status_t IDebugHost::writeToParcel(AParcel* parcel,
                                          const std::shared_ptr<IDebugHost>& instance) {
  return internal::writeToParcel(parcel, instance);
}

binder_status_t IDebugHost::readFromParcel(const AParcel* parcel,
                                           std::shared_ptr<IDebugHost>* instance) {
  return internal::readFromParcel(parcel, instance);
}

bool IDebugHost::setDefaultImpl(const std::shared_ptr<IDebugHost>& impl) {
  return g_default_impl.replace(impl);
}

const std::shared_ptr<IDebugHost>& IDebugHost::getDefaultImpl() { return default_impl; }

// --- Proxy --------------------------------------------------------------------------------

BpDebugHost::BpDebugHost(const ::ndk::SpAIBinder& binder) : BpCInterface(binder) {}
BpDebugHost::~BpDebugHost() = default;

::ndk::ScopedStatus BpDebugHost::registerCallback(
    const std::shared_ptr<IStreamCallback>& callback) {
  return internal::transact(
      remote_binder.get(), kRegisterCallback, internal::kOneWay, g_default_impl,
      [&](AParcel* p) { return IStreamCallback::writeToParcel(p, callback); }, internal::noResult,
      [&](IDebugHost& d) { return d.registerCallback(callback); });
}

::ndk::ScopedStatus BpDebugHost::unregister() {
  return internal::transact(remote_binder.get(), kUnregister, internal::kOneWay, g_default_impl,
                            internal::noArguments, internal::noResult,
                            [](IDebugHost& d) { return d.unregister(); });
}

::ndk::ScopedStatus BpDebugHost::consumeLatentStreams(
    const std::shared_ptr<IStreamCallback>& callback) {
  return internal::transact(
      remote_binder.get(), kConsumeLatentStreams, internal::kOneWay, g_default_impl,
      [&](AParcel* p) { return IStreamCallback::writeToParcel(p, callback); }, internal::noResult,
      [&](IDebugHost& d) { return d.consumeLatentStreams(callback); });
}

::ndk::ScopedStatus BpDebugHost::getInterfaceVersion(int32_t* result) {
  return internal::cachedVersion(remote_binder.get(), cached_version, g_default_impl, result);
}

::ndk::ScopedStatus BpDebugHost::getInterfaceHash(std::string* result) {
  return internal::cachedHash(remote_binder.get(), cached_hash, cached_hash_mutex, g_default_impl,
                              result);
}

// --- Stub ---------------------------------------------------------------------------------

BnDebugHost::BnDebugHost() = default;
BnDebugHost::~BnDebugHost() = default;

::ndk::SpAIBinder BnDebugHost::createBinder() { return internal::newStableBinder(g_class, this); }

::ndk::ScopedStatus BnDebugHost::getInterfaceVersion(int32_t* result) {
  *result = IDebugHost::version;
  return internal::okStatus();
}

::ndk::ScopedStatus BnDebugHost::getInterfaceHash(std::string* result) {
  if (result != &IDebugHost::hash) *result = IDebugHost::hash;
  return internal::okStatus();
}

// --- Default implementation ---------------------------------------------------------------

::ndk::ScopedStatus IDebugHostDefault::registerCallback(const std::shared_ptr<IStreamCallback>&) {
  return internal::unknownTransaction();
}
::ndk::ScopedStatus IDebugHostDefault::unregister() { return internal::unknownTransaction(); }
::ndk::ScopedStatus IDebugHostDefault::consumeLatentStreams(
    const std::shared_ptr<IStreamCallback>&) {
  return internal::unknownTransaction();
}
::ndk::ScopedStatus IDebugHostDefault::getInterfaceVersion(int32_t* result) {
  *result = 0;
  return internal::okStatus();
}
::ndk::ScopedStatus IDebugHostDefault::getInterfaceHash(std::string* result) {
  result->clear();
  return internal::okStatus();
}
::ndk::SpAIBinder IDebugHostDefault::asBinder() { return ::ndk::SpAIBinder(); }
bool IDebugHostDefault::isRemote() { return false; }

}  // namespace aidl::com::orvane::face::debug
