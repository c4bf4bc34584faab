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

// Starts real owner and relay processes, kills one of them, and checks what this process still
// sees through the binders it holds. Each test waits for a peer's "ready" line before looking its
// service up, because checkService does not wait for a name to appear. Death notices come in on
// another thread and reach the test through Notices, whose mutex guards the count and the thread
// id. RelayTest adds the second process and a helper for empty requests, so that a pending call
// and a forwarded binder can both be tested against a kill.
constexpr char kOwner[] = "test.xproc.IRaw/owner";
constexpr char kRelay[] = "test.xproc.IRelay/default";

// Counts notices; wait() blocks until `n` have come or time runs out.
struct Notices {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  std::thread::id thread;

  static void onDied(void* cookie) {
    // The cookie is the Notices address given to linkToDeath, so that object must outlive every
    // link that can still fire.
    auto* self = static_cast<Notices*>(cookie);
    std::lock_guard lock(self->mutex);
    ++self->count;
    self->thread = std::this_thread::get_id();
    self->changed.notify_all();
  }
  bool wait(int n) {
    std::unique_lock lock(mutex);
    // Tests the count rather than the wake-up, so a notice that came before the wait is not
    // missed. The result is false if fewer than n have come after 20 seconds.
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
  // Declared before the recipients and so destroyed after them: they are deleted while the cookie
  // they point to still exists.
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
  // A dead binder refuses a new link, so this attempt must not bring a notice of its own.
  EXPECT_EQ(AIBinder_linkToDeath(binder.get(), recipient.get(), &notices), STATUS_DEAD_OBJECT);
  // A surplus notice would come on another thread, so it gets 100 ms to show up. A count of
  // exactly 1 then means that the deleted recipient and the refused link added nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard lock(notices.mutex);
  EXPECT_EQ(notices.count, 1);
}

// An owner process serving the raw class, and a relay process that holds the owner's binder.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The relay is given the owner's name, so it is started only once the owner has reported that
    // it is ready.
    ASSERT_EQ(owner_.nextLine(), "ready");
    relay_ = std::make_unique<xproc::Peer>(std::vector<std::string>{"relay", kRelay, kOwner});
    ASSERT_EQ(relay_->nextLine(), "ready");
    binder_.reset(AServiceManager_checkService(kRelay));
    ASSERT_NE(binder_, nullptr);
    // Static, so the class is made once per process although SetUp runs for each test; the NDK has
    // no call to delete an AIBinder_Class.
    static AIBinder_Class* relay_class = raw::plainClass("test.xproc.IRelay");
    ASSERT_TRUE(AIBinder_associateClass(binder_.get(), relay_class));
  }

  // Calls the relay's `code` with an empty request.
  binder_status_t callRelay(transaction_code_t code, raw::Parcel* reply) {
    AParcel* in = nullptr;
    if (auto rc = AIBinder_prepareTransaction(binder_.get(), &in); rc != STATUS_OK) return rc;
    AParcel* out = nullptr;
    // The transaction takes ownership of the request parcel whatever it returns, so only the reply
    // is left to free. The reply goes to the caller's holder on failure too.
    const binder_status_t rc = AIBinder_transact(binder_.get(), code, &in, &out, 0);
    reply->reset(out);
    return rc;
  }

  // Members are built in this order and destroyed in reverse: the directory exists before either
  // process starts and goes after both, and the binder is released first.
  xproc::ServiceDir dir_;
  xproc::Peer owner_{{"raw", kOwner, "2"}};
  std::unique_ptr<xproc::Peer> relay_;
  raw::Binder binder_;
};

TEST_F(RelayTest, CallAlreadyWaitingGetsDeadObject) {
  auto waiting = std::async(std::launch::async, [&] {
    raw::Parcel reply;
    return callRelay(2, &reply);  // never answered
  });
  // A timeout here is the wanted result: the call is still pending after 200 ms, so the kill meets
  // a call in progress and not one yet to be made.
  ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  relay_->kill();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), STATUS_DEAD_OBJECT);
}

TEST_F(RelayTest, BinderPassedOnToAThirdProcessWorksThereAndDiesWithItsOwner) {
  raw::Parcel reply;
  ASSERT_EQ(callRelay(1, &reply), STATUS_OK);
  raw::Binder forwarded;
  ASSERT_EQ(raw::readBinder(reply.get(), &forwarded), STATUS_OK);
  ASSERT_NE(forwarded, nullptr);
  ASSERT_TRUE(AIBinder_associateClass(forwarded.get(), raw::rawClass()));
  int32_t result = 0;
  // Adding 1 to 6 through the forwarded binder shows that it works before the kill, so the
  // dead-object status further down is due to the owner's death.
  ASSERT_EQ(raw::addOne(forwarded.get(), 6, &result), STATUS_OK);
  EXPECT_EQ(result, 7);

  Notices notices;
  Recipient recipient(AIBinder_DeathRecipient_new(&Notices::onDied));
  ASSERT_EQ(AIBinder_linkToDeath(forwarded.get(), recipient.get(), &notices), STATUS_OK);
  owner_.kill();
  ASSERT_TRUE(notices.wait(1));
  EXPECT_EQ(raw::addOne(forwarded.get(), 1, &result), STATUS_DEAD_OBJECT);
  // The relay itself lives on.
  EXPECT_EQ(AIBinder_ping(binder_.get()), STATUS_OK);
}

TEST_F(RelayTest, HandlerSeesTheCallingProcessAndOutsideOneItsOwn) {
  raw::Parcel reply;
  ASSERT_EQ(callRelay(3, &reply), STATUS_OK);
  int32_t uid = -1;
  int32_t pid = -1;
  // Parcel values are read in the order they were written: the uid first, then the pid.
  ASSERT_EQ(AParcel_readInt32(reply.get(), &uid), STATUS_OK);
  ASSERT_EQ(AParcel_readInt32(reply.get(), &pid), STATUS_OK);
  EXPECT_EQ(static_cast<uid_t>(uid), geteuid());
  EXPECT_EQ(static_cast<pid_t>(pid), getpid());
  EXPECT_EQ(AIBinder_getCallingPid(), getpid());
  EXPECT_EQ(AIBinder_getCallingUid(), getuid());
}

}  // namespace
