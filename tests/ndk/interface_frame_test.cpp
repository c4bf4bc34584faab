/*
 * Builds a small interface on the frame's stub and proxy base classes and checks lifetime and call
 * forwarding on both sides. The object creates its binder on demand, and the binder's user data
 * record keeps the object alive in return. A proxy holds only a binder reference. Dump and shell
 * command requests go from the platform through the class callbacks to the object, which notes
 * them in a Lifecycle record that the test inspects.
 */
#include <ndk/binder_interface_utils.h>

#include <android/binder_ibinder.h>
#include <binder_host/binder_host.h>
#include <binder_host/testing.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

// A one-method interface built in the frame, the way the real interfaces are.
namespace {

// Answers every transaction as unknown, which is enough because no test sends ping through a
// binder.
binder_status_t unknownTransaction(AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
  return STATUS_UNKNOWN_TRANSACTION;
}

const AIBinder_Class* pingClass() {
  // The lambda attaches both callbacks before the static is initialised, so no thread can get hold
  // of a class that lacks them.
  static const AIBinder_Class* clazz = [] {
    using Data = ndk::ICInterface::ICInterfaceData;
    AIBinder_Class* c =
        AIBinder_Class_define("ndk.test.IPing", Data::onCreate, Data::onDestroy, unknownTransaction);
    AIBinder_Class_setOnDump(c, Data::onDump);
    AIBinder_Class_setHandleShellCommand(c, Data::handleShellCommand);
    return c;
  }();
  return clazz;
}

class IPing : public ndk::ICInterface {
 public:
  virtual int ping() = 0;
};

class BnPing : public ndk::BnCInterface<IPing> {
 public:
  // Atomic because several threads ask for the binder at once in one of the tests. It counts the
  // binders really created, not the requests.
  std::atomic<int> binders_made{0};

 protected:
  ndk::SpAIBinder createBinder() override {
    ++binders_made;
    // The pointer travels as void*, so it has to be converted to ICInterface* first. The callback
    // casts back to that same type, and the address of a base may differ from that of the whole
    // object.
    return ndk::SpAIBinder(AIBinder_new(pingClass(), static_cast<ndk::ICInterface*>(this)));
  }
};

// Kept outside the object so that it can be read after the object is gone. It must be declared
// before the object, whose destructor still writes to it.
struct Lifecycle {
  int destroyed = 0;
  std::vector<std::string> dumped;
  std::vector<std::string> commands;
};

// Overrides dump and handleShellCommand when `talkative`, inherits them otherwise.
class Pinger : public BnPing {
 public:
  Pinger(Lifecycle* observed, bool overrides) : lifecycle(observed), talkative(overrides) {}
  ~Pinger() override { ++lifecycle->destroyed; }
  int ping() override { return 1; }
  // Returns an error code that the inherited version does not give, so the caller can tell that
  // the answer came from this override. The arguments are copied because the pointers belong to
  // the caller.
  binder_status_t dump(int fd, const char** args, uint32_t numArgs) override {
    if (!talkative) return BnPing::dump(fd, args, numArgs);
    for (uint32_t i = 0; i < numArgs; ++i) lifecycle->dumped.emplace_back(args[i]);
    return STATUS_BAD_VALUE;
  }
  // Uses a different code from dump, so that mixing up the two callbacks would show.
  binder_status_t handleShellCommand(int in, int out, int err, const char** argv,
                                     uint32_t argc) override {
    if (!talkative) return BnPing::handleShellCommand(in, out, err, argv, argc);
    for (uint32_t i = 0; i < argc; ++i) lifecycle->commands.emplace_back(argv[i]);
    return STATUS_NO_MEMORY;
  }

 private:
  Lifecycle* const lifecycle;
  const bool talkative;
};

class BpPing : public ndk::BpCInterface<IPing> {
 public:
  explicit BpPing(const ndk::SpAIBinder& binder) : BpCInterface(binder) {}
  int ping() override { return 2; }
};

// The result shares ownership of the object while it lives, and it is null when the binder has no
// implementation in this process. Callers here drop it within the same statement, so use counts
// stay as they were.
std::shared_ptr<ndk::ICInterface> implementationOf(const ndk::SpAIBinder& binder) {
  return ndk::ICInterface::ICInterfaceData::implementationOf(binder.get());
}

TEST(StubTest, OneLiveBinderAtATimeAndANewOneAfterItDied) {
  Lifecycle lifecycle;
  auto pinger = ndk::SharedRefBase::create<Pinger>(&lifecycle, false);
  EXPECT_FALSE(pinger->isRemote());

  ndk::SpAIBinder first = pinger->asBinder();
  ndk::SpAIBinder again = pinger->asBinder();
  ASSERT_NE(first.get(), nullptr);
  EXPECT_EQ(first, again);
  EXPECT_EQ(pinger->binders_made, 1);
  EXPECT_EQ(implementationOf(first), pinger);
  EXPECT_EQ(pinger.use_count(), 2);  // the binder's user data record holds one

  // Both holders have to go, since they share one binder and either of them would keep it alive.
  first.reset();
  again.reset();
  EXPECT_EQ(pinger.use_count(), 1);  // the record went with the binder; the object stays
  EXPECT_EQ(lifecycle.destroyed, 0);

  // The object does not keep its old binder alive, so the request after its death has to create a
  // second one.
  ndk::SpAIBinder fresh = pinger->asBinder();
  EXPECT_EQ(pinger->binders_made, 2);
  EXPECT_EQ(implementationOf(fresh), pinger);
}

TEST(StubTest, ObjectOwnedOnlyByItsBinderEndsWithIt) {
  Lifecycle lifecycle;
  // No shared_ptr owns the object yet, so asBinder has to come next. Until then nothing would
  // delete it.
  Pinger* unowned = new Pinger(&lifecycle, false);
  ndk::SpAIBinder binder = unowned->asBinder();  // the record's ref() becomes the owner
  EXPECT_EQ(implementationOf(binder).get(), unowned);
  EXPECT_EQ(lifecycle.destroyed, 0);
  // The last binder reference takes the record with it, and the record held the only ownership of
  // the object.
  binder.reset();
  EXPECT_EQ(lifecycle.destroyed, 1);
}

TEST(StubTest, ConcurrentCallersGetOneBinder) {
  Lifecycle lifecycle;
  auto pinger = ndk::SharedRefBase::create<Pinger>(&lifecycle, false);
  constexpr int kThreads = 8;
  // Sized in advance so that each thread writes its own element and the vector never reallocates.
  // The stored references also keep the binder alive, otherwise a late thread could rightly get a
  // second one.
  std::vector<ndk::SpAIBinder> binders(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // `i` is captured by value, because the loop changes it while the threads are running.
    threads.emplace_back([&, i] { binders[static_cast<size_t>(i)] = pinger->asBinder(); });
  }
  for (std::thread& t : threads) t.join();
  std::set<AIBinder*> distinct;
  for (const ndk::SpAIBinder& b : binders) distinct.insert(b.get());
  EXPECT_EQ(distinct.size(), 1u);
  EXPECT_EQ(pinger->binders_made, 1);
}

TEST(StubTest, DumpAndShellCommandReachTheObject) {
  Lifecycle lifecycle;
  auto talkative = ndk::SharedRefBase::create<Pinger>(&lifecycle, true);
  ndk::SpAIBinder binder = talkative->asBinder();
  const char* args[] = {"--all", "-v"};
  EXPECT_EQ(AIBinder_dump(binder.get(), STDERR_FILENO, args, 2), STATUS_BAD_VALUE);
  EXPECT_EQ(lifecycle.dumped, (std::vector<std::string>{"--all", "-v"}));
  // Passes a count of 1 with the same array, so only "--all" may arrive and "-v" must not.
  EXPECT_EQ(ABinderHost_shellCommandForTesting(binder.get(), STDIN_FILENO, STDOUT_FILENO,
                                               STDERR_FILENO, args, 1),
            STATUS_NO_MEMORY);
  EXPECT_EQ(lifecycle.commands, (std::vector<std::string>{"--all"}));

  // The inherited ones answer OK without doing anything.
  auto quiet = ndk::SharedRefBase::create<Pinger>(&lifecycle, false);
  ndk::SpAIBinder quietBinder = quiet->asBinder();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(AIBinder_dump(quietBinder.get(), fds[1], args, 2), STATUS_OK);
  EXPECT_EQ(ABinderHost_shellCommandForTesting(quietBinder.get(), fds[0], fds[1], fds[1], args, 2),
            STATUS_OK);
  // The write end must be closed before the read. On an empty pipe with an open writer the read
  // would block instead of returning 0.
  close(fds[1]);
  char byte;
  EXPECT_EQ(read(fds[0], &byte, 1), 0);  // nothing was written
  close(fds[0]);
}

TEST(UserDataTest, NoImplementationMeansDeadObject) {
  // The creation callback returns null, so this binder exists but carries no user data.
  static const AIBinder_Class* bare = AIBinder_Class_define(
      "ndk.test.Bare", [](void*) -> void* { return nullptr; }, [](void*) {}, unknownTransaction);
  ndk::SpAIBinder withoutUserData(AIBinder_new(bare, nullptr));
  using Data = ndk::ICInterface::ICInterfaceData;
  // The cast gives both list elements the same type, without which the list's type could not be
  // deduced.
  for (AIBinder* binder : {static_cast<AIBinder*>(nullptr), withoutUserData.get()}) {
    SCOPED_TRACE(binder == nullptr ? "null binder" : "no user data");
    EXPECT_EQ(Data::implementationOf(binder), nullptr);
    EXPECT_EQ(Data::onDump(binder, STDERR_FILENO, nullptr, 0), STATUS_DEAD_OBJECT);
    EXPECT_EQ(Data::handleShellCommand(binder, STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO,
                                       nullptr, 0),
              STATUS_DEAD_OBJECT);
  }
  Data::onDestroy(nullptr);  // nothing to delete
}

TEST(ProxyTest, HoldsItsOwnReferenceAndForwardsToTheBinder) {
  Lifecycle lifecycle;
  auto pinger = ndk::SharedRefBase::create<Pinger>(&lifecycle, true);
  ndk::SpAIBinder binder = pinger->asBinder();
  // The baseline is the test's own reference. The proxy adds one, giving 2, and its end brings the
  // count back to 1.
  ASSERT_EQ(AIBinder_debugGetRefCount(binder.get()), 1);
  {
    auto proxy = ndk::SharedRefBase::create<BpPing>(binder);
    EXPECT_EQ(AIBinder_debugGetRefCount(binder.get()), 2);
    EXPECT_EQ(proxy->asBinder(), binder);
    EXPECT_EQ(proxy->isRemote(), AIBinder_isRemote(binder.get()));
    const char* args[] = {"proxy"};
    // The proxy passes dump on to the binder, so the code is the one the talkative object returns.
    EXPECT_EQ(proxy->dump(STDERR_FILENO, args, 1), STATUS_BAD_VALUE);
    EXPECT_EQ(lifecycle.dumped, (std::vector<std::string>{"proxy"}));
    EXPECT_EQ(proxy->handleShellCommand(STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, args, 1),
              STATUS_OK);  // not forwarded
    EXPECT_TRUE(lifecycle.commands.empty());
    EXPECT_EQ(AIBinder_debugGetRefCount(binder.get()), 2);  // the calls' copies are gone
  }
  EXPECT_EQ(AIBinder_debugGetRefCount(binder.get()), 1);
}

TEST(ProxyTest, OverALoopbackBinderIsRemoteAndDumpCrosses) {
  Lifecycle lifecycle;
  auto pinger = ndk::SharedRefBase::create<Pinger>(&lifecycle, true);
  ndk::SpAIBinder local = pinger->asBinder();
  // Gives a remote view of a binder that lives in this same process, so the remote path can be
  // tested without a second one.
  ndk::SpAIBinder remote(ABinderLoopback_remoteOf(local.get()));
  ASSERT_NE(remote.get(), nullptr);
  auto proxy = ndk::SharedRefBase::create<BpPing>(remote);
  EXPECT_TRUE(proxy->isRemote());
  // A remote binder yields no local implementation, although the object exists in this process.
  // Callers have to go through the proxy.
  EXPECT_EQ(ndk::ICInterface::ICInterfaceData::implementationOf(remote.get()), nullptr);
  const char* args[] = {"remote"};
  EXPECT_EQ(proxy->dump(STDERR_FILENO, args, 1), STATUS_BAD_VALUE);
  EXPECT_EQ(lifecycle.dumped, (std::vector<std::string>{"remote"}));
}

}  // namespace
