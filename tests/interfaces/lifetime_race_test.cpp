// Proxies, stubs and the default implementation made, used and dropped across threads at
// once. Every object must be destroyed exactly once and never used after its release; the
// sanitizer builds run the same races and catch a use after free directly.
#include <aidl/com/orvane/face/debug/IDebugManager.h>
#include <aidl/com/orvane/face/debug/IStreamCallback.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <random>
#include <thread>

#include "interfaces/interface_test_support.h"

namespace {

using ::aidl::com::orvane::face::debug::BnStreamCallback;
using ::aidl::com::orvane::face::debug::IDebugManager;
using ::aidl::com::orvane::face::debug::IDebugManagerDefault;
using ::aidl::com::orvane::face::debug::IStreamCallback;
using ::aidl::com::orvane::face::debug::Status;
using facedebug_test::RawServer;

#if defined(FACEDEBUG_SANITIZED)
constexpr int kRounds = 500;
#else
constexpr int kRounds = 3000;
#endif

constexpr uint32_t kAlive = 0xa11fe;

// A default implementation that answers with its own number and notices a call made on it
// after its destructor has run.
class NumberedDefault : public IDebugManagerDefault {
 public:
  static inline std::atomic<int> live{0};
  static inline std::atomic<int> calls_after_release{0};

  explicit NumberedDefault(uint8_t number) : number_(number) { ++live; }
  ~NumberedDefault() override {
    state_ = 0;
    --live;
  }
  ndk::ScopedStatus getUserOverrides(int32_t, std::optional<std::vector<uint8_t>>* r) override {
    if (state_.load() != kAlive) ++calls_after_release;
    *r = std::vector<uint8_t>{number_};
    return ndk::ScopedStatus(AStatus_newOk());
  }

 private:
  std::atomic<uint32_t> state_{kAlive};
  const uint8_t number_;
};

TEST(LifetimeRaceTest, ProxiesFallBackWhileTheDefaultIsReplaced) {
  // The remote object knows no transaction, so every proxy call takes the fallback.
  RawServer server("com.orvane.face.debug.IDebugManager",
                   [](transaction_code_t, const AParcel*, AParcel*) {
                     return STATUS_UNKNOWN_TRANSACTION;
                   });
  std::atomic<int> installed{1};
  ASSERT_TRUE(IDebugManager::setDefaultImpl(ndk::SharedRefBase::create<NumberedDefault>(1)));

  std::atomic<bool> running{true};
  std::atomic<int> wrong{0};
  std::thread installer([&] {
    for (int n = 2; running; n = n % 250 + 2) {
      if (!IDebugManager::setDefaultImpl(
              ndk::SharedRefBase::create<NumberedDefault>(static_cast<uint8_t>(n)))) {
        ++wrong;
      }
      ++installed;
    }
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::shared_ptr<IDebugManager> proxy = IDebugManager::fromBinder(server.remote());
        if (proxy == nullptr || proxy->asBinder().get() != server.remote().get()) {
          ++wrong;
          continue;
        }
        std::optional<std::vector<uint8_t>> got;
        ndk::ScopedStatus status = proxy->getUserOverrides(i, &got);
        if (!status.isOk() || !got.has_value() || got->size() != 1 || (*got)[0] == 0) ++wrong;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  running = false;
  installer.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(NumberedDefault::calls_after_release.load(), 0);
  EXPECT_GT(installed.load(), 1);
  // Every replaced default has gone; only the one installed last is left.
  EXPECT_EQ(NumberedDefault::live.load(), 1);
}

class CountedCallback : public BnStreamCallback {
 public:
  static inline std::atomic<int> live{0};
  static inline std::atomic<int> calls_after_release{0};

  CountedCallback() { ++live; }
  ~CountedCallback() override {
    state_ = 0;
    --live;
  }
  ndk::ScopedStatus onData(const ndk::ScopedFileDescriptor&) override { return note(); }
  ndk::ScopedStatus onComplete() override { return note(); }
  ndk::ScopedStatus onStop(Status) override { return note(); }
  ndk::ScopedStatus onStart() override { return note(); }

  std::atomic<int> calls{0};

 private:
  ndk::ScopedStatus note() {
    if (state_.load() != kAlive) ++calls_after_release;
    ++calls;
    return ndk::ScopedStatus(AStatus_newOk());
  }
  std::atomic<uint32_t> state_{kAlive};
};

// Several threads take the binder of one new local object at the same moment, each makes a
// proxy for it on the far side of the loopback session and calls it, and they drop their
// references in whatever order they finish.
TEST(LifetimeRaceTest, StubsAndTheirProxiesAreMadeAndDroppedAcrossThreads) {
  constexpr int kThreads = 4;
  std::shared_ptr<CountedCallback> shared;
  std::barrier sync(kThreads + 1);
  std::atomic<int> wrong{0};
  std::vector<AIBinder*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      for (int round = 0; round < kRounds; ++round) {
        sync.arrive_and_wait();  // `shared` is set
        std::shared_ptr<CountedCallback> mine = shared;
        sync.arrive_and_wait();  // every thread has its copy; the maker drops its own now
        ndk::SpAIBinder binder = mine->asBinder();
        seen[static_cast<size_t>(t)] = binder.get();
        if (IStreamCallback::fromBinder(binder).get() != mine.get()) ++wrong;
        std::shared_ptr<IStreamCallback> proxy =
            IStreamCallback::fromBinder(facedebug_test::remoteOf(binder));
        if (proxy == nullptr || !proxy->onStart().isOk()) ++wrong;
        sync.arrive_and_wait();  // every thread has taken its binder
        // Drop the object before or after its proxy, at random.
        if (random() % 2 == 0) {
          mine.reset();
          binder = ndk::SpAIBinder();
        }
        if (proxy != nullptr && !proxy->onComplete().isOk()) ++wrong;
        proxy.reset();
      }
    });
  }
  for (int round = 0; round < kRounds; ++round) {
    shared = ndk::SharedRefBase::create<CountedCallback>();
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    shared.reset();
    sync.arrive_and_wait();
    for (AIBinder* binder : seen) {
      if (binder != seen[0]) ++wrong;
    }
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(CountedCallback::calls_after_release.load(), 0);
  EXPECT_EQ(CountedCallback::live.load(), 0);
}

}  // namespace
