// examples/service and examples/client as a reader would run them: two processes, the client
// calling the service, and facedebug seeing the service of their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/process_support.h"

namespace {

using ::testing::HasSubstr;
using tools_test::Child;
using tools_test::Sandbox;

#ifdef EXAMPLE_SERVICE_BINARY
TEST(ExamplesTest, TheExampleClientCallsTheExampleServiceInAnotherProcess) {
  Sandbox sandbox;
  Child::Options options;
  options.env = sandbox.env();
  Child service({EXAMPLE_SERVICE_BINARY}, sandbox.dir() + "/service", options);
  ASSERT_TRUE(tools_test::eventually(
      [&] { return service.out().find("serving") != std::string::npos || !service.running(); }));
  ASSERT_TRUE(service.running()) << service.err();

  Child client({EXAMPLE_CLIENT_BINARY}, sandbox.dir() + "/client", options);
  EXPECT_EQ(client.wait(), 0) << client.err();
  EXPECT_EQ(client.out(),
            "example_client: user 10 has \"hello from example_client\" (interface version 4)\n");

  // The same blob, seen by the tools through --instance.
  EXPECT_EQ(sandbox.run({"--instance", "example", "overrides", "get", "--user", "10"}).out,
            "hello from example_client");
  service.kill(SIGTERM);
  EXPECT_EQ(service.wait(), 0);
  EXPECT_THAT(service.out(), HasSubstr("example_service: stopping\n"));
}
#else
TEST(ExamplesTest, TheExampleClientCallsTheExampleServiceInAnotherProcess) {
  GTEST_SKIP() << "the examples are not built (FACEDEBUG_EXAMPLES=OFF)";
}
#endif

}  // namespace
