// A call beyond BINDER_TRANSACTION_LIMIT is refused on the sending side with a status of its
// own, and the link stays up: a too-large call never reads as a dead peer. Peers that send
// nothing but frames at the limit do not keep the service from its other clients.
#include <aidl/com/orvane/face/debug/IDebugManager.h>
#include <android/binder_manager.h>

#include <atomic>
#include <thread>

#include "xproc/xproc_support.h"

namespace {

using ::aidl::com::orvane::face::debug::IDebugManager;
using Blob = std::vector<uint8_t>;

constexpr char kManager[] = "com.orvane.face.debug.IDebugManager/default";
constexpr size_t kLimit = 1048576;

#if defined(FACEDEBUG_SANITIZED)
constexpr int kRounds = 3;
#else
constexpr int kRounds = 12;
#endif

TEST(SizeLimitTest, OverTheLimitIsFailedTransactionNotDeadObject) {
  // Read once per process, before the first call.
  setenv("BINDER_TRANSACTION_LIMIT", std::to_string(kLimit).c_str(), 1);
  xproc::ServiceDir dir;
  xproc::Peer service({"debug"});
  ASSERT_EQ(service.nextLine(), "ready");
  auto manager = IDebugManager::fromBinder(
      ndk::SpAIBinder(AServiceManager_checkService(kManager)));
  ASSERT_NE(manager, nullptr);
  bool done = false;
  ndk::ScopedStatus refused = manager->setOverrides(std::vector<uint8_t>(2u << 20), &done);
  EXPECT_EQ(AStatus_getStatus(refused.get()), STATUS_FAILED_TRANSACTION);
  EXPECT_TRUE(manager->setOverrides(std::vector<uint8_t>(512u << 10), &done).isOk());
  EXPECT_TRUE(done);
}

TEST(SizeLimitTest, PeersSendingFramesAtTheLimitLeaveTheServiceAnsweringOthers) {
  setenv("BINDER_TRANSACTION_LIMIT", std::to_string(kLimit).c_str(), 1);
  xproc::ServiceDir dir;
  xproc::Peer service({"debug"});
  ASSERT_EQ(service.nextLine(), "ready");
  auto manager = IDebugManager::fromBinder(ndk::SpAIBinder(AServiceManager_checkService(kManager)));
  ASSERT_NE(manager, nullptr);
  // The largest blob the largest call (a user id and a blob) may carry, found on the sending
  // side: a refused call goes nowhere.
  size_t fits = 0;
  size_t refused = kLimit + 1;
  while (refused - fits > 1) {
    const size_t middle = fits + (refused - fits) / 2;
    bool done = false;
    const ndk::ScopedStatus status = manager->setUserOverrides(1, Blob(middle), &done);
    if (status.isOk()) {
      fits = middle;
    } else {
      ASSERT_EQ(AStatus_getStatus(status.get()), STATUS_FAILED_TRANSACTION);
      refused = middle;
    }
  }
  ASSERT_GT(fits, kLimit - 4096);

  // Two clients of two threads each send and read back blobs of exactly that size.
  std::vector<std::unique_ptr<xproc::Peer>> flooders;
  for (int k = 0; k < 2; ++k) {
    flooders.push_back(std::make_unique<xproc::Peer>(std::vector<std::string>{
        "stress-client", std::to_string(k), "2", std::to_string(kRounds), std::to_string(fits)}));
  }
  for (auto& flooder : flooders) ASSERT_EQ(flooder->nextLine(), "calling");
  int wrong = 0;
  for (int i = 0; i < 50; ++i) {
    const Blob small = {static_cast<uint8_t>(i), 1, 2};
    bool done = false;
    std::optional<Blob> got;
    if (!manager->setUserOverrides(900, small, &done).isOk() || !done) ++wrong;
    if (!manager->getUserOverrides(900, &got).isOk() || got != small) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
  for (auto& flooder : flooders) {
    EXPECT_EQ(flooder->nextLine(std::chrono::seconds(60)), "wrong 0");
    EXPECT_EQ(flooder->wait(), 0);
  }
}

}  // namespace
