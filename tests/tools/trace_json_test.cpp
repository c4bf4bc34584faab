// BINDER_TRACE in the Trace Event format across processes: the daemon writes its own file,
// several clients share one, and `facedebug trace merge` joins them into one trace where every
// two-way send has its serve and a flow from one to the other.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "tools/process_support.h"

namespace {

using ::testing::HasSubstr;
using tools_test::Result;
using tools_test::Sandbox;

struct Slice {
  std::string name;
  std::string direction;
  bool one_way = false;
  long pid = 0;
  long tid = 0;
  long caller_pid = 0;
  std::string txn;
};

struct Flow {
  std::map<char, std::pair<long, long>> ends;  // phase 's' or 'f' -> pid, tid
};

TEST(TraceJsonTest, EveryTwoWaySendHasItsServeAndAFlowAcrossProcesses) {
  Sandbox sandbox;
  const std::string daemon_trace = sandbox.dir() + "/daemon.json";
  const std::string client_trace = sandbox.dir() + "/clients.json";
  ASSERT_TRUE(sandbox.startDaemon({"--trace-to", daemon_trace}));
  sandbox.client_env = {"BINDER_TRACE=" + client_trace};
  ASSERT_EQ(sandbox.runWithInput({"overrides", "set", "--user", "1"}, "x").exit_code, 0);
  ASSERT_EQ(sandbox.run({"overrides", "get", "--user", "1"}).exit_code, 0);
  ASSERT_EQ(sandbox.run({"info"}).exit_code, 0);
  ASSERT_EQ(sandbox.run({"dump"}).exit_code, 0);
  auto listener = sandbox.startClient({"listen", "--out", sandbox.dir() + "/out", "--count", "1"});
  ASSERT_TRUE(tools_test::eventually(
      [&] { return tools_test::readFile(client_trace).find("registerCallback") != std::string::npos; }));
  sandbox.client_env.clear();  // the polling below stays out of the trace
  ASSERT_TRUE(tools_test::eventually(
      [&] { return sandbox.run({"dump"}).out.find("callbacks: 1") != std::string::npos; }));
  sandbox.drop("s", "stream");
  ASSERT_EQ(listener->wait(), 0);
  ASSERT_EQ(sandbox.stopDaemon(), 0);

  // Several processes wrote one file: one opening bracket, then one event per line.
  const std::string shared = tools_test::readFile(client_trace);
  EXPECT_EQ(shared.rfind("[\n", 0), 0u);
  EXPECT_EQ(shared.find('[', 1), std::string::npos);

  const std::string merged_path = sandbox.dir() + "/merged.json";
  const Result merged = sandbox.run({"trace", "merge", daemon_trace, client_trace, "-o", merged_path});
  ASSERT_EQ(merged.exit_code, 0) << merged.err;
  const std::string merged_text = tools_test::readFile(merged_path);
  ASSERT_EQ(merged_text.rfind("{\"traceEvents\":[\n", 0), 0u);
  ASSERT_THAT(merged_text, ::testing::EndsWith("\n],\"displayTimeUnit\":\"ms\"}\n"));

  const std::regex slice_pattern(
      R"re(^\{"name":"([^"]+)","cat":"binder","ph":"X","ts":[0-9]+\.[0-9]{3},"dur":[0-9]+\.[0-9]{3},)re"
      R"re("pid":([0-9]+),"tid":([0-9]+),"args":\{"direction":"(send|serve)",.*"oneway":(true|false),)re"
      R"re(.*"status":"[A-Z_0-9-]+"(?:,"txn":"([0-9]+:[0-9]+)")?(?:,"caller_pid":([0-9]+),"caller_uid":[0-9]+)?(?:,"command":"[a-zA-Z]+","args":[0-9]+)?\}\},?$)re");
  const std::regex flow_pattern(
      R"re(^\{"name":"call","cat":"binder","ph":"([sf])"(?:,"bp":"e")?,"id":"([0-9]+:[0-9]+)",)re"
      R"re("ts":[0-9]+\.[0-9]{3},"pid":([0-9]+),"tid":([0-9]+)\},?$)re");
  const std::regex name_pattern(R"re(^\{"name":"process_name","ph":"M",.*\},?$)re");
  std::vector<Slice> slices;
  std::map<std::string, Flow> flows;
  std::istringstream lines(merged_text);
  std::string opening;
  std::getline(lines, opening);
  size_t names = 0;
  for (std::string line; std::getline(lines, line) && line != "],\"displayTimeUnit\":\"ms\"}";) {
    std::smatch match;
    if (std::regex_match(line, match, slice_pattern)) {
      slices.push_back({match[1], match[4], match[5] == "true", std::stol(match[2]),
                        std::stol(match[3]), match[7].matched ? std::stol(match[7]) : 0, match[6]});
    } else if (std::regex_match(line, match, flow_pattern)) {
      flows[match[2]].ends[match[1].str()[0]] = {std::stol(match[3]), std::stol(match[4])};
    } else if (std::regex_match(line, name_pattern)) {
      ++names;
    } else {
      ADD_FAILURE() << "not an event of the trace: " << line;
    }
  }
  EXPECT_EQ(names, 6u);  // the daemon and five clients, each named once

  // Each two-way send and its serve, in another process, name the same transaction, and the
  // flow of that id joins the send's thread to the serve's.
  size_t two_way_sends = 0;
  for (const Slice& send : slices) {
    if (send.direction != "send" || send.one_way) continue;
    ++two_way_sends;
    SCOPED_TRACE(send.name + " from pid " + std::to_string(send.pid) + " txn " + send.txn);
    ASSERT_EQ(send.txn.substr(0, send.txn.find(':')), std::to_string(send.pid));
    std::vector<const Slice*> serves;
    for (const Slice& serve : slices) {
      if (serve.direction == "serve" && serve.txn == send.txn) serves.push_back(&serve);
    }
    ASSERT_EQ(serves.size(), 1u);
    const Slice& serve = *serves[0];
    EXPECT_EQ(serve.name, send.name);
    EXPECT_EQ(serve.caller_pid, send.pid);
    EXPECT_NE(serve.pid, send.pid);
    ASSERT_EQ(flows.count(send.txn), 1u) << "no flow";
    const Flow& flow = flows.at(send.txn);
    EXPECT_EQ(flow.ends.at('s'), std::make_pair(send.pid, send.tid));
    EXPECT_EQ(flow.ends.at('f'), std::make_pair(serve.pid, serve.tid));
  }
  // The overrides calls, the version and hash of info, the dumps, and onData at least.
  EXPECT_GE(two_way_sends, 8u);
  for (const char* name : {"setUserOverrides", "getInterfaceVersion", "getInterfaceHash", "dump", "onData"}) {
    EXPECT_TRUE(std::any_of(slices.begin(), slices.end(),
                            [&](const Slice& s) { return s.name == name && s.direction == "serve"; }))
        << name;
  }
  EXPECT_THAT(merged.err, HasSubstr(std::to_string(two_way_sends) + " of " +
                                    std::to_string(two_way_sends) + " two-way sends paired"));
}

TEST(TraceJsonTest, MergeSkipsWhatIsNotAnEventAndRefusesAMissingFile) {
  Sandbox sandbox;
  const std::string junk = sandbox.dir() + "/junk.json";
  tools_test::writeFile(junk, "[\n{\"ph\":\"X\",\"cat\":\"binder\",\"ts\":\"x\"},\nnot json\n"
                              "{\"ph\":\"X\",\"cat\":\"binder\",\"ts\":99999999999999999999}\n");
  const Result result = sandbox.run({"trace", "merge", junk});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "{\"traceEvents\":[\n\n],\"displayTimeUnit\":\"ms\"}\n");
  EXPECT_THAT(result.err, HasSubstr("3 line(s) not understood"));
  const Result missing = sandbox.run({"trace", "merge", sandbox.dir() + "/none.json"});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_THAT(missing.err, HasSubstr("cannot read " + sandbox.dir() + "/none.json"));
}

}  // namespace
