// facedebugd as a daemon of a service manager: where its logs go, what SIGHUP does, a state
// file it could never save refused at start, and the readiness notice of a Type=notify unit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "tools/process_support.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tools_test::Sandbox;

// stat follows symbolic links, so a /dev/log that links to a socket counts as present; a missing
// path or any other kind of file gives false.
bool syslogPresent() {
  struct stat info {};
  return stat("/dev/log", &info) == 0 && S_ISSOCK(info.st_mode);
}

TEST(DaemonConventionsTest, LogsGoToStandardErrorUnlessSyslogIsWantedAndThere) {
  Sandbox sandbox;
  tools_test::Child::Options options;
  options.env = sandbox.env();
  {
    // The inner block ends this daemon's life before the second one starts, since both get the
    // same sandbox environment.
    tools_test::Child daemon({FACEDEBUGD_BINARY, "--spool", sandbox.spool()},
                             sandbox.dir() + "/plain", options);
    ASSERT_TRUE(tools_test::eventually([&] { return sandbox.run({"info"}).exit_code == 0; }));
    daemon.kill(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0);
    EXPECT_THAT(daemon.err(), HasSubstr("]: serving com.orvane.face.debug.IDebugManager/default"));
    EXPECT_THAT(daemon.err(), HasSubstr("]: stopped\n"));
  }
  // The warning checked below is expected only where /dev/log is missing. The skip returns from
  // the test here, after the plain run has already been checked.
  if (syslogPresent()) GTEST_SKIP() << "this machine has a system log";
  tools_test::Child daemon({FACEDEBUGD_BINARY, "--syslog"}, sandbox.dir() + "/syslog", options);
  ASSERT_TRUE(tools_test::eventually([&] { return sandbox.run({"info"}).exit_code == 0; }));
  daemon.kill(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0);
  EXPECT_THAT(daemon.err(), HasSubstr("warning: the system log (/dev/log) is missing; logging to "
                                      "standard error"));
  EXPECT_THAT(daemon.err(), HasSubstr("]: stopped\n"));
}

TEST(DaemonConventionsTest, HangupIsACleanStop) {
  Sandbox sandbox;
  ASSERT_TRUE(sandbox.startDaemon());
  // Stored before the hangup so that the restarted daemon can show that SIGHUP lost no state.
  ASSERT_EQ(sandbox.runWithInput({"overrides", "set"}, "kept").exit_code, 0);
  EXPECT_EQ(sandbox.stopDaemon(SIGHUP), 0);
  EXPECT_THAT(sandbox.daemon().err(), HasSubstr("Hangup received; stopping"));
  for (const std::string& name : tools_test::listDir(sandbox.serviceDir())) {
    EXPECT_EQ(name[0], '.') << name;  // no socket left behind
  }
  ASSERT_TRUE(sandbox.startDaemon());
  EXPECT_EQ(sandbox.run({"overrides", "get"}).out, "kept");
}

TEST(DaemonConventionsTest, AStateFileInAMissingDirectoryIsRefusedAtStart) {
  Sandbox sandbox;
  tools_test::Child::Options options;
  options.env = sandbox.env();
  // The second path reaches its directory through "..", and the message has to quote it exactly as
  // it was given, not in a shortened form.
  for (const std::string& state :
       {sandbox.dir() + "/missing/state", sandbox.spool() + "/../state/x"}) {
    SCOPED_TRACE(state);
    tools_test::Child daemon({FACEDEBUGD_BINARY, "--state", state}, sandbox.dir() + "/refused",
                             options);
    // No signal is sent, so the daemon has to end by itself; one that went on serving would keep
    // this wait from returning 78.
    EXPECT_EQ(daemon.wait(), 78);
    EXPECT_THAT(daemon.err(), HasSubstr("state file " + state + ": its directory"));
  }
  EXPECT_EQ(sandbox.run({"info"}).exit_code, 69);
}

TEST(DaemonConventionsTest, ReadinessAndStoppingAreNotifiedOnNotifySocket) {
  Sandbox sandbox;
  const std::string path = sandbox.dir() + "/notify";
  // Bound before the daemon starts, because a datagram sent to a path that nobody has bound is
  // lost. Datagrams keep their boundaries, so one recv returns one whole notice.
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, because the copy below takes size() + 1 bytes to include the terminating NUL.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // A notice that never comes makes recv fail after 20 seconds, and receive() then returns an
  // empty string, so the comparison fails instead of the test hanging.
  const timeval limit{20, 0};
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  const auto receive = [&] {
    char buffer[256];
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
  };

  ASSERT_TRUE(sandbox.startDaemon({}, {"NOTIFY_SOCKET=" + path}));
  EXPECT_EQ(receive(), "READY=1\nSTATUS=serving");
  EXPECT_EQ(sandbox.stopDaemon(), 0);
  // Read after the daemon has exited: a datagram already queued on this socket outlives its
  // sender.
  EXPECT_EQ(receive(), "STOPPING=1");
  EXPECT_THAT(sandbox.daemon().err(), Not(HasSubstr("cannot notify")));
  close(fd);
}

}  // namespace
