// `facedebug list` end to end: the full instance names of shortened socket files, a service
// directory deeper than a socket address, services left behind, and a refused directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tools/process_support.h"

namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using tools_test::Result;
using tools_test::Sandbox;

// Folders inside the sandbox until the path is at least `length` bytes; the service directory
// itself is left for the daemon to make.
std::string deepServiceDir(const Sandbox& sandbox, size_t length) {
  std::string path = sandbox.dir();
  while (path.size() + 7 < length) {
    path += "/" + std::string(40, 'd');
    mkdir(path.c_str(), 0700);
  }
  return path + "/binder";
}

TEST(ServiceListTest, LongNamesInADeepDirectoryAreListedInFullLiveThenStale) {
  Sandbox sandbox;
  sandbox.setServiceDir(deepServiceDir(sandbox, 200));
  ASSERT_GE(sandbox.serviceDir().size(), 200u);
  // Each published name is far past the longest socket file name, so its file is shortened.
  const std::string instance = "lab." + std::string(120, 'x');
  const std::string host = "com.orvane.face.debug.IDebugHost/" + instance;
  const std::string manager = "com.orvane.face.debug.IDebugManager/" + instance;
  tools_test::Child::Options options;
  options.env = sandbox.env();
  tools_test::Child daemon({FACEDEBUGD_BINARY, "--instance", instance, "--state",
                            sandbox.state(), "--spool", sandbox.spool()},
                           sandbox.dir() + "/daemon", options);
  ASSERT_TRUE(tools_test::eventually(
      [&] { return sandbox.run({"--instance", instance, "info"}).exit_code == 0; }));
  for (const std::string& name : tools_test::listDir(sandbox.serviceDir())) {
    EXPECT_LT(name.size(), host.size()) << name;
  }

  const std::string pid = std::to_string(daemon.pid());
  const std::string uid = std::to_string(geteuid());
  const Result live = sandbox.run({"--json", "list"});
  EXPECT_EQ(live.exit_code, 0) << live.err;
  EXPECT_EQ(live.out, "{\"name\":\"" + host + "\",\"state\":\"live\",\"pid\":" + pid +
                          ",\"uid\":" + uid + "}\n{\"name\":\"" + manager +
                          "\",\"state\":\"live\",\"pid\":" + pid + ",\"uid\":" + uid + "}\n");

  daemon.kill(SIGKILL);  // its sockets and lock files stay behind
  daemon.wait();
  const Result stale = sandbox.run({"list"});
  EXPECT_EQ(stale.exit_code, 0) << stale.err;
  EXPECT_THAT(stale.out, MatchesRegex(host + "  +stale +pid - +uid " + uid + "\n" + manager +
                                      " +stale +pid - +uid " + uid + "\n"));
}

TEST(ServiceListTest, ARefusedDirectoryFailsNamingIt) {
  Sandbox sandbox;
  ASSERT_EQ(mkdir(sandbox.serviceDir().c_str(), 0700), 0);
  ASSERT_EQ(chmod(sandbox.serviceDir().c_str(), 0777), 0);  // anyone could plant a service
  const Result refused = sandbox.run({"list"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.err, HasSubstr("service directory " + sandbox.serviceDir() +
                                     " refused: it is writable by group or others"));
  EXPECT_THAT(refused.err, HasSubstr("cannot list the services in " + sandbox.serviceDir()));
  EXPECT_EQ(refused.out, "");
}

}  // namespace
