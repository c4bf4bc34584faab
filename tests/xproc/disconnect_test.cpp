// A handler that cuts off the peer whose call it serves: the call is still answered, then that
// peer's connection is dead at both ends, and other clients of the same service go on.
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <binder_host/binder_host.h>

#include <condition_variable>
#include <mutex>

#include "platform/raw_class.h"
#include "xproc/xproc_support.h"

namespace {

// Asks the raw service to cut off its caller, once by a two-way call and once by a one-way call,
// and checks that the binder held here dies while the service process runs on. In the first test
// another client process stays connected alongside, and Notices carries the death notice from the
// callback to the waiting test. A fresh look-up then yields a working binder beside the dead one.
constexpr char kName[] = "test.xproc.IRaw/default";

struct Notices {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;

  static void onDied(void* cookie) {
    auto* self = static_cast<Notices*>(cookie);
    std::lock_guard lock(self->mutex);
    ++self->count;
    self->changed.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex);
    // A notice that came before the wait counts too, since the count is tested and not the
    // wake-up.
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return count >= 1; });
  }
};

TEST(DisconnectTest, TheCallIsAnsweredThenOnlyThatPeersLinkDies) {
  xproc::ServiceDir dir;
  xproc::Peer service({"raw", kName, "2"});
  ASSERT_EQ(service.nextLine(), "ready");
  xproc::Peer other({"add-twice", kName});
  // The other client has finished its first step before the cut, so its connection is already
  // there to be harmed.
  ASSERT_EQ(other.nextLine(), "first 0");

  raw::Binder binder(AServiceManager_checkService(kName));
  ASSERT_NE(binder, nullptr);
  ASSERT_TRUE(AIBinder_associateClass(binder.get(), raw::rawClass()));
  Notices notices;
  AIBinder_DeathRecipient* recipient = AIBinder_DeathRecipient_new(&Notices::onDied);
  ASSERT_EQ(AIBinder_linkToDeath(binder.get(), recipient, &notices), STATUS_OK);

  // Starts as an error, so the STATUS_OK expected below has to be written by the call.
  binder_status_t answer = STATUS_UNKNOWN_ERROR;
  ASSERT_EQ(raw::disconnectCaller(binder.get(), &answer), STATUS_OK) << "the answer comes first";
  EXPECT_EQ(answer, STATUS_OK);
  EXPECT_TRUE(notices.wait()) << "the service's binder dies here";
  EXPECT_FALSE(AIBinder_isAlive(binder.get()));
  int32_t result = 0;
  EXPECT_EQ(raw::addOne(binder.get(), 1, &result), STATUS_DEAD_OBJECT);

  // Lets the other client take its second step only now, after this process's link is known to be
  // dead.
  other.closeInput();
  EXPECT_EQ(other.nextLine(), "second 0") << "another client's connection stays up";
  // The service itself goes on: a new connection of this process is served.
  raw::Binder again(AServiceManager_checkService(kName));
  ASSERT_NE(again, nullptr);
  // The new binder is a separate object from the dead one, so it needs its class set again before
  // it can be called.
  ASSERT_TRUE(AIBinder_associateClass(again.get(), raw::rawClass()));
  EXPECT_EQ(raw::addOne(again.get(), 41, &result), STATUS_OK);
  EXPECT_EQ(result, 42);
  AIBinder_DeathRecipient_delete(recipient);
}

TEST(DisconnectTest, AOneWayCallCutsItsPeerOffToo) {
  xproc::ServiceDir dir;
  xproc::Peer service({"raw", kName, "2"});
  ASSERT_EQ(service.nextLine(), "ready");
  raw::Binder binder(AServiceManager_checkService(kName));
  ASSERT_NE(binder, nullptr);
  ASSERT_TRUE(AIBinder_associateClass(binder.get(), raw::rawClass()));
  AParcel* in = nullptr;
  ASSERT_EQ(AIBinder_prepareTransaction(binder.get(), &in), STATUS_OK);
  AParcel* out = nullptr;
  // For a one-way call STATUS_OK says nothing about the handler having run, which is why the
  // effect is polled for below.
  ASSERT_EQ(AIBinder_transact(binder.get(), raw::kDisconnectCaller, &in, &out, FLAG_ONEWAY),
            STATUS_OK);
  AParcel_delete(out);
  EXPECT_TRUE(xproc::eventually([&] { return !AIBinder_isAlive(binder.get()); }));
  int32_t result = 0;
  EXPECT_EQ(raw::addOne(binder.get(), 1, &result), STATUS_DEAD_OBJECT);
}

}  // namespace
