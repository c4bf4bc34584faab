// What a library user's plausible mistakes get: a status a caller can read, or (for a broken
// ownership invariant) the process stopped with a message that names the mistake.
#include <aidl/com/orvane/face/debug/IDebugHost.h>
#include <aidl/com/orvane/face/debug/IDebugManager.h>
#include <aidl/com/orvane/face/debug/IStreamCallback.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "interfaces/interface_test_support.h"

namespace {

using ::aidl::com::orvane::face::debug::BnDebugManager;
using ::aidl::com::orvane::face::debug::BnStreamCallback;
using ::aidl::com::orvane::face::debug::IDebugHost;
using ::aidl::com::orvane::face::debug::IDebugHostDefault;
using ::aidl::com::orvane::face::debug::IDebugManager;
using ::aidl::com::orvane::face::debug::IDebugManagerDefault;
using ::aidl::com::orvane::face::debug::IStreamCallback;
using ::aidl::com::orvane::face::debug::Status;
using namespace facedebug_test;
using Blob = std::vector<uint8_t>;
using NullableBlob = std::optional<Blob>;

// Counts the calls that reach it; every method succeeds and fills its result.
class CountingManager : public BnDebugManager {
 public:
  int calls = 0;
  ndk::ScopedStatus setOverrides(const Blob&, bool* r) override { return done(r); }
  ndk::ScopedStatus getOverrides(NullableBlob* r) override { return done(r); }
  ndk::ScopedStatus clearOverrides(bool* r) override { return done(r); }
  ndk::ScopedStatus setUserOverrides(int32_t, const Blob&, bool* r) override { return done(r); }
  ndk::ScopedStatus getUserOverrides(int32_t, NullableBlob* r) override { return done(r); }
  ndk::ScopedStatus clearUserOverrides(int32_t, bool* r) override { return done(r); }
  ndk::ScopedStatus setCombinedOverrides(int32_t, const Blob&, bool* r) override {
    return done(r);
  }
  ndk::ScopedStatus getCombinedOverrides(int32_t, NullableBlob* r) override { return done(r); }
  ndk::ScopedStatus clearCombinedOverrides(int32_t, bool* r) override { return done(r); }

 private:
  ndk::ScopedStatus done(bool* r) {
    ++calls;
    *r = true;
    return ndk::ScopedStatus(AStatus_newOk());
  }
  ndk::ScopedStatus done(NullableBlob* r) {
    ++calls;
    *r = Blob{1};
    return ndk::ScopedStatus(AStatus_newOk());
  }
};

class CountingCallback : public BnStreamCallback {
 public:
  int data_calls = 0;
  ndk::ScopedStatus onData(const ndk::ScopedFileDescriptor&) override {
    ++data_calls;
    return ndk::ScopedStatus(AStatus_newOk());
  }
  ndk::ScopedStatus onComplete() override { return ndk::ScopedStatus(AStatus_newOk()); }
  ndk::ScopedStatus onStop(Status) override { return ndk::ScopedStatus(AStatus_newOk()); }
  ndk::ScopedStatus onStart() override { return ndk::ScopedStatus(AStatus_newOk()); }
};

// A null result pointer is refused before anything is sent: the service never runs a call
// whose answer the caller could not receive, and nothing changes on its side.
TEST(MisuseTest, NullResultPointerIsRefusedBeforeAnythingIsSent) {
  auto served = ndk::SharedRefBase::create<CountingManager>();
  ndk::SpAIBinder remote = remoteOf(served->asBinder());
  std::shared_ptr<IDebugManager> proxy = IDebugManager::fromBinder(remote);
  ASSERT_TRUE(proxy->isRemote());
  const Blob blob{1, 2};
  struct Case {
    const char* name;
    std::function<ndk::ScopedStatus(IDebugManager&)> call;
  };
  const Case cases[] = {
      {"setOverrides", [&](IDebugManager& m) { return m.setOverrides(blob, nullptr); }},
      {"getOverrides", [](IDebugManager& m) { return m.getOverrides(nullptr); }},
      {"clearOverrides", [](IDebugManager& m) { return m.clearOverrides(nullptr); }},
      {"setUserOverrides", [&](IDebugManager& m) { return m.setUserOverrides(3, blob, nullptr); }},
      {"getUserOverrides", [](IDebugManager& m) { return m.getUserOverrides(3, nullptr); }},
      {"clearUserOverrides", [](IDebugManager& m) { return m.clearUserOverrides(3, nullptr); }},
      {"setCombinedOverrides",
       [&](IDebugManager& m) { return m.setCombinedOverrides(3, blob, nullptr); }},
      {"getCombinedOverrides", [](IDebugManager& m) { return m.getCombinedOverrides(3, nullptr); }},
      {"clearCombinedOverrides",
       [](IDebugManager& m) { return m.clearCombinedOverrides(3, nullptr); }},
      {"getInterfaceVersion", [](IDebugManager& m) { return m.getInterfaceVersion(nullptr); }},
      {"getInterfaceHash", [](IDebugManager& m) { return m.getInterfaceHash(nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ABinderHost_resetObservationForTesting();
    ndk::ScopedStatus status = c.call(*proxy);
    EXPECT_EQ(codeOf(status), STATUS_UNEXPECTED_NULL) << status.getDescription();
    EXPECT_EQ(ABinderHost_callCountForTesting("AIBinder_transact"), 0u);
    EXPECT_EQ(ABinderHost_callCountForTesting("AIBinder_prepareTransaction"), 0u);
  }
  EXPECT_EQ(served->calls, 0);

  // A valid call still goes through, so nothing above broke the proxy.
  bool result = false;
  ndk::ScopedStatus status = proxy->setOverrides(blob, &result);
  EXPECT_TRUE(status.isOk()) << status.getDescription();
  EXPECT_TRUE(result);
  EXPECT_EQ(served->calls, 1);
}

// The meta methods answered in this process refuse a null pointer the same way.
TEST(MisuseTest, LocalMetaMethodsRefuseANullResultPointer) {
  std::shared_ptr<IDebugManager> stub = ndk::SharedRefBase::create<CountingManager>();
  std::shared_ptr<IDebugManager> manager_default =
      ndk::SharedRefBase::create<IDebugManagerDefault>();
  std::shared_ptr<IDebugHost> host_default = ndk::SharedRefBase::create<IDebugHostDefault>();
  std::shared_ptr<IStreamCallback> callback = ndk::SharedRefBase::create<CountingCallback>();
  struct Case {
    const char* name;
    std::function<ndk::ScopedStatus()> call;
  };
  const Case cases[] = {
      {"stub version", [&] { return stub->getInterfaceVersion(nullptr); }},
      {"stub hash", [&] { return stub->getInterfaceHash(nullptr); }},
      {"callback stub version", [&] { return callback->getInterfaceVersion(nullptr); }},
      {"callback stub hash", [&] { return callback->getInterfaceHash(nullptr); }},
      {"default version", [&] { return manager_default->getInterfaceVersion(nullptr); }},
      {"default hash", [&] { return manager_default->getInterfaceHash(nullptr); }},
      {"host default version", [&] { return host_default->getInterfaceVersion(nullptr); }},
      {"host default hash", [&] { return host_default->getInterfaceHash(nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codeOf(c.call()), STATUS_UNEXPECTED_NULL);
  }
  int32_t version = 0;
  std::string hash;
  EXPECT_TRUE(stub->getInterfaceVersion(&version).isOk());
  EXPECT_TRUE(stub->getInterfaceHash(&hash).isOk());
  EXPECT_EQ(version, 4);
  EXPECT_EQ(hash, kHash);
}

// onData with a descriptor that is not open: a status whose description names it, and the
// callback is not called.
TEST(MisuseTest, OnDataWithADescriptorThatIsNotOpen) {
  auto served = ndk::SharedRefBase::create<CountingCallback>();
  std::shared_ptr<IStreamCallback> proxy =
      IStreamCallback::fromBinder(remoteOf(served->asBinder()));
  int closed = dup(STDERR_FILENO);
  ASSERT_GE(closed, 0);
  ASSERT_EQ(close(closed), 0);
  ndk::ScopedFileDescriptor not_open(closed);

  ndk::ScopedStatus status = proxy->onData(not_open);

  EXPECT_EQ(codeOf(status), STATUS_BAD_VALUE);
  EXPECT_EQ(status.getDescription(), "EX_TRANSACTION_FAILED (-129): STATUS_BAD_VALUE (-22)");
  EXPECT_EQ(served->data_calls, 0);
  (void)not_open.release();  // already closed
}

// Two holders that adopt one reference release it twice: the platform stops the process and
// names the binder rather than destroy it a second time.
TEST(MisuseDeathTest, ReferenceReleasedOnceTooOftenStopsTheProcess) {
  EXPECT_DEATH(
      {
        auto served = ndk::SharedRefBase::create<CountingCallback>();
        ndk::SpAIBinder binder = served->asBinder();
        AIBinder* raw = binder.get();
        ndk::SpAIBinder first(raw);   // adopts the reference `binder` owns
        ndk::SpAIBinder second(raw);  // and again
      },
      "AIBinder_decStrong: binder 0x[0-9a-f]+ \\(com\\.orvane\\.face\\.debug\\.IStreamCallback\\) "
      "released more often than it was referenced");
}

// A stub made with std::make_shared cannot hand out a binder: asBinder() stops at once and
// names the call to use.
TEST(MisuseDeathTest, StubMadeWithMakeSharedStopsAtAsBinder) {
  EXPECT_DEATH(
      {
        auto served = std::make_shared<CountingCallback>();
        ndk::SpAIBinder binder = served->asBinder();
      },
      "make it with ndk::SharedRefBase::create");
}

}  // namespace
