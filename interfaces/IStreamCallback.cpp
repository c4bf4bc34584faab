// IStreamCallback: statics, load-time registration, transaction handler, proxy, stub and
// default implementation.
#include <aidl/com/orvane/face/debug/IStreamCallback.h>

#include "internal/interface_support.h"

namespace aidl::com::orvane::face::debug {
namespace {

// Transaction codes, in declaration order (not in the order of a stream).
enum : transaction_code_t {
  kOnData = FIRST_CALL_TRANSACTION + 0,
  kOnComplete = FIRST_CALL_TRANSACTION + 1,
  kOnStop = FIRST_CALL_TRANSACTION + 2,
  kOnStart = FIRST_CALL_TRANSACTION + 3,
};

// Entry n names the method of code n + 1. The platform's call takes non-const pointers.
const char* kMethodNames[] = {"onData", "onComplete", "onStop", "onStart"};

}  // namespace

const char* IStreamCallback::descriptor = "com.orvane.face.debug.IStreamCallback";

static binder_status_t _aidl_com_orvane_face_debug_IStreamCallback_onTransact(
    AIBinder* binder, transaction_code_t code, const AParcel* in, AParcel* out) {
  std::shared_ptr<IStreamCallback> impl = internal::implementationOf<IStreamCallback>(binder);
  switch (code) {
    case kOnData: {
      // The handler owns the descriptor it read and closes it once the status header is
      // written and the status released, whatever the implementation returned.
      ::ndk::ScopedFileDescriptor fd;
      return internal::serveTwoWay(
          impl.get(), out, [&] { return ::ndk::AParcel_readRequiredParcelFileDescriptor(in, &fd); },
          [&](IStreamCallback& i) { return i.onData(fd); }, internal::nothingToWrite);
    }
    case kOnComplete:
      return internal::serveOneWay(impl.get(), internal::nothingToRead,
                                   [](IStreamCallback& i) { return i.onComplete(); });
    case kOnStop: {
      // Delivered as it came: no byte value is refused.
      int8_t value = 0;
      return internal::serveOneWay(
          impl.get(), [&] { return AParcel_readByte(in, &value); },
          [&](IStreamCallback& i) { return i.onStop(static_cast<Status>(value)); });
    }
    case kOnStart:
      return internal::serveOneWay(impl.get(), internal::nothingToRead,
                                   [](IStreamCallback& i) { return i.onStart(); });
    case internal::kGetInterfaceVersionCode:
      return internal::answerVersion(out, IStreamCallback::version);
    case internal::kGetInterfaceHashCode:
      return internal::answerHash(out, IStreamCallback::hash);
    default:
      return STATUS_UNKNOWN_TRANSACTION;
  }
}

namespace {
// Registered before any function of the library can be called; never released.
AIBinder_Class* const g_class =
    internal::defineClass(IStreamCallback::descriptor,
                          _aidl_com_orvane_face_debug_IStreamCallback_onTransact, kMethodNames);
}  // namespace

// Set by setDefaultImpl and released at exit. Defined after the class handle, so that load-time
// code registers the class first and this release after it.
std::shared_ptr<IStreamCallback> IStreamCallback::default_impl;

namespace {
internal::DefaultImplGuard<IStreamCallback> g_default_impl(&IStreamCallback::default_impl);
}  // namespace

// --- Interface references ---------------------------------------------------------------

IStreamCallback::IStreamCallback() = default;
IStreamCallback::~IStreamCallback() = default;

std::shared_ptr<IStreamCallback> IStreamCallback::fromBinder(const ::ndk::SpAIBinder& binder) {
  return internal::fromBinder<IStreamCallback, BpStreamCallback>(binder, g_class);
}

binder_status_t IStreamCallback::writeToParcel(AParcel* parcel,
                                               const std::shared_ptr<IStreamCallback>& instance) {
  return internal::writeToParcel(parcel, instance);
}

binder_status_t IStreamCallback::readFromParcel(const AParcel* parcel,
                                                std::shared_ptr<IStreamCallback>* instance) {
  return internal::readFromParcel(parcel, instance);
}

bool IStreamCallback::setDefaultImpl(const std::shared_ptr<IStreamCallback>& impl) {
  return g_default_impl.replace(impl);
}

const std::shared_ptr<IStreamCallback>& IStreamCallback::getDefaultImpl() { return default_impl; }

// --- Proxy --------------------------------------------------------------------------------

BpStreamCallback::BpStreamCallback(const ::ndk::SpAIBinder& binder) : BpCInterface(binder) {}
BpStreamCallback::~BpStreamCallback() = default;

::ndk::ScopedStatus BpStreamCallback::onData(const ::ndk::ScopedFileDescriptor& fd) {
  // The writer refuses a negative descriptor (logged, STATUS_UNEXPECTED_NULL) before the
  // transaction; the parcel takes a duplicate, so `fd` stays open and the caller's.
  return internal::transact(
      remote_binder.get(), kOnData, internal::kTwoWay, g_default_impl,
      [&](AParcel* p) { return ::ndk::AParcel_writeRequiredParcelFileDescriptor(p, fd); },
      internal::noResult, [&](IStreamCallback& d) { return d.onData(fd); });
}

::ndk::ScopedStatus BpStreamCallback::onComplete() {
  return internal::transact(remote_binder.get(), kOnComplete, internal::kOneWay, g_default_impl,
                            internal::noArguments, internal::noResult,
                            [](IStreamCallback& d) { return d.onComplete(); });
}

::ndk::ScopedStatus BpStreamCallback::onStop(Status status) {
  return internal::transact(
      remote_binder.get(), kOnStop, internal::kOneWay, g_default_impl,
      [&](AParcel* p) { return AParcel_writeByte(p, static_cast<int8_t>(status)); },
      internal::noResult, [&](IStreamCallback& d) { return d.onStop(status); });
}

::ndk::ScopedStatus BpStreamCallback::onStart() {
  return internal::transact(remote_binder.get(), kOnStart, internal::kOneWay, g_default_impl,
                            internal::noArguments, internal::noResult,
                            [](IStreamCallback& d) { return d.onStart(); });
}

::ndk::ScopedStatus BpStreamCallback::getInterfaceVersion(int32_t* result) {
  return internal::cachedVersion(remote_binder.get(), cached_version, g_default_impl, result);
}

::ndk::ScopedStatus BpStreamCallback::getInterfaceHash(std::string* result) {
  return internal::cachedHash(remote_binder.get(), cached_hash, cached_hash_mutex, g_default_impl,
                              result);
}

// --- Stub ---------------------------------------------------------------------------------

BnStreamCallback::BnStreamCallback() = default;
BnStreamCallback::~BnStreamCallback() = default;

::ndk::SpAIBinder BnStreamCallback::createBinder() {
  return internal::newStableBinder(g_class, this);
}

::ndk::ScopedStatus BnStreamCallback::getInterfaceVersion(int32_t* result) {
  *result = IStreamCallback::version;
  return internal::okStatus();
}

::ndk::ScopedStatus BnStreamCallback::getInterfaceHash(std::string* result) {
  if (result != &IStreamCallback::hash) *result = IStreamCallback::hash;
  return internal::okStatus();
}

// --- Default implementation ---------------------------------------------------------------

::ndk::ScopedStatus IStreamCallbackDefault::onData(const ::ndk::ScopedFileDescriptor&) {
  return internal::unknownTransaction();
}
::ndk::ScopedStatus IStreamCallbackDefault::onComplete() { return internal::unknownTransaction(); }
::ndk::ScopedStatus IStreamCallbackDefault::onStop(Status) {
  return internal::unknownTransaction();
}
::ndk::ScopedStatus IStreamCallbackDefault::onStart() { return internal::unknownTransaction(); }
::ndk::ScopedStatus IStreamCallbackDefault::getInterfaceVersion(int32_t* result) {
  *result = 0;
  return internal::okStatus();
}
::ndk::ScopedStatus IStreamCallbackDefault::getInterfaceHash(std::string* result) {
  result->clear();
  return internal::okStatus();
}
::ndk::SpAIBinder IStreamCallbackDefault::asBinder() { return ::ndk::SpAIBinder(); }
bool IStreamCallbackDefault::isRemote() { return false; }

}  // namespace aidl::com::orvane::face::debug
