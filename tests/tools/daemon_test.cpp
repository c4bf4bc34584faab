// facedebugd end to end: persistence across a restart, a damaged state file, latent streams,
// a listener that dies mid-stream, descriptors over many streams, and call tracing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "tools/process_support.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tools_test::Result;
using tools_test::Sandbox;

bool dumpSays(Sandbox& sandbox, const std::string& text) {
  return sandbox.run({"dump"}).out.find(text) != std::string::npos;
}

TEST(DaemonTest, OverridesSurviveARestartAndAStopRemovesTheSockets) {
  Sandbox sandbox;
  ASSERT_TRUE(sandbox.startDaemon());
  ASSERT_EQ(sandbox.runWithInput({"overrides", "set"}, "global").exit_code, 0);
  ASSERT_EQ(sandbox.runWithInput({"overrides", "set", "--user", "7"}, "user 7").exit_code, 0);
  ASSERT_EQ(sandbox.runWithInput({"overrides", "set", "--combined", "7"}, "").exit_code, 0);
  ASSERT_EQ(sandbox.runWithInput({"overrides", "set", "--user", "8"}, "gone").exit_code, 0);
  ASSERT_EQ(sandbox.run({"overrides", "clear", "--user", "8"}).exit_code, 0);
  EXPECT_EQ(sandbox.stopDaemon(), 0);
  EXPECT_THAT(sandbox.daemon().err(), HasSubstr("stopped"));
  // Only lock files may stay: a socket left behind would look like a service.
  for (const std::string& name : tools_test::listDir(sandbox.serviceDir())) {
    EXPECT_EQ(name[0], '.') << name;
  }
  EXPECT_EQ(sandbox.run({"info"}).exit_code, 69);

  ASSERT_TRUE(sandbox.startDaemon());
  EXPECT_EQ(sandbox.run({"overrides", "get"}).out, "global");
  EXPECT_EQ(sandbox.run({"overrides", "get", "--user", "7"}).out, "user 7");
  const Result combined = sandbox.run({"overrides", "get", "--combined", "7"});
  EXPECT_EQ(combined.exit_code, 0);
  EXPECT_EQ(combined.out, "");
  EXPECT_EQ(sandbox.run({"overrides", "get", "--user", "8"}).exit_code, 3);
  EXPECT_EQ(sandbox.stopDaemon(SIGINT), 0);
  EXPECT_EQ(sandbox.run({"info"}).exit_code, 69);
}

TEST(DaemonTest, AStopEndsARunningDeliveryWithCancelledAndKeepsTheStream) {
  Sandbox sandbox;
  ASSERT_TRUE(sandbox.startDaemon());
  const std::string out = sandbox.dir() + "/received";
  auto listener = sandbox.startClient({"listen", "--out", out});
  ASSERT_TRUE(tools_test::eventually([&] { return dumpSays(sandbox, "callbacks: 1"); }));
  sandbox.drop("big", std::string(256u << 20, 'b'));
  // Stopped while the listener copies the stream.
  ASSERT_TRUE(tools_test::eventually([&] { return !tools_test::listDir(out).empty(); }));
  EXPECT_EQ(sandbox.stopDaemon(), 0);
  EXPECT_THAT(sandbox.daemon().err(), HasSubstr("stream big: delivery cancelled by shutdown"));
  EXPECT_TRUE(tools_test::eventually([&] {
    return listener->err().find("stream stopped by the service: cancelled") != std::string::npos;
  }));
  EXPECT_THAT(tools_test::listDir(out), ElementsAre());
  EXPECT_THAT(tools_test::listDir(sandbox.spool()), ElementsAre("big"));
}

TEST(DaemonTest, ADamagedStateFileIsRefusedByNameAndLeftAlone) {
  Sandbox sandbox;
  ASSERT_TRUE(sandbox.startDaemon());
  ASSERT_EQ(sandbox.runWithInput({"overrides", "set"}, "precious").exit_code, 0);
  ASSERT_EQ(sandbox.stopDaemon(), 0);
  std::string bytes = tools_test::readFile(sandbox.state());
  bytes.back() = static_cast<char>(bytes.back() ^ 1);
  tools_test::writeFile(sandbox.state(), bytes);

  EXPECT_FALSE(sandbox.startDaemon());
  EXPECT_EQ(sandbox.daemon().wait(), 78);
  EXPECT_THAT(sandbox.daemon().err(), HasSubstr("state file " + sandbox.state() + " is damaged"));
  EXPECT_THAT(sandbox.daemon().err(), HasSubstr("checksum mismatch"));
  EXPECT_EQ(tools_test::readFile(sandbox.state()), bytes);
}

TEST(DaemonTest, ASpoolOrStateFileThatCouldBlockOrBeSwappedIsRefusedAtStart) {
  struct Case {
    const char* name;
    std::function<void(Sandbox&)> plant;
    const char* message;
  };
  const Case cases[] = {
      {"spool is a link",
       [](Sandbox& s) {
         rmdir(s.spool().c_str());
         mkdir((s.dir() + "/elsewhere").c_str(), 0700);
         symlink("elsewhere", s.spool().c_str());
       },
       "is a symbolic link"},
      {"state is a FIFO", [](Sandbox& s) { mkfifo(s.state().c_str(), 0600); },
       "is not a regular file"},
      {"state links to /dev/zero", [](Sandbox& s) { symlink("/dev/zero", s.state().c_str()); },
       "is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    c.plant(sandbox);
    EXPECT_FALSE(sandbox.startDaemon());
    EXPECT_EQ(sandbox.daemon().wait(), 78);
    EXPECT_THAT(sandbox.daemon().err(), HasSubstr(c.message));
  }
}

TEST(DaemonTest, StreamNamesAreLoggedEscaped) {
  Sandbox sandbox;
  ASSERT_TRUE(sandbox.startDaemon());
  sandbox.drop("a\nstream b delivered\x1b]0;owned\a", "x");
  ASSERT_TRUE(tools_test::eventually([&] { return dumpSays(sandbox, "latent streams: 1"); }));
  const std::string log = sandbox.daemon().err();
  EXPECT_THAT(log, HasSubstr("stream a%0Astream b delivered%1B]0;owned%07 waits"));
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_EQ(log.find("\nstream b delivered"), std::string::npos);
}

TEST(DaemonTest, LatentStreamsAreDrainedInArrivalOrder) {
  Sandbox sandbox;
  ASSERT_TRUE(sandbox.startDaemon());
  const std::vector<std::string> names = {"zulu", "alpha", "mike", "bravo"};
  for (const std::string& name : names) sandbox.drop(name, "content of " + name);
  ASSERT_TRUE(tools_test::eventually([&] { return dumpSays(sandbox, "latent streams: 4"); }));
  const std::string out = sandbox.dir() + "/drained";
  const Result drained = sandbox.run({"drain", "--out", out, "--quiet-ms", "500"});
  EXPECT_EQ(drained.exit_code, 0);
  // Saved under their spool names, in the order they arrived.
  ASSERT_THAT(tools_test::listDir(out), ElementsAre("alpha", "bravo", "mike", "zulu"));
  EXPECT_THAT(drained.out, ::testing::MatchesRegex(".*/zulu: 15 bytes\n.*/alpha: 16 bytes\n"
                                                   ".*/mike: 15 bytes\n.*/bravo: 16 bytes\n"));
  for (const std::string& name : names) {
    EXPECT_EQ(tools_test::readFile(out + "/" + name), "content of " + name);
  }
  EXPECT_THAT(tools_test::listDir(sandbox.spool()), ElementsAre());
  EXPECT_TRUE(dumpSays(sandbox, "latent streams: 0"));
}

TEST(DaemonTest, EachDeliveryIsLoggedWithTheListenersPid) {
  Sandbox sandbox;
  ASSERT_TRUE(sandbox.startDaemon());
  auto first = sandbox.startClient({"listen", "--out", sandbox.dir() + "/first", "--count", "1"});
  ASSERT_TRUE(tools_test::eventually([&] { return dumpSays(sandbox, "callbacks: 1"); }));
  auto second = sandbox.startClient({"listen", "--out", sandbox.dir() + "/second", "--count", "1"});
  ASSERT_TRUE(tools_test::eventually([&] { return dumpSays(sandbox, "callbacks: 2"); }));
  const pid_t first_pid = first->pid();
  const pid_t second_pid = second->pid();
  sandbox.drop("t", "payload");
  ASSERT_EQ(first->wait(), 0) << first->err();
  ASSERT_EQ(second->wait(), 0) << second->err();
  ASSERT_EQ(sandbox.stopDaemon(), 0);
  const std::string log = sandbox.daemon().err();
  EXPECT_THAT(log, HasSubstr("stream t delivered to pid " + std::to_string(first_pid) + "\n"));
  EXPECT_THAT(log, HasSubstr("stream t delivered to pid " + std::to_string(second_pid) + "\n"));
}

// What a listener killed mid-stream leaves is removed at the next start: only regular files of
// the partial pattern, and none that a running listener holds.
TEST(DaemonTest, AListenerRemovesThePartialFilesThatAKilledOneLeft) {
  Sandbox sandbox;
  ASSERT_TRUE(sandbox.startDaemon());
  const std::string out = sandbox.dir() + "/out";
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  tools_test::writeFile(out + "/.partial-Ab12Cd", "left by a killed listener");
  tools_test::writeFile(out + "/.partial-InUse1", "another listener's stream under way");
  tools_test::writeFile(out + "/.partial-notours", "another name");
  tools_test::writeFile(out + "/saved", "a saved stream");
  tools_test::writeFile(sandbox.dir() + "/target", "elsewhere");
  ASSERT_EQ(symlink((sandbox.dir() + "/target").c_str(), (out + "/.partial-Link12").c_str()), 0);
  ASSERT_EQ(mkdir((out + "/.partial-Dir123").c_str(), 0755), 0);
  const int held = open((out + "/.partial-InUse1").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);

  auto listener = sandbox.startClient({"listen", "--out", out, "--count", "1"});
  ASSERT_TRUE(tools_test::eventually([&] { return dumpSays(sandbox, "callbacks: 1"); }));
  sandbox.drop("t", "payload");
  ASSERT_EQ(listener->wait(), 0) << listener->err();
  close(held);
  EXPECT_THAT(tools_test::listDir(out),
              ElementsAre(".partial-Dir123", ".partial-InUse1", ".partial-Link12",
                          ".partial-notours", "saved", "t"));
  EXPECT_EQ(tools_test::readFile(sandbox.dir() + "/target"), "elsewhere");
  EXPECT_THAT(listener->err(), HasSubstr("removed 1 partial file(s)"));
}

// The service stops a stream whose file shrank while the listener read it; the listener says
// so by name and in its summary, and keeps none of it.
TEST(DaemonTest, AStreamWhoseFileShrankIsReportedAsEndedShort) {
  Sandbox sandbox;
  const std::string trace = sandbox.dir() + "/daemon.trace";
  ASSERT_TRUE(sandbox.startDaemon({}, {"BINDER_TRACE=" + trace}));
  const std::string out = sandbox.dir() + "/out";
  auto listener = sandbox.startClient({"listen", "--out", out});
  ASSERT_TRUE(tools_test::eventually([&] { return dumpSays(sandbox, "callbacks: 1"); }));
  // The listener is stopped while the service measures the file and sends onStart (a one-way
  // call, which never waits for it); the file is cut before the listener can read any of it.
  listener->kill(SIGSTOP);
  sandbox.drop("big", std::string(1 << 20, 'x'));
  ASSERT_TRUE(tools_test::eventually(
      [&] { return tools_test::readFile(trace).find(" onStart ") != std::string::npos; },
      std::chrono::seconds(20)));
  ASSERT_EQ(truncate((sandbox.spool() + "/big").c_str(), 3), 0);
  listener->kill(SIGCONT);
  // The service keeps the stream, now waiting for a consumer.
  ASSERT_TRUE(tools_test::eventually([&] { return dumpSays(sandbox, "latent streams: 1"); },
                                     std::chrono::seconds(20)));
  listener->kill(SIGTERM);
  ASSERT_EQ(listener->wait(), 0) << listener->err();
  EXPECT_THAT(listener->err(), HasSubstr("stream big ended short: "));
  EXPECT_THAT(listener->err(), HasSubstr("0 stream(s) saved, 1 ended short"));
  EXPECT_THAT(tools_test::listDir(out), ElementsAre());
}

TEST(DaemonTest, AListenerKilledMidStreamIsForgottenAndNoStreamIsLost) {
  Sandbox sandbox;
  ASSERT_TRUE(sandbox.startDaemon());
  const std::string out = sandbox.dir() + "/received";
  auto listener = sandbox.startClient({"listen", "--out", out});
  ASSERT_TRUE(tools_test::eventually([&] { return dumpSays(sandbox, "callbacks: 1"); }));
  constexpr int kStreams = 6;
  for (int i = 0; i < kStreams; ++i) {
    sandbox.drop("s" + std::to_string(i), std::string(8 << 20, static_cast<char>('a' + i)));
  }
  // Killed as soon as it has saved its first stream, with the others under way or queued.
  ASSERT_TRUE(tools_test::eventually([&] { return !tools_test::listDir(out).empty(); }));
  listener->kill(SIGKILL);

  ASSERT_TRUE(tools_test::eventually([&] { return dumpSays(sandbox, "callbacks: 0"); }));
  EXPECT_TRUE(sandbox.daemon().running());
  const std::string drained = sandbox.dir() + "/drained";
  ASSERT_EQ(sandbox.run({"drain", "--out", drained, "--quiet-ms", "500"}).exit_code, 0);
  // Every stream reached one of the two; the one under way when the listener died may have
  // reached both (it had saved it, and the service never heard so).
  std::multiset<char> seen;
  for (const std::string& dir : {out, drained}) {
    for (const std::string& name : tools_test::listDir(dir)) {
      if (name[0] != '.') seen.insert(tools_test::readFile(dir + "/" + name)[0]);
    }
  }
  for (int i = 0; i < kStreams; ++i) EXPECT_GE(seen.count(static_cast<char>('a' + i)), 1u);
  EXPECT_LE(seen.size(), static_cast<size_t>(kStreams + 1));
  EXPECT_THAT(tools_test::listDir(sandbox.spool()), ElementsAre());
}

TEST(DaemonTest, AStoppedListenerHoldsUpNoOtherAndTheStopDoesNotWaitForIt) {
  Sandbox sandbox;
  ASSERT_TRUE(sandbox.startDaemon());
  auto stopped = sandbox.startClient({"listen", "--out", sandbox.dir() + "/stopped"});
  ASSERT_TRUE(tools_test::eventually([&] { return dumpSays(sandbox, "callbacks: 1"); }));
  const std::string out = sandbox.dir() + "/received";
  auto listener = sandbox.startClient({"listen", "--out", out, "--count", "3"});
  ASSERT_TRUE(tools_test::eventually([&] { return dumpSays(sandbox, "callbacks: 2"); }));
  stopped->kill(SIGSTOP);
  for (const char* name : {"a", "b", "c"}) sandbox.drop(name, name);
  EXPECT_EQ(listener->wait(), 0) << listener->err();
  EXPECT_THAT(tools_test::listDir(out), ElementsAre("a", "b", "c"));
  EXPECT_EQ(sandbox.stopDaemon(), 0);
  EXPECT_THAT(sandbox.daemon().err(), HasSubstr("stopping without waiting for it"));
  stopped->kill(SIGKILL);
}

TEST(DaemonTest, ManyStreamsLeaveTheServicesDescriptorsAsTheyWere) {
  Sandbox sandbox;
  ASSERT_TRUE(sandbox.startDaemon());
  const std::string fd_dir = "/proc/" + std::to_string(sandbox.daemon().pid()) + "/fd";
  const auto receive = [&](int count, const std::string& out) {
    auto listener = sandbox.startClient({"listen", "--out", out, "--count", std::to_string(count)});
    ASSERT_TRUE(tools_test::eventually([&] { return dumpSays(sandbox, "callbacks: 1"); }));
    for (int i = 0; i < count; ++i) sandbox.drop(out.substr(out.rfind('/') + 1) + std::to_string(i), "x");
    EXPECT_EQ(listener->wait(), 0);
    EXPECT_EQ(tools_test::listDir(out).size(), static_cast<size_t>(count))
        << ::testing::PrintToString(tools_test::listDir(out)) << listener->err();
    ASSERT_TRUE(tools_test::eventually([&] { return dumpSays(sandbox, "callbacks: 0"); }));
  };
  // Connections of clients that just left close a moment later: count once it is steady.
  const auto steadyCount = [&] {
    size_t last = tools_test::listDir(fd_dir).size();
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const size_t now = tools_test::listDir(fd_dir).size();
      if (now == last) return now;
      last = now;
    }
    return last;
  };
  receive(1, sandbox.dir() + "/warm");  // whatever the first stream sets up for good
  const size_t before = steadyCount();
  receive(100, sandbox.dir() + "/many");
  EXPECT_TRUE(tools_test::eventually([&] { return tools_test::listDir(fd_dir).size() == before; }))
      << tools_test::listDir(fd_dir).size() << " descriptors open, " << before << " before";
}

TEST(DaemonTest, TracingNamesTheMethodOfACallOfEachInterface) {
  Sandbox sandbox;
  ASSERT_TRUE(sandbox.startDaemon({"--trace"}));
  const Result get = sandbox.run({"--trace", "overrides", "get", "--user", "3"});
  EXPECT_EQ(get.exit_code, 3);
  EXPECT_THAT(get.err, HasSubstr(" send com.orvane.face.debug.IDebugManager getUserOverrides "
                                 "code=5 flags=0x10000000 "));
  EXPECT_THAT(sandbox.daemon().err(),
              HasSubstr(" serve com.orvane.face.debug.IDebugManager getUserOverrides code=5 "));

  auto listener = sandbox.startClient({"--trace", "listen", "--out", sandbox.dir() + "/out",
                                       "--count", "1"});
  ASSERT_TRUE(tools_test::eventually([&] { return dumpSays(sandbox, "callbacks: 1"); }));
  sandbox.drop("traced", "t");
  EXPECT_EQ(listener->wait(), 0);
  EXPECT_THAT(sandbox.daemon().err(),
              HasSubstr(" serve com.orvane.face.debug.IDebugHost registerCallback code=1 "
                        "flags=0x10000001 "));
  EXPECT_THAT(sandbox.daemon().err(),
              HasSubstr(" send com.orvane.face.debug.IStreamCallback onData code=1 "));
  EXPECT_THAT(listener->err(),
              HasSubstr(" serve com.orvane.face.debug.IStreamCallback onStart code=4 "));
}

// A daemon run by an ordinary user, in a directory of its own named in BINDER_SERVICE_DIR,
// is reached by the users it allows (here root).
TEST(DaemonTest, ADaemonOfAnOrdinaryUserServesTheUidsItAllows) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon as another user";
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  Sandbox sandbox;
  ASSERT_EQ(chown(sandbox.dir().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(chown(sandbox.spool().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  tools_test::Child::Options options;
  options.uid = nobody->pw_uid;
  options.env = sandbox.env();
  tools_test::Child daemon({FACEDEBUGD_BINARY, "--foreground", "--state", sandbox.state(),
                            "--spool", sandbox.spool(), "--allow-uid", "0"},
                           sandbox.dir() + "/nobody-daemon", options);
  ASSERT_TRUE(tools_test::eventually(
      [&] { return !daemon.running() || sandbox.run({"info"}).exit_code == 0; }))
      << daemon.err();
  ASSERT_TRUE(daemon.running()) << daemon.err();
  // Made by the daemon, although root's clients looked for it first.
  struct stat st {};
  ASSERT_EQ(stat(sandbox.serviceDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody->pw_uid);
  ASSERT_EQ(sandbox.runWithInput({"overrides", "set"}, "from root").exit_code, 0);
  EXPECT_EQ(sandbox.run({"overrides", "get"}).out, "from root");
  daemon.kill(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

// The default directory must be the user's own; the refusal says so, not something else.
TEST(DaemonTest, ADefaultDirectoryOfAnotherUserIsRefusedWithThatReason) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  Sandbox sandbox;
  const std::string runtime = sandbox.dir() + "/runtime";
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((runtime + "/binder").c_str(), 0700), 0);
  ASSERT_EQ(chown((runtime + "/binder").c_str(), 65534, 65534), 0);
  // An empty BINDER_SERVICE_DIR counts as unset.
  EXPECT_FALSE(sandbox.startDaemon({}, {"BINDER_SERVICE_DIR=", "XDG_RUNTIME_DIR=" + runtime}));
  EXPECT_EQ(sandbox.daemon().wait(), 69);
  const std::string err = sandbox.daemon().err();
  EXPECT_THAT(err, HasSubstr("is owned by another user (uid 65534)"));
  EXPECT_THAT(err, HasSubstr("the service directory is refused (see above)"));
  EXPECT_THAT(err, ::testing::Not(HasSubstr("symbolic link")));
}

// Each end tells the other its BINDER_TRANSACTION_LIMIT, and a sender keeps to the lower one:
// a call or a reply above it is refused with STATUS_FAILED_TRANSACTION, and the link, the
// service and its state stay as they were.
TEST(DaemonTest, EachEndSendsNoMoreThanTheLowerOfTheTwoLimits) {
  Sandbox sandbox;
  constexpr size_t kServiceLimit = 4u << 20;
  ASSERT_TRUE(
      sandbox.startDaemon({}, {"BINDER_TRANSACTION_LIMIT=" + std::to_string(kServiceLimit)}));
  // The clients are this test's children and read the limit from its environment.
  struct ScopedLimit {
    explicit ScopedLimit(size_t limit) {
      setenv("BINDER_TRANSACTION_LIMIT", std::to_string(limit).c_str(), 1);
    }
    ~ScopedLimit() { unsetenv("BINDER_TRANSACTION_LIMIT"); }
  };
  const std::string kept(2u << 20, 'k');
  {
    ScopedLimit same(kServiceLimit);
    ASSERT_EQ(sandbox.runWithInput({"overrides", "set"}, kept).exit_code, 0);
  }
  {
    // A client that allows more than the service: its sender refuses the larger call.
    ScopedLimit more(2 * kServiceLimit);
    const Result refused =
        sandbox.runWithInput({"overrides", "set"}, std::string(kServiceLimit + (1u << 20), 'x'));
    EXPECT_EQ(refused.exit_code, 1) << refused.err;
    EXPECT_THAT(refused.err, HasSubstr("STATUS_FAILED_TRANSACTION"));
  }
  {
    // A client that allows less: the service's sender refuses the larger reply.
    ScopedLimit less(1u << 20);
    const Result refused = sandbox.run({"overrides", "get"});
    EXPECT_EQ(refused.exit_code, 1) << refused.err;
    EXPECT_THAT(refused.err, HasSubstr("STATUS_FAILED_TRANSACTION"));
  }
  EXPECT_EQ(sandbox.run({"overrides", "get"}).out, kept);
  EXPECT_EQ(sandbox.stopDaemon(), 0);
}

}  // namespace
