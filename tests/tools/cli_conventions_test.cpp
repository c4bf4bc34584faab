// facedebug and facedebugd as a user of other command-line tools expects them: "did you mean",
// --version, a help alias, global options anywhere, --json, other instances, messages that
// say what went wrong with the input or the limit.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <pwd.h>
#include <termios.h>

#include "tools/process_support.h"

namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using tools_test::Result;
using tools_test::Sandbox;

// The interface hash that --version and `info --json` must both print. The text form of `info` is
// checked against the same digits, spelt out, in cli_test.cpp, so a new hash has to go into both
// files.
constexpr char kHash[] = "425eecd8a9126caa38cb8a38c0fae9449d601706";

// No daemon runs in this sandbox, yet the exit code must be 2 and not the 69 of an absent service:
// the words of the command line are judged before a service is looked for.
TEST(CliConventionsTest, MisspeltSubcommandsAreNamedWithTheClosestOne) {
  Sandbox sandbox;
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // The near misses are one dropped letter ("overides", "lisen") or two swapped neighbours ("gte",
  // "dupm"). "zzzzzzzz" is close to nothing, so the message lists the subcommands instead. That
  // expected text stops after the first two names, so one added behind them does not break the
  // case.
  const Case cases[] = {
      {{"overides"}, "unknown subcommand 'overides'; did you mean 'overrides'?"},
      {{"--trace", "lisen"}, "unknown subcommand 'lisen'; did you mean 'listen'?"},
      {{"overrides", "gte", "--user", "1"},
       "unknown subcommand 'gte' of 'overrides'; did you mean 'get'?"},
      // An option's value is not taken for a subcommand.
      {{"--instance", "x", "dupm"}, "did you mean 'dump'?"},
      {{"zzzzzzzz"}, "unknown subcommand 'zzzzzzzz'; the subcommands are: overrides listen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Result result = sandbox.run(c.args);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_THAT(result.err, HasSubstr(c.message));
  }
}

TEST(CliConventionsTest, VersionAndHelpAlias) {
  Sandbox sandbox;
  for (const char* binary : {FACEDEBUG_BINARY, FACEDEBUGD_BINARY}) {
    SCOPED_TRACE(binary);
    // Child takes the whole command line, binary first, so one check can serve both programs.
    tools_test::Child child({binary, "--version"}, sandbox.dir() + "/version", {});
    EXPECT_EQ(child.wait(), 0);
    // MatchesRegex has to match the whole output, so an extra line fails it. The release may be
    // any three numbers, while the interface version and its hash are pinned.
    EXPECT_THAT(child.out(), MatchesRegex("facedebugd? [0-9]+\\.[0-9]+\\.[0-9]+ \\(com\\.orvane\\.face"
                                          "\\.debug interface version 4, hash " +
                                          std::string(kHash) + "\\)\n"));
  }
  const Result top = sandbox.run({"help"});
  EXPECT_EQ(top.exit_code, 0);
  EXPECT_THAT(top.out, HasSubstr("Usage: facedebug [OPTIONS] SUBCOMMAND"));
  // `help` followed by a subcommand path prints the usage of that nested subcommand, and a --json
  // before it does not turn the text into JSON.
  const Result nested = sandbox.run({"--json", "help", "overrides", "get"});
  EXPECT_EQ(nested.exit_code, 0);
  EXPECT_THAT(nested.out, HasSubstr("Usage: facedebug overrides get"));
}

TEST(CliConventionsTest, GlobalOptionsAreTakenAfterTheSubcommand) {
  Sandbox sandbox;
  ASSERT_TRUE(sandbox.startDaemon());
  // Both global options stand last, behind an option of the subcommand itself. Nothing has been
  // set in the fresh daemon, so exit code 3 means "absent" here and not a failed call.
  const Result traced = sandbox.run({"overrides", "get", "--user", "7", "--trace", "--json"});
  EXPECT_EQ(traced.exit_code, 3);
  EXPECT_THAT(traced.err, HasSubstr(" send com.orvane.face.debug.IDebugManager getUserOverrides"));
  // An exact comparison: the trace goes to standard error, so that with --trace on, standard
  // output still holds one JSON object and nothing else.
  EXPECT_EQ(traced.out, "{\"family\":\"user\",\"user\":7,\"present\":false}\n");
}

TEST(CliConventionsTest, WaitTakesTheServicesThatAppearDuringIt) {
  Sandbox sandbox;
  // Set before startClient, so that the client is started with it. The wait must outlast the
  // daemon's start below, or the client gives up first.
  sandbox.client_env = {"BINDER_SERVICE_WAIT_MS=20000"};
  auto waiting = sandbox.startClient({"info", "--wait"});
  // The wait is said, not silent; the daemon starts only once the client waits.
  ASSERT_TRUE(tools_test::eventually([&] {
    // Without this step the daemon could be up before the client looks, and the test would pass
    // without any waiting having happened.
    return waiting->err().find("facedebug: waiting up to ") != std::string::npos;
  }));
  EXPECT_THAT(waiting->err(), HasSubstr(" ms for com.orvane.face.debug.IDebugManager/default\n"));
  ASSERT_TRUE(sandbox.startDaemon());
  EXPECT_EQ(waiting->wait(), 0);
  // The message while waiting names the manager, but the output must show the host running too: a
  // client that went on as soon as the manager appeared could miss it.
  EXPECT_THAT(waiting->out(), AllOf(HasSubstr("IDebugManager/default: running"),
                                    HasSubstr("IDebugHost/default: running")));
}

TEST(CliConventionsTest, JsonOutputIsOneObjectPerLine) {
  Sandbox sandbox;
  ASSERT_TRUE(sandbox.startDaemon());
  // Every byte value, so that the base64 of the blob is checked whole: "AAEC...".
  std::string blob;
  for (int i = 0; i < 256; ++i) blob += static_cast<char>(i);
  blob += "ab";  // a length that needs padding
  ASSERT_EQ(sandbox.runWithInput({"overrides", "set", "--combined", "4"}, blob).exit_code, 0);
  const Result got = sandbox.run({"--json", "overrides", "get", "--combined", "4"});
  EXPECT_EQ(got.exit_code, 0);
  // "bytes" counts the raw blob, 256 + 2 = 258, not its base64 text. The first three bytes, 00 01
  // 02, encode to "AAEC". A combined override gives its number under the key "user", as the user
  // family does.
  EXPECT_THAT(got.out, StartsWith("{\"family\":\"combined\",\"user\":4,\"present\":true,"
                                  "\"bytes\":258,\"base64\":\"AAECAwQFBgcICQoLDA0ODxAREhMU"));
  // The last six bytes are fc fd fe, which encode to "/P3+", and ff 61 62, which encode to "/2Fi".
  // 258 is 86 groups of three, so the text ends without '='.
  EXPECT_THAT(got.out, ::testing::EndsWith("/P3+/2Fi\"}\n"));

  const Result info = sandbox.run({"info", "--json"});
  EXPECT_EQ(info.exit_code, 0);
  // Compared whole, so the order of the keys and of the lines, manager before host, is part of
  // what is promised to scripts.
  EXPECT_EQ(info.out,
            "{\"instance\":\"com.orvane.face.debug.IDebugManager/default\",\"running\":true,"
            "\"descriptor\":\"com.orvane.face.debug.IDebugManager\",\"version\":4,\"hash\":\"" +
                std::string(kHash) +
                "\"}\n"
                "{\"instance\":\"com.orvane.face.debug.IDebugHost/default\",\"running\":true,"
                "\"descriptor\":\"com.orvane.face.debug.IDebugHost\",\"version\":4,\"hash\":\"" +
                kHash + "\"}\n");

  // The dump's text, escaped: its newlines become \n inside one line.
  const Result dump = sandbox.run({"dump", "--json"});
  EXPECT_EQ(dump.exit_code, 0);
  // Relies on the blob set above: one combined override, user 4, 258 bytes. After C++ and regex
  // unescaping, `\\\\n` stands for a backslash and an n in the output, and [^\n]* cannot cross a
  // real newline, so a line break left unescaped in the dump fails the match.
  EXPECT_THAT(dump.out, MatchesRegex("\\{\"instance\":\"com.orvane.face.debug.IDebugManager/default\","
                                     "\"running\":true,\"dump\":\"IDebugManager [^\n]*combined "
                                     "overrides: 1\\\\n    user 4: 258 bytes\\\\n\"\\}\n"
                                     "\\{[^\n]*IDebugHost/default[^\n]*callbacks: 0[^\n]*\"\\}\n"));

  const std::string out = sandbox.dir() + "/received";
  auto listener = sandbox.startClient({"listen", "--json", "--out", out, "--count", "1"});
  // The file is dropped once the dump counts the listener, so that the stream has a registered
  // callback to go to. With --count 1 the listener then ends by itself after one save, which is
  // what lets wait() return.
  ASSERT_TRUE(tools_test::eventually(
      [&] { return sandbox.run({"dump"}).out.find("callbacks: 1") != std::string::npos; }));
  sandbox.drop("a", "12345");
  EXPECT_EQ(listener->wait(), 0);
  EXPECT_THAT(listener->out(),
              MatchesRegex("\\{\"event\":\"saved\",\"path\":\"[^\"]*/received/[^\"]+\","
                           "\"bytes\":5\\}\n"));
}

TEST(CliConventionsTest, OtherInstancesAndWhatIsThereWhenOneIsAbsent) {
  Sandbox sandbox;
  ASSERT_TRUE(sandbox.startDaemon());
  // One service present is enough for exit code 0; the absent one is told in the output. The
  // `dump` below does the same with the roles swapped. Compare the test in cli_test.cpp where
  // neither runs and both commands give 69.
  const Result partial =
      sandbox.run({"info", "--host-instance", "com.orvane.face.debug.IDebugHost/nope"});
  EXPECT_EQ(partial.exit_code, 0);
  EXPECT_THAT(partial.out, HasSubstr("IDebugManager/default: running\n  descriptor:"));
  EXPECT_THAT(partial.out, HasSubstr("com.orvane.face.debug.IDebugHost/nope: not running\n"));
  const Result dump =
      sandbox.run({"dump", "--manager-instance", "com.orvane.face.debug.IDebugManager/nope"});
  EXPECT_EQ(dump.exit_code, 0);
  EXPECT_THAT(dump.out, HasSubstr("IDebugManager/nope: not running\n"));
  EXPECT_THAT(dump.out, HasSubstr("callbacks: 0"));

  // The short name replaces the part after the slash: "lab" becomes
  // com.orvane.face.debug.IDebugManager/lab. The default daemon is running, so 69 also shows that
  // the client does not fall back to it.
  const Result other = sandbox.run({"--instance", "lab", "overrides", "get"});
  EXPECT_EQ(other.exit_code, 69);
  EXPECT_THAT(other.err, HasSubstr("service com.orvane.face.debug.IDebugManager/lab is not running"));
  // A second daemon under its own instance, beside the first.
  tools_test::Child::Options options;
  // The second daemon gets the sandbox's environment, as the clients do, so that they look for
  // services in the same place.
  options.env = sandbox.env();
  tools_test::Child lab({FACEDEBUGD_BINARY, "--instance", "lab"}, sandbox.dir() + "/lab", options);
  ASSERT_TRUE(tools_test::eventually(
      [&] { return sandbox.run({"--instance", "lab", "info"}).exit_code == 0; }));
  ASSERT_EQ(sandbox.runWithInput({"--instance", "lab", "overrides", "set"}, "lab's").exit_code, 0);
  EXPECT_EQ(sandbox.run({"--instance", "lab", "overrides", "get"}).out, "lab's");
  EXPECT_EQ(sandbox.run({"overrides", "get"}).exit_code, 3);  // the first daemon's is apart
  // SIGTERM is an orderly stop: the daemon must end with code 0 and not by the signal.
  lab.kill(SIGTERM);
  EXPECT_EQ(lab.wait(), 0);
  // The lab daemon is gone by now, which alone would give 69. Code 2 shows that this command line
  // is refused before that matters.
  EXPECT_EQ(sandbox.run({"--instance", "lab", "--host-instance", "x", "info"}).exit_code, 2);
}

TEST(CliConventionsTest, SetRefusesAnEmptyStandardInputThatIsNeitherPipeNorFile) {
  Sandbox sandbox;
  ASSERT_TRUE(sandbox.startDaemon());
  // A known blob is stored first, so that the `get` after the refusal can tell "left alone" from
  // "overwritten with nothing".
  ASSERT_EQ(sandbox.runWithInput({"overrides", "set"}, "kept").exit_code, 0);
  const Result refused = sandbox.run({"overrides", "set"});  // standard input is /dev/null
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_THAT(refused.err, HasSubstr("standard input is empty and is neither a pipe nor a file"));
  EXPECT_EQ(sandbox.run({"overrides", "get"}).out, "kept");

  // On a terminal it says where it reads from, then takes what is typed up to Ctrl-D.
  int terminal = -1;
  int typist = -1;
  // openpty gives the controlling end first: what is written to `typist` arrives at `terminal` as
  // if typed on a keyboard.
  ASSERT_EQ(openpty(&typist, &terminal, nullptr, nullptr, nullptr), 0);
  auto child = sandbox.startClient({"overrides", "set", "--user", "3"}, nullptr,
                                   static_cast<uid_t>(-1), terminal);
  // The child has its standard input by now; the test goes on with the typing end alone.
  close(terminal);
  // Typing waits for the message, which proves that it appears before any input has come.
  ASSERT_TRUE(tools_test::eventually(
      [&] { return child->err().find("reading the blob from standard input") != std::string::npos; }));
  // Byte 0x04 is Ctrl-D. The terminal takes it as end of input just when the line is empty, hence
  // the newline before it; straight after "typed" it would merely hand over the unfinished line.
  // `sizeof typed - 1` is 7: six characters of text and the Ctrl-D, without the final NUL.
  const char typed[] = "typed\n\x04";
  ASSERT_EQ(write(typist, typed, sizeof typed - 1), static_cast<ssize_t>(sizeof typed - 1));
  EXPECT_EQ(child->wait(), 0);
  // Closed after the child has ended: closing this end earlier would hang up the terminal while
  // the child may still be reading.
  close(typist);
  EXPECT_EQ(sandbox.run({"overrides", "get", "--user", "3"}).out, "typed\n");
}

TEST(CliConventionsTest, ABlobOverTheTransactionLimitIsNamedSo) {
  Sandbox sandbox;
  ASSERT_TRUE(sandbox.startDaemon());
  // Set after the daemon has started and for clients alone, so it is the client that names the
  // limit.
  sandbox.client_env = {"BINDER_TRANSACTION_LIMIT=1048576"};
  // 2 << 20 is 2097152 bytes, twice the limit of 1048576, so the blob is too large by itself and
  // the message can give its plain size.
  const Result over = sandbox.runWithInput({"overrides", "set"}, std::string(2 << 20, 'x'));
  EXPECT_EQ(over.exit_code, 1);
  EXPECT_THAT(over.err, HasSubstr("2097152 bytes is more than the transaction limit of 1048576 "
                                  "(BINDER_TRANSACTION_LIMIT)"));
  // At the limit, the call's own bytes take it over.
  const Result at = sandbox.runWithInput({"overrides", "set"}, std::string(1 << 20, 'x'));
  EXPECT_EQ(at.exit_code, 1);
  EXPECT_THAT(at.err, HasSubstr("1048576 bytes with the call's own bytes is more than the "
                                "transaction limit of 1048576"));
  // Code 3, absent: neither of the two failed calls left a blob behind.
  EXPECT_EQ(sandbox.run({"overrides", "get"}).exit_code, 3);
}

TEST(CliConventionsTest, ARefusedDumpFails) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the client as another user";
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  Sandbox sandbox;
  chmod(sandbox.dir().c_str(), 0755);
  // Made by the test before the daemon starts, with a mode that lets the other user enter it.
  mkdir(sandbox.serviceDir().c_str(), 0755);
  ASSERT_TRUE(sandbox.startDaemon({}, {"BINDER_SERVICE_MODE=shared"}));
  const Result refused = sandbox.run({"dump"}, nullptr, nobody->pw_uid);
  // A refused dump is a failure with code 1, unlike an instance that is not there, which `dump`
  // reports as "not running" with code 0 as long as the other service answers.
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.err, HasSubstr("dump of com.orvane.face.debug.IDebugManager/default failed: "
                                     "permission denied"));
}

}  // namespace

namespace {

TEST(CliConventionsTest, ListShowsEveryServiceLiveOrStaleWithItsProcess) {
  Sandbox sandbox;
  EXPECT_EQ(sandbox.run({"list"}).exit_code, 0);  // no directory yet: nothing published
  ASSERT_TRUE(sandbox.startDaemon());
  // Both services live in the one daemon process, so both lines are expected to carry the same
  // pid. The uid is the test's own, which the daemon inherits.
  const std::string pid = std::to_string(sandbox.daemon().pid());
  const std::string uid = std::to_string(geteuid());
  const Result live = sandbox.run({"list", "--json"});
  EXPECT_EQ(live.exit_code, 0);
  // The host comes before the manager here, the reverse of the order `info` prints.
  EXPECT_EQ(live.out, "{\"name\":\"com.orvane.face.debug.IDebugHost/default\",\"state\":\"live\","
                      "\"pid\":" + pid + ",\"uid\":" + uid + "}\n"
                      "{\"name\":\"com.orvane.face.debug.IDebugManager/default\",\"state\":\"live\","
                      "\"pid\":" + pid + ",\"uid\":" + uid + "}\n");
  // SIGKILL cannot be caught, so the daemon gets no chance to clean up as it could on SIGTERM.
  sandbox.daemon().kill(SIGKILL);  // leaves its sockets behind
  const Result stale = sandbox.run({"list"});
  EXPECT_EQ(stale.exit_code, 0);
  // A stale entry has no process to name, so its pid is "-", while its uid is still shown. The "
  // +" parts accept any column padding.
  EXPECT_THAT(stale.out, MatchesRegex("com.orvane.face.debug.IDebugHost/default +stale +pid - +uid " +
                                      uid + "\ncom.orvane.face.debug.IDebugManager/default +stale "
                                      "+pid - +uid " + uid + "\n"));
}

}  // namespace
