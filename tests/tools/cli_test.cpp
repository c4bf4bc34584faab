// facedebug end to end against a real facedebugd: each subcommand's main path, and its
// errors: the service down, bad usage, an absent blob, a refused caller.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>

#include "tools/process_support.h"

namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using tools_test::Result;
using tools_test::Sandbox;

TEST(CliTest, EverySubcommandSaysTheServiceIsDownWithExitCode69) {
  Sandbox sandbox;
  // The arguments must be valid, or the result would be 2 for bad usage. `set` is given a file by
  // name, since an empty standard input that is neither a pipe nor a file is refused with 2 as
  // well.
  const std::vector<std::vector<std::string>> commands = {
      {"overrides", "get"},
      {"overrides", "set", "/dev/null"},
      {"overrides", "clear", "--user", "1"},
      {"listen", "--out", sandbox.dir() + "/out"},
      {"drain", "--out", sandbox.dir() + "/out"},
      {"info"},
      {"dump"},
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(command[0]);
    const Result result = sandbox.run(command);
    EXPECT_EQ(result.exit_code, 69);
    EXPECT_THAT(result.err, HasSubstr("is not running"));
  }
}

TEST(CliTest, BadUsageIsExitCode2AndHelpIsExitCode0) {
  Sandbox sandbox;
  // No daemon runs, so a line that slipped through the parser would show up as 69. The less
  // obvious entries: "ten" is not a number, --user and --combined name two families at once,
  // 99999999999 does not fit 32 bits (the largest int is 2147483647), `listen` lacks its --out,
  // and `drain --out` lacks the value.
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"bogus"},
      {"overrides"},
      {"overrides", "get", "--user", "ten"},
      {"overrides", "get", "--user", "1", "--combined", "2"},
      {"overrides", "set", "--user", "99999999999"},
      {"overrides", "clear", "extra-argument"},
      {"listen"},
      {"listen", "--out", sandbox.dir() + "/out", "--count", "-1"},
      {"drain", "--out"},
      {"info", "--nope"},
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(sandbox.run(args).exit_code, 2);
  }
  // The first element spells out its type because the bare braces after it give the compiler
  // nothing to deduce the list's element type from.
  for (const std::vector<std::string>& help :
       {std::vector<std::string>{"--help"}, {"overrides", "get", "--help"},
        {"overrides", "set", "--help"}, {"overrides", "clear", "--help"}, {"listen", "--help"},
        {"drain", "--help"}, {"info", "--help"}, {"dump", "--help"}}) {
    SCOPED_TRACE(::testing::PrintToString(help));
    const Result result = sandbox.run(help);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_THAT(result.out, HasSubstr("Usage:"));
  }
}

TEST(CliTest, OverridesOfEachFamilyGoThroughFilesAndStandardStreams) {
  Sandbox sandbox;
  ASSERT_TRUE(sandbox.startDaemon());
  // The global, per-user and combined families, as the options that select them. "-3" must be read
  // as the value of --combined and not as another option.
  const std::vector<std::vector<std::string>> families = {{}, {"--user", "10"},
                                                          {"--combined", "-3"}};
  // Holds every byte value once, so that a NUL, a newline or a byte above 0x7f that gets lost or
  // translated on the way shows up as a difference.
  std::string binary(256, '\0');
  for (int i = 0; i < 256; ++i) binary[static_cast<size_t>(i)] = static_cast<char>(i);
  for (const auto& family : families) {
    SCOPED_TRACE(::testing::PrintToString(family));
    const auto with = [&](std::vector<std::string> head, std::vector<std::string> tail = {}) {
      head.insert(head.end(), family.begin(), family.end());
      head.insert(head.end(), tail.begin(), tail.end());
      return head;
    };
    // The steps of one round depend on each other: absent, set, replaced, emptied, cleared.
    // Absence is code 3 with a message on standard error and nothing on standard output, so a
    // redirected `get` does not put the message into the blob.
    Result absent = sandbox.run(with({"overrides", "get"}));
    EXPECT_EQ(absent.exit_code, 3);
    EXPECT_THAT(absent.err, HasSubstr("no "));
    EXPECT_EQ(absent.out, "");

    EXPECT_EQ(sandbox.runWithInput(with({"overrides", "set"}), binary).exit_code, 0);
    EXPECT_EQ(sandbox.run(with({"overrides", "get"})).out, binary);
    const std::string file = sandbox.dir() + "/blob";
    tools_test::writeFile(file, "from a file");
    // There is no `clear` in between: a `set` replaces the 256 bytes stored before, and the
    // shorter text must come back without any remains of them.
    EXPECT_EQ(sandbox.run(with({"overrides", "set"}, {file})).exit_code, 0);
    const std::string copy = sandbox.dir() + "/copy";
    EXPECT_EQ(sandbox.run(with({"overrides", "get"}, {copy})).exit_code, 0);
    EXPECT_EQ(tools_test::readFile(copy), "from a file");

    // "-" names standard input explicitly. Empty input is stored as a blob of zero bytes, which
    // `get` then reports as present.
    EXPECT_EQ(sandbox.runWithInput(with({"overrides", "set"}, {"-"}), "").exit_code, 0);
    const Result empty = sandbox.run(with({"overrides", "get"}));
    EXPECT_EQ(empty.exit_code, 0);  // empty is not absent
    EXPECT_EQ(empty.out, "");

    EXPECT_EQ(sandbox.run(with({"overrides", "clear"})).exit_code, 0);
    // The first `clear` has removed the blob, so the second finds nothing and gives the same code
    // 3 as a `get` of an absent one.
    const Result again = sandbox.run(with({"overrides", "clear"}));
    EXPECT_EQ(again.exit_code, 3);
    EXPECT_THAT(again.err, HasSubstr("to clear"));
  }
  // The daemon is up, so the failure is the client's own: an input file that cannot be opened
  // counts as bad usage, code 2, and the message names it.
  const Result missing = sandbox.run({"overrides", "set", sandbox.dir() + "/no-such-file"});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_THAT(missing.err, HasSubstr("no-such-file"));
}

TEST(CliTest, InfoShowsEachServiceWithItsDescriptorVersionAndHash) {
  Sandbox sandbox;
  ASSERT_TRUE(sandbox.startDaemon());
  const Result info = sandbox.run({"info"});
  EXPECT_EQ(info.exit_code, 0);
  for (const char* name : {"IDebugManager", "IDebugHost"}) {
    SCOPED_TRACE(name);
    // The four lines must follow one another, which ties each descriptor, version and hash to its
    // own service. Both share one version and hash. The digits are those of kHash in
    // cli_conventions_test.cpp and change together with them.
    EXPECT_THAT(info.out, HasSubstr(std::string("com.orvane.face.debug.") + name +
                                    "/default: running\n  descriptor: com.orvane.face.debug." +
                                    name + "\n  version: 4\n"
                                           "  hash: 425eecd8a9126caa38cb8a38c0fae9449d601706\n"));
  }
  const Result dump = sandbox.run({"dump"});
  EXPECT_EQ(dump.exit_code, 0);
  // The daemon is fresh, so these two lines are also the starting point that other tests wait to
  // see change, for instance to "callbacks: 1".
  EXPECT_THAT(dump.out, HasSubstr("global: absent"));
  EXPECT_THAT(dump.out, HasSubstr("callbacks: 0"));
}

TEST(CliTest, ListenSavesEachStreamUnderItsSpoolNameAndPrintsItsSize) {
  Sandbox sandbox;
  ASSERT_TRUE(sandbox.startDaemon());
  const std::string out = sandbox.dir() + "/received";
  auto listener = sandbox.startClient({"listen", "--out", out, "--count", "4"});
  // The count in the dump is the outside sign that the listener has registered; its own output
  // stays silent until a stream arrives.
  ASSERT_TRUE(tools_test::eventually(
      [&] { return sandbox.run({"dump"}).out.find("callbacks: 1") != std::string::npos; }));
  sandbox.drop("a", "first");
  // Each drop waits for the line of the one before. That fixes the order of the output, and it
  // makes sure that "a" is already saved when the second "a" comes, so that the second is the one
  // to become "a.1".
  ASSERT_TRUE(tools_test::eventually([&] { return listener->out().find("/a: ") != std::string::npos; }));
  sandbox.drop("a", "again");  // the name is taken now
  ASSERT_TRUE(tools_test::eventually([&] { return listener->out().find("/a.1: ") != std::string::npos; }));
  sandbox.drop("line\nbreak", "x");  // a name that would break the output's lines
  ASSERT_TRUE(tools_test::eventually(
      [&] { return listener->out().find("/stream-0001: ") != std::string::npos; }));
  // 3 << 20 is 3145728 bytes, a stream far larger than the others. It is the fourth, so it meets
  // --count 4 and the listener ends with code 0.
  sandbox.drop("big", std::string(3 << 20, 'x'));
  EXPECT_EQ(listener->wait(), 0);
  EXPECT_THAT(listener->out(), MatchesRegex(".*/a: 5 bytes\n.*/a.1: 5 bytes\n.*/stream-0001: 1 bytes\n"
                                            ".*/big: 3145728 bytes\n"));
  EXPECT_EQ(tools_test::readFile(out + "/a"), "first");
  EXPECT_EQ(tools_test::readFile(out + "/a.1"), "again");
  EXPECT_EQ(tools_test::readFile(out + "/big").size(), 3u << 20);
  // The complete listing: the four saved streams and no temporary or partial file beside them.
  EXPECT_THAT(tools_test::listDir(out), ::testing::ElementsAre("a", "a.1", "big", "stream-0001"));
  // It unregistered on its way out.
  EXPECT_TRUE(tools_test::eventually(
      [&] { return sandbox.run({"dump"}).out.find("callbacks: 0") != std::string::npos; }));
}

// The stand-in service with the sandbox's environment, once it serves.
std::unique_ptr<tools_test::Child> startStandIn(Sandbox& sandbox, const std::string& mode) {
  tools_test::Child::Options options;
  options.env = sandbox.env();
  auto child = std::make_unique<tools_test::Child>(
      std::vector<std::string>{STAND_IN_SERVICE_BINARY, mode}, sandbox.dir() + "/stand_in", options);
  EXPECT_TRUE(tools_test::eventually(
      [&] { return child->err().find("serving") != std::string::npos || !child->running(); }));
  return child;
}

// facedebugd's own services behind a policy that leaves the caller out: the refusal as a
// user of another uid meets it, without needing root to be one.
TEST(CliTest, ACallerOutsideThePolicyIsRefusedAndOnlyTheServiceLogSaysSoForOneWayCalls) {
  Sandbox sandbox;
  auto service = startStandIn(sandbox, "refuse");
  ASSERT_TRUE(service->running()) << service->err();
  const Result refused = sandbox.runWithInput({"overrides", "set", "--user", "5"}, "x");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.err, HasSubstr("setUserOverrides failed"));
  EXPECT_THAT(refused.err, HasSubstr("permission denied for uid " + std::to_string(getuid())));
  EXPECT_THAT(service->err(), HasSubstr("IDebugManager.setUserOverrides refused: permission "
                                        "denied for uid " + std::to_string(getuid())));

  auto listener = sandbox.startClient({"listen", "--out", sandbox.dir() + "/out"});
  // Registration is one-way, so the service's log is the one place where the refusal can be
  // awaited. Checking the client before that line appears would prove nothing, since the call
  // might not have arrived yet.
  ASSERT_TRUE(tools_test::eventually([&] {
    return service->err().find("IDebugHost.registerCallback refused") != std::string::npos;
  }));
  EXPECT_TRUE(listener->running());  // one-way: it learns nothing
}

TEST(CliTest, AServiceThatDiesInsideACallIsExitCode69) {
  Sandbox sandbox;
  auto service = startStandIn(sandbox, "exit-in-set");
  ASSERT_TRUE(service->running()) << service->err();
  const Result result = sandbox.runWithInput({"overrides", "set"}, "x");
  // Code 69 and not 1: a service lost in the middle of a call counts as a service that is not
  // there. The message still names the call, which sets it apart from "is not running", where no
  // call was made.
  EXPECT_EQ(result.exit_code, 69) << result.err;
  EXPECT_THAT(result.err, HasSubstr("setOverrides failed"));
  EXPECT_EQ(service->wait(), 0);  // it did end inside the call
}

TEST(CliTest, ListenReconnectsAcrossADaemonRestart) {
  Sandbox sandbox;
  ASSERT_TRUE(sandbox.startDaemon());
  const std::string out = sandbox.dir() + "/received";
  // --count 2 spans both daemons: one stream before the restart and one after it. The count must
  // survive the reconnection, or the listener would not end at "after".
  auto listener = sandbox.startClient({"listen", "--reconnect", "--json", "--out", out, "--count", "2"});
  const auto registered = [&] {
    return tools_test::eventually(
        [&] { return sandbox.run({"dump"}).out.find("callbacks: 1") != std::string::npos; });
  };
  ASSERT_TRUE(registered());
  sandbox.drop("before", "1");
  // "before" must be saved before the daemon is stopped, or the stream could be cut off by the
  // shutdown.
  ASSERT_TRUE(tools_test::eventually([&] { return listener->out().find("before") != std::string::npos; }));
  ASSERT_EQ(sandbox.stopDaemon(), 0);
  // The new daemon starts after the loss has been reported, so the two events are sure to come in
  // the order the final match asks for.
  ASSERT_TRUE(tools_test::eventually(
      [&] { return listener->out().find("\"disconnected\"") != std::string::npos; }));
  EXPECT_TRUE(listener->running());
  ASSERT_TRUE(sandbox.startDaemon());
  // A new daemon begins with "callbacks: 0", so seeing 1 again means that the listener has
  // registered anew and not merely found the service.
  ASSERT_TRUE(registered());
  sandbox.drop("after", "22");
  EXPECT_EQ(listener->wait(), 0);
  // Matches the whole output: one "disconnected" and one "reconnected", in that order, between the
  // two saves.
  EXPECT_THAT(listener->out(),
              MatchesRegex("\\{\"event\":\"saved\",\"path\":\"[^\"]*/before\",\"bytes\":1\\}\n"
                           "\\{\"event\":\"disconnected\"\\}\n\\{\"event\":\"reconnected\"\\}\n"
                           "\\{\"event\":\"saved\",\"path\":\"[^\"]*/after\",\"bytes\":2\\}\n"));

  // Without --reconnect, the service's going away ends it with 69.
  auto plain = sandbox.startClient({"listen", "--out", out});
  ASSERT_TRUE(registered());
  ASSERT_EQ(sandbox.stopDaemon(), 0);
  EXPECT_EQ(plain->wait(), 69);
  EXPECT_THAT(plain->err(), HasSubstr("the service went away\n"));
}

TEST(CliTest, ACallerOfAnotherUidIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the client as another user";
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  Sandbox sandbox;
  // Reachable by the other user: a directory it may enter, sockets it may connect to.
  chmod(sandbox.dir().c_str(), 0755);
  // Created ahead of the daemon so that its mode is the test's choice and the other user can enter
  // it.
  mkdir(sandbox.serviceDir().c_str(), 0755);
  ASSERT_TRUE(sandbox.startDaemon({}, {"BINDER_SERVICE_MODE=shared"}));
  std::string input = "x";
  const Result refused = sandbox.run({"overrides", "set", "--user", "5"}, &input, nobody->pw_uid);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.err, HasSubstr("setUserOverrides failed"));
  EXPECT_THAT(refused.err, HasSubstr("permission denied"));
  // Asked as the test's own user, who is allowed: code 3 shows that the refused call stored
  // nothing.
  EXPECT_EQ(sandbox.run({"overrides", "get", "--user", "5"}).exit_code, 3);
  EXPECT_THAT(sandbox.daemon().err(),
              HasSubstr("permission denied for uid " + std::to_string(nobody->pw_uid)));

  // The one-way host calls tell the refused caller nothing; only the log says it.
  const std::string out = sandbox.dir() + "/out";
  mkdir(out.c_str(), 0777);
  // mkdir applies the umask and chmod does not: with a umask of 022 the directory would be 0755,
  // and the other user could not write into it. A listener that failed over its output directory
  // would say nothing about the refusal.
  chmod(out.c_str(), 0777);
  auto listener = sandbox.startClient({"listen", "--out", out}, nullptr, nobody->pw_uid);
  ASSERT_TRUE(tools_test::eventually([&] {
    return sandbox.daemon().err().find("registerCallback refused") != std::string::npos;
  }));
  EXPECT_TRUE(listener->running());
  // The refused registration must leave no trace in the daemon either: the listener still runs,
  // but it is not counted as a callback.
  EXPECT_THAT(sandbox.run({"dump"}).out, HasSubstr("callbacks: 0"));
}

}  // namespace
