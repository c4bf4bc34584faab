// A call beyond BINDER_TRANSACTION_LIMIT is refused on the sending side with a status of its
// own, and the link stays up: a too-large call never reads as a dead peer.
#include <aidl/com/orvane/face/debug/IDebugManager.h>
#include <android/binder_manager.h>

#include "xproc/xproc_support.h"

namespace {

using ::aidl::com::orvane::face::debug::IDebugManager;

TEST(SizeLimitTest, OverTheLimitIsFailedTransactionNotDeadObject) {
  // Read once per process, before the first call.
  setenv("BINDER_TRANSACTION_LIMIT", "1048576", 1);
  xproc::ServiceDir dir;
  xproc::Peer service({"debug"});
  ASSERT_EQ(service.nextLine(), "ready");
  auto manager = IDebugManager::fromBinder(
      ndk::SpAIBinder(AServiceManager_checkService("com.orvane.face.debug.IDebugManager/default")));
  ASSERT_NE(manager, nullptr);
  bool done = false;
  ndk::ScopedStatus refused = manager->setOverrides(std::vector<uint8_t>(2u << 20), &done);
  EXPECT_EQ(AStatus_getStatus(refused.get()), STATUS_FAILED_TRANSACTION);
  EXPECT_TRUE(manager->setOverrides(std::vector<uint8_t>(512u << 10), &done).isOk());
  EXPECT_TRUE(done);
}

}  // namespace
