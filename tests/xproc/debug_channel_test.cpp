// The three interfaces between two processes: every method of IDebugManager, a callback handed
// to the host and called back from the other process in stream order, its lifetime while the
// host holds it, a client that exits while registered, and blob sizes up to the limit.
#include <aidl/com/orvane/face/debug/IDebugHost.h>
#include <aidl/com/orvane/face/debug/IDebugManager.h>
#include <aidl/com/orvane/face/debug/IStreamCallback.h>
#include <android/binder_manager.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <thread>
#include <mutex>

#include "xproc/xproc_support.h"

namespace {

using ::aidl::com::orvane::face::debug::BnStreamCallback;
using ::aidl::com::orvane::face::debug::IDebugHost;
using ::aidl::com::orvane::face::debug::IDebugManager;
using ::aidl::com::orvane::face::debug::Status;
using Blob = std::vector<uint8_t>;

// Runs the debug service in a peer process and drives it through the AIDL interfaces of the
// manager and the host. Blobs go out and come back through the manager, while a Listener given to
// the host is called from the other process on binder threads of this one. Each callback becomes a
// string in a list under the listener's mutex, and waitFor blocks on that list. A listener's end
// is reported through a flag outside it, because the object can no longer be asked by then. Both
// interfaces are looked up only after the service has said "ready".
constexpr char kManager[] = "com.orvane.face.debug.IDebugManager/default";
constexpr char kHost[] = "com.orvane.face.debug.IDebugHost/default";

class Listener : public BnStreamCallback {
 public:
  explicit Listener(std::atomic<bool>* destroyed) : destroyed_(destroyed) {}
  // Writes through a pointer the listener does not own, so the flag must outlive the last
  // reference, including one held for the host.
  ~Listener() override { *destroyed_ = true; }

  ndk::ScopedStatus onStart() override { return note("start"); }
  ndk::ScopedStatus onData(const ndk::ScopedFileDescriptor& fd) override {
    char buffer[64] = {};
    // Reads from offset 0 whatever the descriptor's current position, and at most 63 bytes. An
    // error or an empty file is recorded as "unreadable", so it shows up as a wrong event in the
    // compared list.
    const ssize_t n = pread(fd.get(), buffer, sizeof buffer - 1, 0);
    return note(n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "unreadable");
  }
  ndk::ScopedStatus onComplete() override { return note("complete"); }
  ndk::ScopedStatus onStop(Status s) override {
    return note("stop:" + std::to_string(static_cast<int>(s)));
  }

  // Returns a copy made under the lock. After a timeout it holds the events that did come, and it
  // may hold more than n, so a comparison with the full expected list catches both missing and
  // surplus events.
  std::vector<std::string> waitFor(size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return events_.size() >= n; });
    return events_;
  }

 private:
  // Callbacks may run on different pool threads, so the append is locked. The answer is OK for
  // every event, even an unreadable descriptor: failures are judged by the test, not reported to
  // the host.
  ndk::ScopedStatus note(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
    return ndk::ScopedStatus(AStatus_newOk());
  }
  std::atomic<bool>* destroyed_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// Polls every 5 ms for up to about 20 seconds. The condition is tested before the deadline, so it
// is evaluated at least once and a late success still counts.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class DebugChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(service_.nextLine(), "ready");
    manager_ = IDebugManager::fromBinder(ndk::SpAIBinder(AServiceManager_checkService(kManager)));
    host_ = IDebugHost::fromBinder(ndk::SpAIBinder(AServiceManager_checkService(kHost)));
    ASSERT_NE(manager_, nullptr);
    ASSERT_NE(host_, nullptr);
  }

  // The directory comes before the service process and so outlives it; the two proxies, declared
  // last, are released before the process object is destroyed.
  xproc::ServiceDir dir_;
  xproc::Peer service_{{"debug"}};
  std::shared_ptr<IDebugManager> manager_;
  std::shared_ptr<IDebugHost> host_;
};

TEST_F(DebugChannelTest, EveryManagerMethodCrosses) {
  const Blob blob = {1, 2, 3};
  // Wraps the three calls of one kind of override in a common shape, so that one loop can run the
  // same sequence on each. The ids are fixed inside the lambdas: 7 for the user and -3 for the
  // combined kind, so a negative id has to cross as well.
  struct Family {
    std::function<ndk::ScopedStatus(const Blob&, bool*)> set;
    std::function<ndk::ScopedStatus(std::optional<Blob>*)> get;
    std::function<ndk::ScopedStatus(bool*)> clear;
  };
  const Family families[] = {
      {[&](const Blob& b, bool* r) { return manager_->setOverrides(b, r); },
       [&](std::optional<Blob>* r) { return manager_->getOverrides(r); },
       [&](bool* r) { return manager_->clearOverrides(r); }},
      {[&](const Blob& b, bool* r) { return manager_->setUserOverrides(7, b, r); },
       [&](std::optional<Blob>* r) { return manager_->getUserOverrides(7, r); },
       [&](bool* r) { return manager_->clearUserOverrides(7, r); }},
      {[&](const Blob& b, bool* r) { return manager_->setCombinedOverrides(-3, b, r); },
       [&](std::optional<Blob>* r) { return manager_->getCombinedOverrides(-3, r); },
       [&](bool* r) { return manager_->clearCombinedOverrides(-3, r); }},
  };
  for (const Family& family : families) {
    bool done = false;
    ASSERT_TRUE(family.set(blob, &done).isOk());
    EXPECT_TRUE(done);
    std::optional<Blob> got;
    ASSERT_TRUE(family.get(&got).isOk());
    EXPECT_EQ(got, blob);
    ASSERT_TRUE(family.clear(&done).isOk());
    EXPECT_TRUE(done);
    // The same variable still holds the three bytes from the first read, so this call must reset
    // it. A cleared value has to come back as absent, which differs from an empty blob.
    ASSERT_TRUE(family.get(&got).isOk());
    EXPECT_EQ(got, std::nullopt);
  }
  int32_t version = 0;
  ASSERT_TRUE(manager_->getInterfaceVersion(&version).isOk());
  EXPECT_EQ(version, 4);
  std::string hash;
  ASSERT_TRUE(manager_->getInterfaceHash(&hash).isOk());
  EXPECT_EQ(hash.size(), 40u);
}

TEST_F(DebugChannelTest, A64MiBBlobCrossesBothWays) {
  Blob big(64u << 20);
  // Marks the first byte of every 4096-byte block with the block's number modulo 256: block 1 gets
  // 1, block 257 gets 1 again. Blocks lost or swapped within a run of 256 therefore change the
  // contents, without filling all 67,108,864 bytes.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<uint8_t>(i >> 12);
  bool done = false;
  ASSERT_TRUE(manager_->setOverrides(big, &done).isOk());
  std::optional<Blob> got;
  ASSERT_TRUE(manager_->getOverrides(&got).isOk());
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got == big);
}

TEST_F(DebugChannelTest, CallbackStreamArrivesInOrderAndLivesWhileTheHostHoldsIt) {
  std::atomic<bool> destroyed{false};
  auto listener = ndk::SharedRefBase::create<Listener>(&destroyed);
  ASSERT_TRUE(host_->registerCallback(listener).isOk());
  EXPECT_EQ(listener->waitFor(4),
            (std::vector<std::string>{"start", "first", "second", "complete"}));
  std::weak_ptr<Listener> weak = listener;
  // Drops this test's own reference, leaving only what is held on the host's behalf.
  listener.reset();
  // The host's reference keeps the object alive across the process boundary.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(destroyed.load());
  ASSERT_TRUE(host_->unregister().isOk());
  // The release comes from the other process and may arrive after unregister has returned, so the
  // flag is polled.
  EXPECT_TRUE(eventually([&] { return destroyed.load(); }));
}

// Each stream comes from one thread of the host, one-way and two-way calls mixed; this process
// serves them on several pool threads, and still sees each stream in the order it was sent.
TEST_F(DebugChannelTest, ManyStreamsAtOnceEachArriveInOrder) {
  // Outlives the listeners, which the host may still hold when this test ends.
  static std::atomic<bool> destroyed[30];
  std::vector<std::shared_ptr<Listener>> listeners;
  // All 30 are registered before the first is waited for, so that their streams can overlap.
  for (auto& flag : destroyed) {
    listeners.push_back(ndk::SharedRefBase::create<Listener>(&flag));
    ASSERT_TRUE(host_->registerCallback(listeners.back()).isOk());
  }
  for (auto& listener : listeners) {
    EXPECT_EQ(listener->waitFor(4),
              (std::vector<std::string>{"start", "first", "second", "complete"}));
  }
}

TEST_F(DebugChannelTest, ClientThatExitsWhileRegisteredIsForgotten) {
  xproc::Peer client({"register-and-exit"});
  ASSERT_EQ(client.nextLine(), "registered");
  // The exit is held back until "registered" has been read, so the client is sure to go while the
  // host has its callback. The service must then report the death first and the release second.
  client.closeInput();
  EXPECT_EQ(client.wait(), 0);
  EXPECT_EQ(service_.nextLine(), "died");
  EXPECT_EQ(service_.nextLine(), "released");
  // The service carries on.
  bool done = false;
  EXPECT_TRUE(manager_->setOverrides({1}, &done).isOk());
}

TEST_F(DebugChannelTest, ServiceExitIsDeadObjectForTheClient) {
  service_.kill();
  bool done = false;
  ndk::ScopedStatus status = manager_->setOverrides({1}, &done);
  // The generated proxy wraps a transport failure in a ScopedStatus, so the binder status has to
  // be taken out of it for the comparison.
  EXPECT_EQ(AStatus_getStatus(status.get()), STATUS_DEAD_OBJECT);
}

}  // namespace
