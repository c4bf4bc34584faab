// IDebugManager: transaction codes, transaction handler, proxy methods and default methods. The
// statics, registration and meta methods that every interface shares come from one macro.
#include <aidl/com/orvane/face/debug/IDebugManager.h>

#include "internal/interface_definition.h"

namespace aidl::com::orvane::face::debug {
namespace {

// Transaction codes, in declaration order.
enum : transaction_code_t {
  // The codes form three families of three, each in the order set, get, clear. A code is 1 + 3 *
  // family + kind, so getUserOverrides is 1 + 3 * 1 + 1 = 5. Both ends must agree on these
  // numbers, so a new method belongs after the last one, with its name at the end of kMethodNames.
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

// The macro below needs this name before the body appears.
static binder_status_t _aidl_com_orvane_face_debug_IDebugManager_onTransact(AIBinder* binder,
                                                                            transaction_code_t code,
                                                                            const AParcel* in,
                                                                            AParcel* out);

// The name table goes in with the handler, so a code, its switch case and its table entry have to
// change together.
FACEDEBUG_DEFINE_INTERFACE(IDebugManager, BpDebugManager, BnDebugManager, IDebugManagerDefault,
                           "com.orvane.face.debug.IDebugManager",
                           _aidl_com_orvane_face_debug_IDebugManager_onTransact, kMethodNames)

using Blob = std::vector<uint8_t>;
using NullableBlob = std::optional<std::vector<uint8_t>>;

static binder_status_t _aidl_com_orvane_face_debug_IDebugManager_onTransact(AIBinder* binder,
                                                                            transaction_code_t code,
                                                                            const AParcel* in,
                                                                            AParcel* out) {
  // Keeps the implementation referenced while the lambdas below work through the raw pointer.
  std::shared_ptr<IDebugManager> impl = internal::implementationOf<IDebugManager>(binder);

  // The three families differ only in their user id, so one shape serves each method kind.
  auto setter = [&](bool withUser, auto method) {
    // These locals carry the data between the three steps, which capture them by reference: the
    // first lambda reads the arguments, the second calls the method, the third writes the reply.
    int32_t userId = 0;
    Blob overrides;
    // Starts as false, so a method that returns OK without setting its output sends a defined
    // value.
    bool result = false;
    return internal::serveTwoWay(
        impl.get(), out,
        [&] {
          // A parcel has no field names, so the id must be read before the blob, the order in
          // which the proxy writes them. If the id cannot be read, its status is returned and the
          // blob is left unread.
          binder_status_t rc = internal::readUserId(in, withUser, &userId);
          if (rc != STATUS_OK) return rc;
          return internal::readBlob(in, &overrides);
        },
        [&](IDebugManager& i) { return method(i, userId, overrides, &result); },
        [&] { return AParcel_writeBool(out, result); });
  };
  // Takes at most a user id and replies with a blob that may be null.
  auto getter = [&](bool withUser, auto method) {
    int32_t userId = 0;
    // Stays without a value unless the method sets it. A missing blob and an empty one remain
    // distinct on the wire: the first is written with length -1, the second with length 0.
    NullableBlob result;
    return internal::serveTwoWay(
        impl.get(), out, [&] { return internal::readUserId(in, withUser, &userId); },
        [&](IDebugManager& i) { return method(i, userId, &result); },
        [&] { return ::ndk::AParcel_writeNullableData(out, result); });
  };
  // Reads its request as getter does and replies with a bool as setter does.
  auto clearer = [&](bool withUser, auto method) {
    int32_t userId = 0;
    bool result = false;
    return internal::serveTwoWay(
        impl.get(), out, [&] { return internal::readUserId(in, withUser, &userId); },
        [&](IDebugManager& i) { return method(i, userId, &result); },
        [&] { return AParcel_writeBool(out, result); });
  };

  switch (code) {
    // With false the request holds the blob alone. The lambda leaves its int32_t unnamed because
    // setOverrides has no user to pass it to.
    case kSetOverrides:
      return setter(false, [](IDebugManager& i, int32_t, const Blob& b, bool* r) {
        return i.setOverrides(b, r);
      });
    case kGetOverrides:
      return getter(false,
                    [](IDebugManager& i, int32_t, NullableBlob* r) { return i.getOverrides(r); });
    case kClearOverrides:
      return clearer(false, [](IDebugManager& i, int32_t, bool* r) { return i.clearOverrides(r); });
    // With true the request starts with the user id, which the lambda passes on ahead of the blob.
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
    // The combined family has the same request and reply layouts as the user family. A request
    // with user 10 and a blob means setUserOverrides under code 4 and setCombinedOverrides under
    // code 7, so a mixed-up constant would still parse and reach the wrong method.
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
    // Version and hash are answered from the interface's own statics, without calling the
    // implementation.
    case internal::kGetInterfaceVersionCode:
      return internal::answerVersion(out, IDebugManager::version);
    case internal::kGetInterfaceHashCode:
      return internal::answerHash(out, IDebugManager::hash);
    // A caller that knows more methods than this interface, say code 10, gets this status as its
    // answer.
    default:
      return STATUS_UNKNOWN_TRANSACTION;
  }
}

// --- Proxy --------------------------------------------------------------------------------

::ndk::ScopedStatus BpDebugManager::setOverrides(const Blob& overrides, bool* result) {
  // The result pointer is passed on its own and is also captured by the reader and by the call on
  // the default implementation, so each path fills the same variable. The request is the blob
  // alone, as setter expects when withUser is false.
  return internal::transactInto(
      result, remote_binder.get(), kSetOverrides, internal::kTwoWay, defaults(),
      [&](AParcel* p) { return ::ndk::AParcel_writeVector(p, overrides); },
      [&](const AParcel* p) { return AParcel_readBool(p, result); },
      [&](IDebugManager& d) { return d.setOverrides(overrides, result); });
}

::ndk::ScopedStatus BpDebugManager::getOverrides(NullableBlob* result) {
  // Nothing is written for the request. The reader has to accept a null blob, because getter sends
  // one when there is no value.
  return internal::transactInto(
      result, remote_binder.get(), kGetOverrides, internal::kTwoWay, defaults(),
      internal::noArguments,
      [&](const AParcel* p) { return internal::readNullableBlob(p, result); },
      [&](IDebugManager& d) { return d.getOverrides(result); });
}

::ndk::ScopedStatus BpDebugManager::clearOverrides(bool* result) {
  // The bool in the reply is the method's own result; whether the call itself worked is told by
  // the returned status.
  return internal::transactInto(
      result, remote_binder.get(), kClearOverrides, internal::kTwoWay, defaults(),
      internal::noArguments, [&](const AParcel* p) { return AParcel_readBool(p, result); },
      [&](IDebugManager& d) { return d.clearOverrides(result); });
}

::ndk::ScopedStatus BpDebugManager::setUserOverrides(int32_t userId, const Blob& overrides,
                                                     bool* result) {
  // The helper puts the user id first and the blob second, matching the read order in setter.
  return internal::transactInto(
      result, remote_binder.get(), kSetUserOverrides, internal::kTwoWay, defaults(),
      [&](AParcel* p) { return internal::writeUserIdAndBlob(p, userId, overrides); },
      [&](const AParcel* p) { return AParcel_readBool(p, result); },
      [&](IDebugManager& d) { return d.setUserOverrides(userId, overrides, result); });
}

::ndk::ScopedStatus BpDebugManager::getUserOverrides(int32_t userId, NullableBlob* result) {
  // The id is the whole request, and the handler reads it through getter with withUser set to
  // true.
  return internal::transactInto(
      result, remote_binder.get(), kGetUserOverrides, internal::kTwoWay, defaults(),
      [&](AParcel* p) { return AParcel_writeInt32(p, userId); },
      [&](const AParcel* p) { return internal::readNullableBlob(p, result); },
      [&](IDebugManager& d) { return d.getUserOverrides(userId, result); });
}

::ndk::ScopedStatus BpDebugManager::clearUserOverrides(int32_t userId, bool* result) {
  // Sends the same request as getUserOverrides but reads a bool back, so code and reader must be
  // changed as a pair.
  return internal::transactInto(
      result, remote_binder.get(), kClearUserOverrides, internal::kTwoWay, defaults(),
      [&](AParcel* p) { return AParcel_writeInt32(p, userId); },
      [&](const AParcel* p) { return AParcel_readBool(p, result); },
      [&](IDebugManager& d) { return d.clearUserOverrides(userId, result); });
}

::ndk::ScopedStatus BpDebugManager::setCombinedOverrides(int32_t userId, const Blob& overrides,
                                                         bool* result) {
  // Differs from setUserOverrides only in the code sent and in the method called on the default
  // implementation; both must name the combined variant.
  return internal::transactInto(
      result, remote_binder.get(), kSetCombinedOverrides, internal::kTwoWay, defaults(),
      [&](AParcel* p) { return internal::writeUserIdAndBlob(p, userId, overrides); },
      [&](const AParcel* p) { return AParcel_readBool(p, result); },
      [&](IDebugManager& d) { return d.setCombinedOverrides(userId, overrides, result); });
}

::ndk::ScopedStatus BpDebugManager::getCombinedOverrides(int32_t userId, NullableBlob* result) {
  // The result is an optional, so a caller has to check for a value before using the bytes, even
  // after an OK status.
  return internal::transactInto(
      result, remote_binder.get(), kGetCombinedOverrides, internal::kTwoWay, defaults(),
      [&](AParcel* p) { return AParcel_writeInt32(p, userId); },
      [&](const AParcel* p) { return internal::readNullableBlob(p, result); },
      [&](IDebugManager& d) { return d.getCombinedOverrides(userId, result); });
}

::ndk::ScopedStatus BpDebugManager::clearCombinedOverrides(int32_t userId, bool* result) {
  // The last lambda repeats the call with the same id and result pointer on the object that
  // defaults() supplies.
  return internal::transactInto(
      result, remote_binder.get(), kClearCombinedOverrides, internal::kTwoWay, defaults(),
      [&](AParcel* p) { return AParcel_writeInt32(p, userId); },
      [&](const AParcel* p) { return AParcel_readBool(p, result); },
      [&](IDebugManager& d) { return d.clearCombinedOverrides(userId, result); });
}

// --- Default implementation ---------------------------------------------------------------

::ndk::ScopedStatus IDebugManagerDefault::setOverrides(const Blob&, bool*) {
  // The output pointer is unnamed and never written here, so after this status the caller's
  // variable is unchanged by the default method.
  return internal::unknownTransaction();
}
::ndk::ScopedStatus IDebugManagerDefault::getOverrides(NullableBlob*) {
  return internal::unknownTransaction();
}
::ndk::ScopedStatus IDebugManagerDefault::clearOverrides(bool*) {
  return internal::unknownTransaction();
}
::ndk::ScopedStatus IDebugManagerDefault::setUserOverrides(int32_t, const Blob&, bool*) {
  // The user id and blob are ignored too: the answer does not depend on the arguments.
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
  // Each method of the interface has such a default, so a new one needs its own here as well as a
  // code, a name, a switch case and a proxy method.
  return internal::unknownTransaction();
}

}  // namespace aidl::com::orvane::face::debug
