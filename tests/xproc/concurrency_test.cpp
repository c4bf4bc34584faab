// What must hold however the threads of two processes fall: one-way calls to one binder run
// one at a time and in the order they were sent, and frames that many threads write at once
// each arrive whole. Each is asserted directly, within a few seconds.
#include <aidl/com/orvane/face/debug/IDebugManager.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/raw_class.h"
#include "xproc/xproc_support.h"

namespace {

using ::aidl::com::orvane::face::debug::IDebugManager;
using Blob = std::vector<uint8_t>;

// A binder of the descriptor the flood-oneway peer calls: code 1 checks that no other call of
// it runs at the same time and that the indices come in order.
struct OneWayRecord {
  std::atomic<int> running{0};
  std::atomic<int> overlapped{0};
  std::atomic<int> out_of_order{0};
  std::atomic<int> handled{0};
};
OneWayRecord g_record;

binder_status_t recordingTransact(AIBinder*, transaction_code_t code, const AParcel* in,
                                  AParcel*) {
  if (code != 1) return STATUS_UNKNOWN_TRANSACTION;
  if (g_record.running.fetch_add(1) != 0) ++g_record.overlapped;
  int32_t index = -1;
  if (AParcel_readInt32(in, &index) != STATUS_OK || index != g_record.handled.load()) {
    ++g_record.out_of_order;
  }
  // Long enough for a call run beside this one to be seen here.
  std::this_thread::sleep_for(std::chrono::microseconds(500));
  g_record.handled.fetch_add(1);
  g_record.running.fetch_sub(1);
  return STATUS_OK;
}

// How the sender's other threads use the same connection meanwhile.
struct Flood {
  const char* name;
  int pingers;  // threads that ping the same binder (two-way) while the one-way calls go
};

class OneWayOrderTest : public ::testing::TestWithParam<Flood> {};

TEST_P(OneWayOrderTest, OneWayCallsToOneBinderRunOneAtATimeInOrder) {
  xproc::ServiceDir dir;
  // A name of its own each run: this process serves a name it published until it ends.
  static int run = 0;
  const std::string name = "test.xproc.IStuck/ordered" + std::to_string(run++);
  constexpr int kCalls = 300;
  g_record.overlapped = 0;
  g_record.out_of_order = 0;
  g_record.handled = 0;
  // Threads to spare, so that only the platform's ordering keeps the calls apart.
  ABinderProcess_setThreadPoolMaxThreadCount(8);
  AIBinder_Class* clazz = AIBinder_Class_define(
      "test.xproc.IStuck", [](void* a) { return a; }, [](void*) {}, recordingTransact);
  raw::Binder binder(AIBinder_new(clazz, nullptr));
  ASSERT_EQ(AServiceManager_addService(binder.get(), name.c_str()), EX_NONE);
  const int pingers = GetParam().pingers;
  std::vector<std::string> args = {"flood-oneway", name, std::to_string(kCalls), "64"};
  if (pingers > 0) args.push_back(std::to_string(pingers));
  xproc::Peer sender(args);
  // Pings and one-way calls arrive mixed, several to a read: every ping answered, and the
  // one-way calls still one at a time, in order.
  const std::string sent = sender.nextLine();
  if (pingers > 0) {
    int n = 0;
    int pings = 0;
    int failed = -1;
    ASSERT_EQ(std::sscanf(sent.c_str(), "sent %d pings %d failed %d", &n, &pings, &failed), 3)
        << sent;
    EXPECT_EQ(n, kCalls);
    EXPECT_GT(pings, 0);
    EXPECT_EQ(failed, 0);
  } else {
    ASSERT_EQ(sent, "sent " + std::to_string(kCalls));
  }
  EXPECT_TRUE(xproc::eventually([] { return g_record.handled.load() == kCalls; }))
      << g_record.handled.load() << " of " << kCalls << " handled";
  EXPECT_EQ(g_record.overlapped.load(), 0);
  EXPECT_EQ(g_record.out_of_order.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Senders, OneWayOrderTest,
                         ::testing::Values(Flood{"Alone", 0}, Flood{"WithPingers", 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// Eight threads send and read back blobs at once, some of a size that travels inline in the
// frame (written in several pieces, each of which another thread's frame could split) and
// some large. A frame cut into by another would be misread: refused, or a wrong blob.
TEST(ConcurrencyTest, FramesWrittenByManyThreadsAtOnceArriveWhole) {
  xproc::ServiceDir dir;
  xproc::Peer service({"debug"});
  ASSERT_EQ(service.nextLine(), "ready");
  auto manager = IDebugManager::fromBinder(
      ndk::SpAIBinder(AServiceManager_checkService("com.orvane.face.debug.IDebugManager/default")));
  ASSERT_NE(manager, nullptr);
  constexpr int kThreads = 8;
  constexpr int kRounds = 10;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const size_t size = t % 2 == 0 ? size_t{200} << 10 : (size_t{1} << 20) + 100;
      for (int r = 0; r < kRounds; ++r) {
        Blob sent(size);
        for (size_t i = 0; i < size; i += 251) sent[i] = static_cast<uint8_t>(t * 31 + r + i);
        bool done = false;
        std::optional<Blob> got;
        if (!manager->setUserOverrides(t, sent, &done).isOk() || !done) ++wrong;
        if (!manager->getUserOverrides(t, &got).isOk() || got != sent) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  int32_t version = 0;
  EXPECT_TRUE(manager->getInterfaceVersion(&version).isOk());
}

}  // namespace
