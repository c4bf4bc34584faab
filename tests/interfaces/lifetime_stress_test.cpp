// Lifetimes under concurrency: stubs, their binders and proxies made and dropped on many
// threads at once while setDefaultImpl replaces the default that proxies fall back to and
// asBinder races with the release of an object's last reference elsewhere. Bounded in rounds;
// run under the sanitizers, a use after release or a race shows as a finding.
#include <aidl/com/orvane/face/debug/IDebugManager.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "interfaces/interface_test_support.h"

namespace {

using aidl::com::orvane::face::debug::BnDebugManager;
using aidl::com::orvane::face::debug::IDebugManager;
using facedebug_test::RawServer;

constexpr int kThreads = 8;
constexpr int kRounds = 1000;

std::atomic<int> g_live{0};

// Answers clearOverrides with true; counts live objects so the test can see them all go.
class Manager : public BnDebugManager {
 public:
  Manager() { ++g_live; }
  ~Manager() override { --g_live; }
  ndk::ScopedStatus setOverrides(const std::vector<uint8_t>&, bool* r) override { return done(r); }
  ndk::ScopedStatus getOverrides(std::optional<std::vector<uint8_t>>* r) override {
    *r = std::vector<uint8_t>{1, 2, 3};
    return ok();
  }
  ndk::ScopedStatus clearOverrides(bool* r) override { return done(r); }
  ndk::ScopedStatus setUserOverrides(int32_t, const std::vector<uint8_t>&, bool* r) override { return done(r); }
  ndk::ScopedStatus getUserOverrides(int32_t, std::optional<std::vector<uint8_t>>*) override { return ok(); }
  ndk::ScopedStatus clearUserOverrides(int32_t, bool* r) override { return done(r); }
  ndk::ScopedStatus setCombinedOverrides(int32_t, const std::vector<uint8_t>&, bool* r) override { return done(r); }
  ndk::ScopedStatus getCombinedOverrides(int32_t, std::optional<std::vector<uint8_t>>*) override { return ok(); }
  ndk::ScopedStatus clearCombinedOverrides(int32_t, bool* r) override { return done(r); }

 private:
  static ndk::ScopedStatus ok() { return ndk::ScopedStatus(AStatus_fromStatus(STATUS_OK)); }
  static ndk::ScopedStatus done(bool* r) {
    *r = true;
    return ok();
  }
};

// One object shared by the threads that race on it; replacing it may drop the last
// reference while another thread is inside asBinder on its own copy.
class Slot {
 public:
  std::shared_ptr<Manager> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return object_;
  }
  void replace(std::shared_ptr<Manager> next) {
    std::shared_ptr<Manager> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      dropped = std::exchange(object_, std::move(next));
    }
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<Manager> object_;  // guarded by mutex_
};

TEST(LifetimeStressTest, ProxiesStubsAndDefaultsComeAndGoAcrossThreads) {
  const int fds_before = test_support::openFdCount();
  // Knows no transaction, so each proxy call on it falls back to the current default.
  RawServer unknowing(IDebugManager::descriptor,
                      [](transaction_code_t, const AParcel*, AParcel*) { return STATUS_UNKNOWN_TRANSACTION; });
  ASSERT_TRUE(IDebugManager::setDefaultImpl(ndk::SharedRefBase::create<Manager>()));
  Slot slot;
  slot.replace(ndk::SharedRefBase::create<Manager>());
  std::atomic<int> failures{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        switch ((t + round) % 4) {
          case 0:  // a new default while proxies fall back to the old one
            if (!IDebugManager::setDefaultImpl(ndk::SharedRefBase::create<Manager>())) ++failures;
            break;
          case 1: {  // a proxy that falls back
            std::shared_ptr<IDebugManager> proxy = IDebugManager::fromBinder(unknowing.remote());
            bool cleared = false;
            if (proxy == nullptr || !proxy->clearOverrides(&cleared).isOk() || !cleared) ++failures;
            break;
          }
          case 2: {  // a stub made, served across the loopback, called, dropped
            auto object = ndk::SharedRefBase::create<Manager>();
            std::shared_ptr<IDebugManager> proxy =
                IDebugManager::fromBinder(facedebug_test::remoteOf(object->asBinder()));
            std::optional<std::vector<uint8_t>> got;
            if (proxy == nullptr || !proxy->getOverrides(&got).isOk() || got != std::vector<uint8_t>{1, 2, 3}) {
              ++failures;
            }
            break;
          }
          default: {  // asBinder on a shared object while another thread may drop the last
                      // reference to the one before it
            std::shared_ptr<Manager> object = slot.take();
            ndk::SpAIBinder binder = object->asBinder();
            if (IDebugManager::fromBinder(binder) != object) ++failures;
            if (round % 8 == 0) slot.replace(ndk::SharedRefBase::create<Manager>());
            break;
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(failures.load(), 0);
  slot.replace(nullptr);
  EXPECT_EQ(g_live.load(), 1) << "only the last default is still held";
  EXPECT_EQ(test_support::openFdCount(), fds_before);
}

}  // namespace
