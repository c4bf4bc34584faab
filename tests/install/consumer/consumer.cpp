// Links the installed library and runs calls through it: a default implementation installed
// as the fallback answers version 0 with an OK status, and an unknown transaction whose
// description names its code.
#include <aidl/com/orvane/face/debug/IDebugManager.h>

#include <cstdio>
#include <cstring>

using ::aidl::com::orvane::face::debug::IDebugManager;
using ::aidl::com::orvane::face::debug::IDebugManagerDefault;

int main() {
  auto fallback = ndk::SharedRefBase::create<IDebugManagerDefault>();
  if (!IDebugManager::setDefaultImpl(fallback)) return 1;
  int32_t version = -1;
  ndk::ScopedStatus status = IDebugManager::getDefaultImpl()->getInterfaceVersion(&version);
  if (!AStatus_isOk(status.get()) || version != 0) return 2;
  // Statuses read as text naming their codes.
  ndk::ScopedStatus unknown = fallback->clearOverrides(nullptr);
  if (unknown.getDescription() !=
      "EX_TRANSACTION_FAILED (-129): STATUS_UNKNOWN_TRANSACTION (-74)") {
    return 4;
  }
  if (std::strcmp(IDebugManager::descriptor, "com.orvane.face.debug.IDebugManager") != 0) return 3;
  std::printf("%s version %d\n", IDebugManager::descriptor, IDebugManager::version);
  return 0;
}
