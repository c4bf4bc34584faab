// facedebugd's IDebugManager, called through a proxy across the loopback session, so every
// call crosses the same marshalling boundary as between two processes.
#include "facedebugd/manager_service.h"

#include <binder_host/loopback.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/syslog_capture.h"

namespace facedebugd {
namespace {

using ::aidl::com::orvane::face::debug::IDebugManager;
using ::testing::HasSubstr;

// Goes through the loopback's remote binder, because fromBinder on a service's own local binder
// hands back the service object itself, and calls on it would skip the marshalling.
std::shared_ptr<IDebugManager> proxyOf(const std::shared_ptr<ManagerService>& service) {
  ndk::SpAIBinder remote(ABinderLoopback_remoteOf(service->asBinder().get()));
  return IDebugManager::fromBinder(remote);
}

// One family's set, get and clear behind common signatures, so that a test can run the same steps
// on each. The user or combined id is fixed inside the lambdas, which keeps the three on the same
// entry.
struct Family3 {
  const char* name;
  std::function<ndk::ScopedStatus(IDebugManager&, const Blob&, bool*)> set;
  std::function<ndk::ScopedStatus(IDebugManager&, std::optional<Blob>*)> get;
  std::function<ndk::ScopedStatus(IDebugManager&, bool*)> clear;
};

const Family3 kFamilies[] = {
    {"global", [](IDebugManager& m, const Blob& b, bool* r) { return m.setOverrides(b, r); },
     [](IDebugManager& m, std::optional<Blob>* r) { return m.getOverrides(r); },
     [](IDebugManager& m, bool* r) { return m.clearOverrides(r); }},
    {"user", [](IDebugManager& m, const Blob& b, bool* r) { return m.setUserOverrides(-1, b, r); },
     [](IDebugManager& m, std::optional<Blob>* r) { return m.getUserOverrides(-1, r); },
     [](IDebugManager& m, bool* r) { return m.clearUserOverrides(-1, r); }},
    {"combined",
     [](IDebugManager& m, const Blob& b, bool* r) { return m.setCombinedOverrides(10, b, r); },
     [](IDebugManager& m, std::optional<Blob>* r) { return m.getCombinedOverrides(10, r); },
     [](IDebugManager& m, bool* r) { return m.clearCombinedOverrides(10, r); }},
};

TEST(ManagerServiceTest, EachFamilySetsReadsBackAndClears) {
  OverridesStore store;
  auto service = ndk::SharedRefBase::create<ManagerService>(
      store, AccessPolicy::forService(getuid(), {}));
  std::shared_ptr<IDebugManager> manager = proxyOf(service);
  ASSERT_NE(manager, nullptr);
  for (const Family3& family : kFamilies) {
    SCOPED_TRACE(family.name);
    // Filled beforehand, so that nullopt afterwards shows that the reply overwrote it and was not
    // just ignored.
    std::optional<Blob> blob = Blob{42};
    ASSERT_TRUE(AStatus_isOk(family.get(*manager, &blob).get()));
    EXPECT_EQ(blob, std::nullopt);

    // The empty blob comes first, to show that it is stored as a value and not as an absence; the
    // second then replaces it without a clear in between.
    for (const Blob& value : {Blob{}, Blob{0, 255, 7}}) {
      bool accepted = false;
      ASSERT_TRUE(AStatus_isOk(family.set(*manager, value, &accepted).get()));
      EXPECT_TRUE(accepted);
      ASSERT_TRUE(AStatus_isOk(family.get(*manager, &blob).get()));
      EXPECT_EQ(blob, value);  // empty stays present and empty
    }
    bool cleared = false;
    ASSERT_TRUE(AStatus_isOk(family.clear(*manager, &cleared).get()));
    EXPECT_TRUE(cleared);
    // The first clear removed the entry, so the second still succeeds as a call but reports that
    // there was nothing to remove.
    ASSERT_TRUE(AStatus_isOk(family.clear(*manager, &cleared).get()));
    EXPECT_FALSE(cleared);
  }
  // The families share nothing: user -1 and combined 10 never touched the global blob.
  EXPECT_EQ(store.snapshot(), OverridesState{});
}

TEST(ManagerServiceTest, ARefusedCallerGetsPermissionDeniedAndALogLineWithItsUid) {
  OverridesStore store;
  const uid_t someone_else = getuid() + 4242;
  // The policy lists one uid, and it is not the caller's, so calls from this process are refused.
  auto service = ndk::SharedRefBase::create<ManagerService>(store, AccessPolicy({someone_else}));
  std::shared_ptr<IDebugManager> manager = proxyOf(service);
  SyslogCapture log;
  for (const Family3& family : kFamilies) {
    SCOPED_TRACE(family.name);
    bool accepted = false;
    // Unlike the host's one-way calls, these return a reply, so the refusal itself can be checked.
    ndk::ScopedStatus status = family.set(*manager, {1}, &accepted);
    EXPECT_EQ(AStatus_getExceptionCode(status.get()), EX_SECURITY);
    EXPECT_THAT(AStatus_getMessage(status.get()), HasSubstr("permission denied"));
    EXPECT_FALSE(accepted);
    std::optional<Blob> blob;
    EXPECT_EQ(AStatus_getExceptionCode(family.get(*manager, &blob).get()), EX_SECURITY);
  }
  // The refused sets left no trace in the store, which is asked directly because the proxy's get
  // is refused too.
  EXPECT_EQ(store.snapshot(), OverridesState{});
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines()[0].priority, LOG_WARNING);
  // The first line belongs to the first refused call, the set of the "global" family, which is why
  // it names setOverrides.
  EXPECT_THAT(log.lines()[0].text,
              HasSubstr("setOverrides refused: permission denied for uid " +
                        std::to_string(getuid())));
}

TEST(ManagerServiceTest, AChangeThatCannotBeSavedIsAServiceErrorWithTheReason) {
  // The save function reports failure by returning a text and success by an empty string. This one
  // fails on each call, and its text has to reach the client in the status message.
  OverridesStore store({}, [](const OverridesState&) { return std::string("rename x: EIO"); });
  auto service = ndk::SharedRefBase::create<ManagerService>(
      store, AccessPolicy::forService(getuid(), {}));
  std::shared_ptr<IDebugManager> manager = proxyOf(service);
  SyslogCapture log;
  bool accepted = false;
  ndk::ScopedStatus status = manager->setUserOverrides(3, {1}, &accepted);
  EXPECT_EQ(AStatus_getExceptionCode(status.get()), EX_SERVICE_SPECIFIC);
  EXPECT_EQ(AStatus_getServiceSpecificError(status.get()), kStateNotSaved);
  EXPECT_THAT(AStatus_getMessage(status.get()), HasSubstr("rename x: EIO"));
  std::optional<Blob> blob;
  ASSERT_TRUE(AStatus_isOk(manager->getUserOverrides(3, &blob).get()));
  // A set that could not be saved must not be readable either, or the store in memory would run
  // ahead of what was saved.
  EXPECT_EQ(blob, std::nullopt);
}

TEST(ManagerServiceTest, ASetPastTheStatesBoundIsAServiceErrorAndChangesNothing) {
  // Counts calls of the save function, which itself reports success, so the error below can come
  // from the size alone.
  int saves = 0;
  OverridesStore store({}, [&](const OverridesState&) { ++saves; return std::string(); },
                       /*max_payload=*/64);
  auto service = ndk::SharedRefBase::create<ManagerService>(
      store, AccessPolicy::forService(getuid(), {}));
  std::shared_ptr<IDebugManager> manager = proxyOf(service);
  bool accepted = false;
  // Parentheses make a blob of 100 bytes, where braces would make a single byte of value 100. 100
  // is past the bound of 64 given to the store.
  ndk::ScopedStatus status = manager->setOverrides(Blob(100), &accepted);
  EXPECT_EQ(AStatus_getExceptionCode(status.get()), EX_SERVICE_SPECIFIC);
  EXPECT_EQ(AStatus_getServiceSpecificError(status.get()), kStateTooLarge);
  EXPECT_THAT(AStatus_getMessage(status.get()), HasSubstr("past the 64 bytes it may hold"));
  // The bound is checked before saving, so an oversized state does not reach the save function at
  // all.
  EXPECT_EQ(saves, 0);
  std::optional<Blob> blob;
  ASSERT_TRUE(AStatus_isOk(manager->getOverrides(&blob).get()));
  EXPECT_EQ(blob, std::nullopt);
}

}  // namespace
}  // namespace facedebugd
