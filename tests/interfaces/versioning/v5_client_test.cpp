// A version-5 client against a version-4 service (xproc_peer, built from the library itself):
// the method that version 5 appended is unknown to the service, the rest works as before.
#include <aidl/com/orvane/face/debug/IDebugManager.h>
#include <android/binder_manager.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "xproc/xproc_support.h"

namespace {

using ::aidl::com::orvane::face::debug::IDebugManager;
using ::aidl::com::orvane::face::debug::IDebugManagerDefault;

constexpr char kManager[] = "com.orvane.face.debug.IDebugManager/default";
constexpr char kVersion4Hash[] = "425eecd8a9126caa38cb8a38c0fae9449d601706";

static_assert(IDebugManager::version == 5, "built from the version-5 definition");

// A fallback that knows the new method.
class Fallback : public IDebugManagerDefault {
 public:
  ndk::ScopedStatus countOverrides(int32_t* result) override {
    *result = 7;
    return ndk::ScopedStatus(AStatus_newOk());
  }
};

TEST(Version5ClientTest, AgainstAVersion4ServiceTheNewMethodIsUnknownAndTheOthersWork) {
  xproc::ServiceDir dir;
  xproc::Peer service({"debug"});
  ASSERT_EQ(service.nextLine(), "ready");
  ndk::SpAIBinder binder(AServiceManager_waitForService(kManager));
  std::shared_ptr<IDebugManager> manager = IDebugManager::fromBinder(binder);
  ASSERT_NE(manager, nullptr);
  ASSERT_TRUE(manager->isRemote());

  bool stored = false;
  ASSERT_TRUE(manager->setUserOverrides(10, {1, 2, 3}, &stored).isOk());
  EXPECT_TRUE(stored);
  std::optional<std::vector<uint8_t>> blob;
  ASSERT_TRUE(manager->getUserOverrides(10, &blob).isOk());
  EXPECT_EQ(blob, std::vector<uint8_t>({1, 2, 3}));

  // The service answers the version and hash it was built with, not the client's.
  int32_t version = 0;
  ASSERT_TRUE(manager->getInterfaceVersion(&version).isOk());
  EXPECT_EQ(version, 4);
  std::string hash;
  ASSERT_TRUE(manager->getInterfaceHash(&hash).isOk());
  EXPECT_EQ(hash, kVersion4Hash);
  EXPECT_NE(IDebugManager::hash, kVersion4Hash);

  // No default implementation: the platform's answer, and the result left alone.
  int32_t count = -1;
  ndk::ScopedStatus status = manager->countOverrides(&count);
  EXPECT_EQ(AStatus_getExceptionCode(status.get()), EX_TRANSACTION_FAILED);
  EXPECT_EQ(AStatus_getStatus(status.get()), STATUS_UNKNOWN_TRANSACTION);
  EXPECT_EQ(count, -1);

  // With one (it stays for the rest of the process: setDefaultImpl takes no null), the
  // fallback answers the new method, and the methods the service knows still go to it.
  ASSERT_TRUE(IDebugManager::setDefaultImpl(ndk::SharedRefBase::create<Fallback>()));
  ASSERT_TRUE(manager->countOverrides(&count).isOk());
  EXPECT_EQ(count, 7);
  blob.reset();
  ASSERT_TRUE(manager->getUserOverrides(10, &blob).isOk());
  EXPECT_EQ(blob, std::vector<uint8_t>({1, 2, 3}));
}

}  // namespace
