// Call tracing: with BINDER_TRACE naming a file, each transaction sent on a remote binder and
// each one served for a peer gives one line with the class's method name, the flags, the sizes
// carried, the result and the duration. Calls go across the loopback session, which sends and
// serves exactly as a link between processes does.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "platform/raw_class.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The platform reads BINDER_TRACE at the first transaction, so it is set before main.
const std::string kTracePath = [] {
  const char* base = getenv("TMPDIR");
  std::string path = std::string(base != nullptr && base[0] != '\0' ? base : P_tmpdir) +
                     "/trace_test." + std::to_string(getpid());
  setenv("BINDER_TRACE", path.c_str(), 1);
  return path;
}();

std::vector<std::string> traceLines() {
  std::ifstream in(kTracePath);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(AIBinder_associateClass(remote_.get(), tracedClass()));
    truncate(kTracePath.c_str(), 0);
  }
  static void TearDownTestSuite() { unlink(kTracePath.c_str()); }

  static AIBinder_Class* tracedClass() {
    static AIBinder_Class* clazz = [] {
      AIBinder_Class* c = raw::plainClass("test.trace.ITraced");
      const char* names[] = {"addOne", "returnResult"};
      AIBinder_Class_setTransactionCodeToFunctionNameMap(c, names, 2);
      return c;
    }();
    return clazz;
  }

  raw::Served served_;
  raw::Binder local_ = raw::newBinder(&served_, tracedClass());
  raw::Binder remote_{ABinderLoopback_remoteOf(local_.get())};
};

TEST_F(TraceTest, ATwoWayCallGivesASendAndAServeLineWithTheMethodName) {
  int32_t result = 0;
  ASSERT_EQ(raw::addOne(remote_.get(), 41, &result), STATUS_OK);
  ASSERT_EQ(result, 42);
  const std::string fields =
      R"( test.trace.ITraced addOne code=1 flags=0x00000000 bytes=[0-9]+/[0-9]+ fds=0/0 )"
      R"(status=OK [0-9]+\.[0-9]{3}ms)";
  const std::string start = R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\.[0-9]{6}Z [^ ]+\[)" +
                            std::to_string(getpid()) + R"(:[0-9]+\] )";
  // The serving side finishes first: its line is written before the reply reaches the caller,
  // and names who called. Both name the transaction by the sender's pid and its number.
  const std::string caller = " caller_pid=" + std::to_string(getpid()) +
                             " caller_uid=" + std::to_string(getuid());
  const std::string txn = " txn=" + std::to_string(getpid()) + ":[1-9][0-9]*";
  const std::vector<std::string> lines = traceLines();
  EXPECT_THAT(lines, ElementsAre(MatchesRegex(start + "serve" + fields + caller + txn),
                                 MatchesRegex(start + "send" + fields + txn)));
  ASSERT_EQ(lines.size(), 2u);
  const std::string first_txn = lines[1].substr(lines[1].rfind(" txn="));
  EXPECT_EQ(lines[0].substr(lines[0].rfind(" txn=")), first_txn);

  // The next call is another transaction.
  truncate(kTracePath.c_str(), 0);
  ASSERT_EQ(raw::addOne(remote_.get(), 1, &result), STATUS_OK);
  ASSERT_EQ(traceLines().size(), 2u);
  EXPECT_NE(traceLines()[1].substr(traceLines()[1].rfind(" txn=")), first_txn);
}

TEST_F(TraceTest, TheSizesAreTheRequestsAndTheReplysAndOneWayHasNoReply) {
  int32_t result = 0;
  ASSERT_EQ(raw::addOne(remote_.get(), 1, &result, FLAG_ONEWAY), STATUS_OK);
  const std::vector<std::string> lines = traceLines();
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) {
    EXPECT_THAT(line, HasSubstr(" addOne code=1 flags=0x00000001 "));
    EXPECT_THAT(line, HasSubstr("/- fds=0/- status=OK"));
  }
  // A one-way call is named as well, the same at both ends.
  const size_t serve_txn = lines[0].rfind(" txn=");
  ASSERT_NE(serve_txn, std::string::npos);
  EXPECT_EQ(lines[0].substr(serve_txn), lines[1].substr(lines[1].rfind(" txn=")));

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  AParcel* in = nullptr;
  ASSERT_EQ(AIBinder_prepareTransaction(remote_.get(), &in), STATUS_OK);
  ASSERT_EQ(AParcel_writeParcelFileDescriptor(in, fds[1]), STATUS_OK);
  AParcel* out = nullptr;
  truncate(kTracePath.c_str(), 0);
  ASSERT_EQ(AIBinder_transact(remote_.get(), raw::kTouchFd, &in, &out, 0), STATUS_OK);
  AParcel_delete(out);
  close(fds[0]);
  close(fds[1]);
  // Code 5 has no name in the table: "?" and the code.
  EXPECT_THAT(traceLines(), ElementsAre(HasSubstr(" test.trace.ITraced ? code=5 "),
                                        HasSubstr(" test.trace.ITraced ? code=5 ")));
  EXPECT_THAT(traceLines()[1], MatchesRegex(".* bytes=[0-9]+/4 fds=1/0 .*"));

  // The meta methods are named by the platform, whatever the class's table says.
  for (const auto& [code, name] : {std::pair<transaction_code_t, std::string>{
                                       LAST_CALL_TRANSACTION, "getInterfaceVersion"},
                                   {LAST_CALL_TRANSACTION - 1, "getInterfaceHash"}}) {
    truncate(kTracePath.c_str(), 0);
    ASSERT_EQ(AIBinder_prepareTransaction(remote_.get(), &in), STATUS_OK);
    out = nullptr;
    (void)AIBinder_transact(remote_.get(), code, &in, &out, 0);
    AParcel_delete(out);
    EXPECT_THAT(traceLines(), ElementsAre(HasSubstr(" test.trace.ITraced " + name + " code=" +
                                                    std::to_string(code) + " "),
                                          HasSubstr(" " + name + " ")));
  }
}

TEST_F(TraceTest, TheResultIsTheTransactionsAndALocalCallIsNotTraced) {
  served_.result = STATUS_BAD_VALUE;
  AParcel* in = nullptr;
  ASSERT_EQ(AIBinder_prepareTransaction(remote_.get(), &in), STATUS_OK);
  AParcel* out = nullptr;
  EXPECT_EQ(AIBinder_transact(remote_.get(), raw::kReturn, &in, &out, 0), STATUS_BAD_VALUE);
  EXPECT_THAT(traceLines(), ElementsAre(HasSubstr(" returnResult code=2 "),
                                        HasSubstr(" returnResult code=2 ")));
  EXPECT_THAT(traceLines()[1], HasSubstr(" status=BAD_VALUE "));

  truncate(kTracePath.c_str(), 0);
  int32_t result = 0;
  ASSERT_EQ(raw::addOne(local_.get(), 1, &result), STATUS_OK);
  EXPECT_THAT(traceLines(), ElementsAre());
}

TEST_F(TraceTest, ADumpIsTracedWithItsArguments) {
  const char* args[] = {"--verbose"};
  const binder_status_t rc = AIBinder_dump(remote_.get(), STDERR_FILENO, args, 1);
  const std::string status = rc == STATUS_OK ? "OK" : "[A-Z_0-9-]+";
  EXPECT_THAT(traceLines(),
              ElementsAre(MatchesRegex(".* serve test.trace.ITraced dump args=1 status=" + status +
                                       " [0-9.]+ms caller_pid=" + std::to_string(getpid()) + " .*"),
                          MatchesRegex(".* send test.trace.ITraced dump args=1 status=" + status +
                                       " [0-9.]+ms txn=[0-9]+:[0-9]+")));
}

}  // namespace
