// A caller that keeps being refused is cut off: facedebugd's own services in the stand-in,
// with the refused caller's connection taken as another user's (no root needed).
#include <aidl/com/orvane/face/debug/IDebugManager.h>
#include <android/binder_manager.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <string>

#include "common/service_names.h"
#include "facedebugd/refusal_bound.h"
#include "tools/process_support.h"

namespace {

using ::aidl::com::orvane::face::debug::IDebugManager;
using ::testing::HasSubstr;
using tools_test::Sandbox;

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(RefusalCutoffTest, ACallerRefusedPastTheBoundIsDisconnectedAndAGoodClientIsServed) {
  Sandbox sandbox;
  tools_test::Child::Options options;
  options.env = sandbox.env();
  tools_test::Child service({STAND_IN_SERVICE_BINARY, "refuse-until-usr1"},
                            sandbox.dir() + "/stand_in", options);
  ASSERT_TRUE(tools_test::eventually(
      [&] { return service.err().find("serving") != std::string::npos || !service.running(); }));
  ASSERT_TRUE(service.running()) << service.err();

  // This process is the refused caller: its one connection is accepted before the signal.
  setenv("BINDER_SERVICE_DIR", sandbox.serviceDir().c_str(), 1);
  ndk::SpAIBinder binder(AServiceManager_checkService(facedebug_tools::kManagerInstance));
  ASSERT_NE(binder.get(), nullptr);
  std::shared_ptr<IDebugManager> manager = IDebugManager::fromBinder(binder);
  ASSERT_NE(manager, nullptr);
  std::optional<std::vector<uint8_t>> blob;
  for (int i = 1; i <= facedebugd::RefusalBound::kLimit; ++i) {
    SCOPED_TRACE(i);
    const ndk::ScopedStatus status = manager->getOverrides(&blob);
    ASSERT_EQ(status.getExceptionCode(), EX_SECURITY) << status.getDescription();
  }
  EXPECT_EQ(occurrences(service.err(), "disconnecting"), 0u) << "not before the bound";

  // A good client from now on.
  ASSERT_EQ(kill(service.pid(), SIGUSR1), 0);
  ASSERT_TRUE(tools_test::eventually(
      [&] { return service.err().find("who they are") != std::string::npos; }));

  // The call past the bound is still answered, and is the last.
  const ndk::ScopedStatus last = manager->getOverrides(&blob);
  EXPECT_EQ(last.getExceptionCode(), EX_SECURITY) << last.getDescription();
  ASSERT_TRUE(tools_test::eventually([&] { return !AIBinder_isAlive(binder.get()); }));
  const ndk::ScopedStatus after = manager->getOverrides(&blob);
  EXPECT_EQ(after.getStatus(), STATUS_DEAD_OBJECT) << after.getDescription();
  const std::string line = "IDebugManager: disconnecting pid " + std::to_string(getpid()) +
                           " uid " + std::to_string(getuid() + 4242) + " after " +
                           std::to_string(facedebugd::RefusalBound::kLimit + 1) + " refused calls";
  EXPECT_THAT(service.err(), HasSubstr(line));
  EXPECT_EQ(occurrences(service.err(), "disconnecting"), 1u);

  EXPECT_EQ(sandbox.runWithInput({"overrides", "set"}, "kept").exit_code, 0);
  const tools_test::Result got = sandbox.run({"overrides", "get"});
  EXPECT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(got.out, "kept");
  EXPECT_TRUE(service.running());
}

}  // namespace
