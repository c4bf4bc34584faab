// IDebugHost: transaction codes, transaction handler, proxy methods and default methods. The
// statics, registration and meta methods that every interface shares come from one macro.
#include <aidl/com/orvane/face/debug/IDebugHost.h>
#include <aidl/com/orvane/face/debug/IStreamCallback.h>

#include "internal/interface_definition.h"

namespace aidl::com::orvane::face::debug {
namespace {

// Transaction codes, in declaration order.
enum : transaction_code_t {
  // These numbers go over the wire and are used by both the proxy and the handler below.
  // FIRST_CALL_TRANSACTION is 1, so registerCallback travels as 1 and consumeLatentStreams as 3. A
  // method inserted in the middle would shift the later codes and make a peer built with the old
  // ones call the wrong method; kMethodNames has to keep the same order.
  kRegisterCallback = FIRST_CALL_TRANSACTION + 0,
  kUnregister = FIRST_CALL_TRANSACTION + 1,
  kConsumeLatentStreams = FIRST_CALL_TRANSACTION + 2,
};

// Entry n names the method of code n + 1. The platform's call takes non-const pointers.
const char* kMethodNames[] = {"registerCallback", "unregister", "consumeLatentStreams"};

}  // namespace

// Declared ahead of its body because the macro below already names it.
static binder_status_t _aidl_com_orvane_face_debug_IDebugHost_onTransact(AIBinder* binder,
                                                                         transaction_code_t code,
                                                                         const AParcel* in,
                                                                         AParcel* out);

// Binder compares the descriptor string between caller and served object, so both ends must carry
// exactly the same text.
FACEDEBUG_DEFINE_INTERFACE(IDebugHost, BpDebugHost, BnDebugHost, IDebugHostDefault,
                           "com.orvane.face.debug.IDebugHost",
                           _aidl_com_orvane_face_debug_IDebugHost_onTransact, kMethodNames)

static binder_status_t _aidl_com_orvane_face_debug_IDebugHost_onTransact(AIBinder* binder,
                                                                         transaction_code_t code,
                                                                         const AParcel* in,
                                                                         AParcel* out) {
  // The serve helpers get only a raw pointer from this, so the local reference has to last until
  // the handler returns.
  std::shared_ptr<IDebugHost> impl = internal::implementationOf<IDebugHost>(binder);

  // Codes 1 and 3 carry one callback, null allowed. The handler's reference goes when the
  // call is over: a host that keeps the callback copies it.
  auto withCallback = [&](auto method) {
    // Both lambdas capture this variable by reference: the reader fills it from the parcel, then
    // the call passes it on.
    std::shared_ptr<IStreamCallback> callback;
    // The reply parcel is not handed over, since a one-way call has no reply to write.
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
    // The two meta codes write to the reply parcel and never touch the implementation.
    case internal::kGetInterfaceVersionCode:
      return internal::answerVersion(out, IDebugHost::version);
    case internal::kGetInterfaceHashCode:
      return internal::answerHash(out, IDebugHost::hash);
    // Code 4, one past the last method, ends here unless it is a meta code.
    default:
      return STATUS_UNKNOWN_TRANSACTION;
  }
}

// --- Proxy --------------------------------------------------------------------------------

::ndk::ScopedStatus BpDebugHost::registerCallback(
    const std::shared_ptr<IStreamCallback>& callback) {
  // The writer must mirror the readFromParcel call in withCallback. As the call is one-way, an OK
  // status says only that it was sent, not that the host ran it or accepted the callback.
  return internal::transact(
      remote_binder.get(), kRegisterCallback, internal::kOneWay, defaults(),
      [&](AParcel* p) { return IStreamCallback::writeToParcel(p, callback); }, internal::noResult,
      [&](IDebugHost& d) { return d.registerCallback(callback); });
}

::ndk::ScopedStatus BpDebugHost::unregister() {
  return internal::transact(remote_binder.get(), kUnregister, internal::kOneWay, defaults(),
                            internal::noArguments, internal::noResult,
                            [](IDebugHost& d) { return d.unregister(); });
}

::ndk::ScopedStatus BpDebugHost::consumeLatentStreams(
    const std::shared_ptr<IStreamCallback>& callback) {
  // The request has the same layout as that of registerCallback, so the code alone tells the host
  // which method is meant.
  return internal::transact(
      remote_binder.get(), kConsumeLatentStreams, internal::kOneWay, defaults(),
      [&](AParcel* p) { return IStreamCallback::writeToParcel(p, callback); }, internal::noResult,
      [&](IDebugHost& d) { return d.consumeLatentStreams(callback); });
}

// --- Default implementation ---------------------------------------------------------------

::ndk::ScopedStatus IDebugHostDefault::registerCallback(const std::shared_ptr<IStreamCallback>&) {
  // A class derived from the defaults needs to override only the methods it supports; the others
  // report an unknown transaction.
  return internal::unknownTransaction();
}
::ndk::ScopedStatus IDebugHostDefault::unregister() { return internal::unknownTransaction(); }
::ndk::ScopedStatus IDebugHostDefault::consumeLatentStreams(
    const std::shared_ptr<IStreamCallback>&) {
  return internal::unknownTransaction();
}

}  // namespace aidl::com::orvane::face::debug
