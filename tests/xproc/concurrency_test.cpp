// What must hold however the threads of two processes fall: one-way calls to one binder run
// one at a time and in the order they were sent, and frames that many threads write at once
// each arrive whole. Each is asserted directly, within a few seconds.
#include <aidl/com/orvane/face/debug/IDebugManager.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>

#include <atomic>
#include <optional>
#include <thread>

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

TEST(ConcurrencyTest, OneWayCallsToOneBinderRunOneAtATimeInOrder) {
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
  xproc::Peer sender({"flood-oneway", name, std::to_string(kCalls), "64"});
  ASSERT_EQ(sender.nextLine(), "sent " + std::to_string(kCalls));
  EXPECT_TRUE(xproc::eventually([] { return g_record.handled.load() == kCalls; }))
      << g_record.handled.load() << " of " << kCalls << " handled";
  EXPECT_EQ(g_record.overlapped.load(), 0);
  EXPECT_EQ(g_record.out_of_order.load(), 0);
}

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
