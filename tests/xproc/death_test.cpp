// Peer death across processes: calls fail at once with STATUS_DEAD_OBJECT (also one already
// waiting), recipients fire once, and a binder forwarded through a third process dies there
// too.
#include <android/binder_manager.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/raw_class.h"
#include "xproc/xproc_support.h"

namespace {

constexpr char kOwner[] = "test.xproc.IRaw/owner";
constexpr char kRelay[] = "test.xproc.IRelay/default";

// Counts notices; wait() blocks until `n` have come or time runs out.
struct Notices {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  std::thread::id thread;

  static void onDied(void* cookie) {
    auto* self = static_cast<Notices*>(cookie);
    std::lock_guard lock(self->mutex);
    ++self->count;
    self->thread = std::this_thread::get_id();
    self->changed.notify_all();
  }
  bool wait(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return count >= n; });
  }
};

struct RecipientDeleter {
  void operator()(AIBinder_DeathRecipient* r) const { AIBinder_DeathRecipient_delete(r); }
};
using Recipient = std::unique_ptr<AIBinder_DeathRecipient, RecipientDeleter>;

TEST(DeathTest, ServiceExitKillsItsBindersAndFiresEachRecipientOnce) {
  xproc::ServiceDir dir;
  xproc::Peer owner({"raw", kOwner, "2"});
  ASSERT_EQ(owner.nextLine(), "ready");
  raw::Binder binder(AServiceManager_checkService(kOwner));
  ASSERT_NE(binder, nullptr);
  ASSERT_TRUE(AIBinder_associateClass(binder.get(), raw::rawClass()));
  Notices notices;
  Recipient recipient(AIBinder_DeathRecipient_new(&Notices::onDied));
  Recipient deleted(AIBinder_DeathRecipient_new(&Notices::onDied));
  ASSERT_EQ(AIBinder_linkToDeath(binder.get(), recipient.get(), &notices), STATUS_OK);
  ASSERT_EQ(AIBinder_linkToDeath(binder.get(), deleted.get(), &notices), STATUS_OK);
  deleted.reset();  // deleted while linked: never fires

  owner.kill();
  ASSERT_TRUE(notices.wait(1));
  EXPECT_NE(notices.thread, std::this_thread::get_id());
  EXPECT_FALSE(AIBinder_isAlive(binder.get()));
  int32_t result = 0;
  EXPECT_EQ(raw::addOne(binder.get(), 1, &result), STATUS_DEAD_OBJECT);
  EXPECT_EQ(AIBinder_ping(binder.get()), STATUS_DEAD_OBJECT);
  EXPECT_EQ(AIBinder_linkToDeath(binder.get(), recipient.get(), &notices), STATUS_DEAD_OBJECT);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard lock(notices.mutex);
  EXPECT_EQ(notices.count, 1);
}

TEST(DeathTest, CallAlreadyWaitingGetsDeadObject) {
  xproc::ServiceDir dir;
  xproc::Peer owner({"raw", kOwner, "1"});
  ASSERT_EQ(owner.nextLine(), "ready");
  xproc::Peer relay({"relay", kRelay, kOwner});
  ASSERT_EQ(relay.nextLine(), "ready");
  raw::Binder binder(AServiceManager_checkService(kRelay));
  ASSERT_NE(binder, nullptr);
  AIBinder_Class* relay_class = raw::plainClass("test.xproc.IRelay");
  ASSERT_TRUE(AIBinder_associateClass(binder.get(), relay_class));
  auto waiting = std::async(std::launch::async, [&]() -> binder_status_t {
    AParcel* in = nullptr;
    if (AIBinder_prepareTransaction(binder.get(), &in) != STATUS_OK) return STATUS_UNKNOWN_ERROR;
    AParcel* out = nullptr;
    binder_status_t rc = AIBinder_transact(binder.get(), 2, &in, &out, 0);  // never answered
    AParcel_delete(out);
    return rc;
  });
  ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  relay.kill();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), STATUS_DEAD_OBJECT);
}

TEST(DeathTest, BinderPassedOnToAThirdProcessWorksThereAndDiesWithItsOwner) {
  xproc::ServiceDir dir;
  xproc::Peer owner({"raw", kOwner, "2"});
  ASSERT_EQ(owner.nextLine(), "ready");
  xproc::Peer relay({"relay", kRelay, kOwner});
  ASSERT_EQ(relay.nextLine(), "ready");
  raw::Binder relay_binder(AServiceManager_checkService(kRelay));
  ASSERT_NE(relay_binder, nullptr);
  ASSERT_TRUE(AIBinder_associateClass(relay_binder.get(), raw::plainClass("test.xproc.IRelay")));

  AParcel* in = nullptr;
  ASSERT_EQ(AIBinder_prepareTransaction(relay_binder.get(), &in), STATUS_OK);
  AParcel* out = nullptr;
  ASSERT_EQ(AIBinder_transact(relay_binder.get(), 1, &in, &out, 0), STATUS_OK);
  raw::Parcel reply(out);
  raw::Binder forwarded;
  ASSERT_EQ(raw::readBinder(reply.get(), &forwarded), STATUS_OK);
  ASSERT_NE(forwarded, nullptr);
  ASSERT_TRUE(AIBinder_associateClass(forwarded.get(), raw::rawClass()));
  int32_t result = 0;
  ASSERT_EQ(raw::addOne(forwarded.get(), 6, &result), STATUS_OK);
  EXPECT_EQ(result, 7);

  Notices notices;
  Recipient recipient(AIBinder_DeathRecipient_new(&Notices::onDied));
  ASSERT_EQ(AIBinder_linkToDeath(forwarded.get(), recipient.get(), &notices), STATUS_OK);
  owner.kill();
  ASSERT_TRUE(notices.wait(1));
  EXPECT_EQ(raw::addOne(forwarded.get(), 1, &result), STATUS_DEAD_OBJECT);
  // The relay itself lives on.
  EXPECT_EQ(AIBinder_ping(relay_binder.get()), STATUS_OK);
}

TEST(CallerTest, HandlerSeesTheCallingProcessAndOutsideOneItsOwn) {
  xproc::ServiceDir dir;
  xproc::Peer owner({"raw", kOwner, "1"});
  ASSERT_EQ(owner.nextLine(), "ready");
  xproc::Peer relay({"relay", kRelay, kOwner});
  ASSERT_EQ(relay.nextLine(), "ready");
  raw::Binder binder(AServiceManager_checkService(kRelay));
  ASSERT_NE(binder, nullptr);
  ASSERT_TRUE(AIBinder_associateClass(binder.get(), raw::plainClass("test.xproc.IRelay")));
  AParcel* in = nullptr;
  ASSERT_EQ(AIBinder_prepareTransaction(binder.get(), &in), STATUS_OK);
  AParcel* out = nullptr;
  ASSERT_EQ(AIBinder_transact(binder.get(), 3, &in, &out, 0), STATUS_OK);
  raw::Parcel reply(out);
  int32_t uid = -1;
  int32_t pid = -1;
  ASSERT_EQ(AParcel_readInt32(reply.get(), &uid), STATUS_OK);
  ASSERT_EQ(AParcel_readInt32(reply.get(), &pid), STATUS_OK);
  EXPECT_EQ(static_cast<uid_t>(uid), geteuid());
  EXPECT_EQ(static_cast<pid_t>(pid), getpid());
  EXPECT_EQ(AIBinder_getCallingPid(), getpid());
  EXPECT_EQ(AIBinder_getCallingUid(), getuid());
}

}  // namespace
