// A version-4 client (the library itself) against a version-5 service: every method of
// version 4 works unchanged, and the service says it is version 5.
#include <aidl/com/orvane/face/debug/IDebugManager.h>
#include <android/binder_manager.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "xproc/xproc_support.h"

namespace {

using ::aidl::com::orvane::face::debug::IDebugManager;
using Blob = std::vector<uint8_t>;
using Maybe = std::optional<Blob>;

// The lookup goes by this string alone, so it must match the name the service publishes, character
// for character.
constexpr char kManager[] = "com.orvane.face.debug.IDebugManager/default";

static_assert(IDebugManager::version == 4, "the library's own version");

TEST(Version4ClientTest, AgainstAVersion5ServiceEveryMethodWorksUnchanged) {
  xproc::ServiceDir dir;
  xproc::Peer service({});
  // The service prints its lines after it has published itself, so once this one arrives the
  // lookup below finds the binder.
  ASSERT_EQ(service.nextLine(), "ready");
  const std::string hashLine = service.nextLine();
  // rfind with start position 0 can match only at the very beginning, so this is a prefix test.
  // The five characters of "hash " are then cut off, and "hash abc" would leave "abc".
  ASSERT_EQ(hashLine.rfind("hash ", 0), 0u) << hashLine;
  const std::string serviceHash = hashLine.substr(5);

  ndk::SpAIBinder binder(AServiceManager_waitForService(kManager));
  std::shared_ptr<IDebugManager> manager = IDebugManager::fromBinder(binder);
  ASSERT_NE(manager, nullptr);

  // Each family: set, read back, clear (true once, then false), read back absent. User ids
  // keep the families apart, so a wrong code or argument order shows as a wrong answer.
  struct Family {
    const char* name;
    std::function<ndk::ScopedStatus(const Blob&, bool*)> set;
    std::function<ndk::ScopedStatus(Maybe*)> get;
    std::function<ndk::ScopedStatus(bool*)> clear;
  };
  const Family families[] = {
      {"global", [&](const Blob& b, bool* r) { return manager->setOverrides(b, r); },
       [&](Maybe* r) { return manager->getOverrides(r); },
       [&](bool* r) { return manager->clearOverrides(r); }},
      {"user", [&](const Blob& b, bool* r) { return manager->setUserOverrides(11, b, r); },
       [&](Maybe* r) { return manager->getUserOverrides(11, r); },
       [&](bool* r) { return manager->clearUserOverrides(11, r); }},
      {"combined", [&](const Blob& b, bool* r) { return manager->setCombinedOverrides(11, b, r); },
       [&](Maybe* r) { return manager->getCombinedOverrides(11, r); },
       [&](bool* r) { return manager->clearCombinedOverrides(11, r); }},
  };
  // Gives every family its own bytes: {1, 2, 255}, {2, 3, 255} and {3, 4, 255}. A get that reached
  // another family's blob would therefore not compare equal.
  uint8_t mark = 1;
  for (const Family& family : families) {
    SCOPED_TRACE(family.name);
    const Blob blob = {mark, static_cast<uint8_t>(mark + 1), 0xff};
    ++mark;
    bool flag = false;
    ASSERT_TRUE(family.set(blob, &flag).isOk());
    EXPECT_TRUE(flag);
    Maybe read;
    ASSERT_TRUE(family.get(&read).isOk());
    EXPECT_EQ(read, blob);
  }
  // Clearing starts only when all three blobs are stored. If one family's clear removed another's
  // blob, that other family's first clear would answer false here.
  for (const Family& family : families) {
    SCOPED_TRACE(family.name);
    bool cleared = false;
    ASSERT_TRUE(family.clear(&cleared).isOk());
    EXPECT_TRUE(cleared);
    ASSERT_TRUE(family.clear(&cleared).isOk());
    EXPECT_FALSE(cleared);
    // Starts with a value present, so that nullopt afterwards proves the call wrote "absent" and
    // did not just leave the variable alone.
    Maybe read = Blob{9};
    ASSERT_TRUE(family.get(&read).isOk());
    EXPECT_EQ(read, std::nullopt);
  }

  int32_t version = 0;
  // The client was compiled as version 4, so a 5 can only have come from the service.
  ASSERT_TRUE(manager->getInterfaceVersion(&version).isOk());
  EXPECT_EQ(version, 5);
  std::string hash;
  ASSERT_TRUE(manager->getInterfaceHash(&hash).isOk());
  EXPECT_EQ(hash, serviceHash);
  // The client's own compiled-in hash must differ, or the comparison above could not tell a
  // service answer from a local one.
  EXPECT_NE(hash, IDebugManager::hash);
}

}  // namespace
