// IStreamCallback: transaction codes, transaction handler, proxy methods and default methods. The
// statics, registration and meta methods that every interface shares come from one macro.
#include <aidl/com/orvane/face/debug/IStreamCallback.h>

#include "internal/interface_definition.h"
#include "internal/lent_descriptor.h"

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

static binder_status_t _aidl_com_orvane_face_debug_IStreamCallback_onTransact(
    AIBinder* binder, transaction_code_t code, const AParcel* in, AParcel* out);

FACEDEBUG_DEFINE_INTERFACE(IStreamCallback, BpStreamCallback, BnStreamCallback,
                           IStreamCallbackDefault, "com.orvane.face.debug.IStreamCallback",
                           _aidl_com_orvane_face_debug_IStreamCallback_onTransact, kMethodNames)

static binder_status_t _aidl_com_orvane_face_debug_IStreamCallback_onTransact(
    AIBinder* binder, transaction_code_t code, const AParcel* in, AParcel* out) {
  std::shared_ptr<IStreamCallback> impl = internal::implementationOf<IStreamCallback>(binder);
  switch (code) {
    case kOnData: {
      // The handler owns the descriptor it read and closes it once the status header is
      // written and the status released, whatever the implementation returned; unless the
      // implementation closed it, which the lent-descriptor check notices.
      ::ndk::ScopedFileDescriptor fd;
      return internal::serveTwoWay(
          impl.get(), out, [&] { return ::ndk::AParcel_readRequiredParcelFileDescriptor(in, &fd); },
          [&](IStreamCallback& i) {
            internal::LentDescriptor lent(fd);
            ::ndk::ScopedStatus status = i.onData(fd);
            lent.reclaim(fd, "IStreamCallback::onData");
            return status;
          },
          internal::nothingToWrite);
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

// --- Proxy --------------------------------------------------------------------------------

::ndk::ScopedStatus BpStreamCallback::onData(const ::ndk::ScopedFileDescriptor& fd) {
  // The writer refuses a negative descriptor (logged, STATUS_UNEXPECTED_NULL) before the
  // transaction; the parcel takes a duplicate, so `fd` stays open and the caller's.
  return internal::transact(
      remote_binder.get(), kOnData, internal::kTwoWay, defaults(),
      [&](AParcel* p) { return ::ndk::AParcel_writeRequiredParcelFileDescriptor(p, fd); },
      internal::noResult, [&](IStreamCallback& d) { return d.onData(fd); });
}

::ndk::ScopedStatus BpStreamCallback::onComplete() {
  return internal::transact(remote_binder.get(), kOnComplete, internal::kOneWay, defaults(),
                            internal::noArguments, internal::noResult,
                            [](IStreamCallback& d) { return d.onComplete(); });
}

::ndk::ScopedStatus BpStreamCallback::onStop(Status status) {
  return internal::transact(
      remote_binder.get(), kOnStop, internal::kOneWay, defaults(),
      [&](AParcel* p) { return AParcel_writeByte(p, static_cast<int8_t>(status)); },
      internal::noResult, [&](IStreamCallback& d) { return d.onStop(status); });
}

::ndk::ScopedStatus BpStreamCallback::onStart() {
  return internal::transact(remote_binder.get(), kOnStart, internal::kOneWay, defaults(),
                            internal::noArguments, internal::noResult,
                            [](IStreamCallback& d) { return d.onStart(); });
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

}  // namespace aidl::com::orvane::face::debug
