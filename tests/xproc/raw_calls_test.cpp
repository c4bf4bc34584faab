// Calls between two real processes on the raw test class: results, nested calls (also with a
// pool of one thread), descriptors, identity of remote objects, many threads, limits, and a
// peer that sends garbage.
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <binder_host/services.h>
#include <binder_host/testing.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/raw_class.h"
#include "xproc/xproc_support.h"

namespace {

constexpr char kName[] = "test.xproc.IRaw/default";

class RawCallsTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    peer_ = std::make_unique<xproc::Peer>(
        std::vector<std::string>{"raw", kName, std::to_string(GetParam())});
    ASSERT_EQ(peer_->nextLine(), "ready");
    binder_.reset(AServiceManager_checkService(kName));
    ASSERT_NE(binder_, nullptr);
    ASSERT_TRUE(AIBinder_associateClass(binder_.get(), raw::rawClass()));
  }

  xproc::ServiceDir dir_;
  std::unique_ptr<xproc::Peer> peer_;
  raw::Binder binder_;
};

TEST_P(RawCallsTest, CallCrossesAndReturnsTheResult) {
  EXPECT_TRUE(AIBinder_isRemote(binder_.get()));
  EXPECT_EQ(AIBinder_ping(binder_.get()), STATUS_OK);
  for (int i = 0; i < 50; ++i) {
    int32_t result = 0;
    ASSERT_EQ(raw::addOne(binder_.get(), i, &result), STATUS_OK);
    EXPECT_EQ(result, i + 1);
  }
}

TEST_P(RawCallsTest, OneRemoteObjectIsOneBinderInThisProcess) {
  raw::Binder again(AServiceManager_getService(kName));
  EXPECT_EQ(again.get(), binder_.get());
}

TEST_P(RawCallsTest, NestedCallBackIntoTheCallerIsServedOnTheWaitingThread) {
  raw::Served mine;
  raw::Binder local = raw::newBinder(&mine);
  AParcel* in = nullptr;
  ASSERT_EQ(AIBinder_prepareTransaction(binder_.get(), &in), STATUS_OK);
  ASSERT_EQ(AParcel_writeStrongBinder(in, local.get()), STATUS_OK);
  ASSERT_EQ(AParcel_writeInt32(in, 41), STATUS_OK);
  AParcel* out = nullptr;
  const std::thread::id caller = std::this_thread::get_id();
  ASSERT_EQ(AIBinder_transact(binder_.get(), raw::kCallBinder, &in, &out, 0), STATUS_OK);
  raw::Parcel reply(out);
  int32_t result = 0;
  ASSERT_EQ(AParcel_readInt32(reply.get(), &result), STATUS_OK);
  EXPECT_EQ(result, 42);
  EXPECT_EQ(mine.calls.load(), 1);
  // Recorded by the handler as it ran: the call back came to the thread that waited for it.
  EXPECT_EQ(mine.lastThread(), caller);
}

// A one-way call names its transaction too, but nobody waits on it: a call its handler makes
// back into the caller is an ordinary call, served by the caller's pool.
TEST_P(RawCallsTest, ACallBackFromAOneWayHandlerIsServedAndKeepsTheLink) {
  raw::Served mine;
  raw::Binder local = raw::newBinder(&mine);
  AParcel* in = nullptr;
  ASSERT_EQ(AIBinder_prepareTransaction(binder_.get(), &in), STATUS_OK);
  ASSERT_EQ(AParcel_writeStrongBinder(in, local.get()), STATUS_OK);
  ASSERT_EQ(AParcel_writeInt32(in, 1), STATUS_OK);
  AParcel* out = nullptr;
  ASSERT_EQ(AIBinder_transact(binder_.get(), raw::kCallBinder, &in, &out, FLAG_ONEWAY), STATUS_OK);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (mine.calls.load() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(mine.calls.load(), 1);
  int32_t result = 0;
  EXPECT_EQ(raw::addOne(binder_.get(), 1, &result), STATUS_OK);
  EXPECT_EQ(result, 2);
}

// Identity nests with the calls: each handler sees its own caller again once a call it made
// has been answered, and a call back into that caller, served meanwhile on the same thread,
// leaves nothing behind. The chain: this thread -> the peer's kCallBack -> our kCallBinder
// (served on this thread) -> the peer's kAddOne (served on the thread of its kCallBack).
TEST_P(RawCallsTest, EachHandlerSeesItsOwnCallerAfterACallBack) {
  raw::Served mine;
  raw::Binder local = raw::newBinder(&mine);
  AParcel* in = nullptr;
  ASSERT_EQ(AIBinder_prepareTransaction(binder_.get(), &in), STATUS_OK);
  ASSERT_EQ(AParcel_writeStrongBinder(in, local.get()), STATUS_OK);
  ASSERT_EQ(AParcel_writeStrongBinder(in, binder_.get()), STATUS_OK);
  AParcel* out = nullptr;
  ASSERT_EQ(AIBinder_transact(binder_.get(), raw::kCallBack, &in, &out, 0), STATUS_OK);
  raw::Parcel reply(out);
  int32_t result = 0;
  int32_t uid = -1;
  int32_t pid = -1;
  ASSERT_EQ(AParcel_readInt32(reply.get(), &result), STATUS_OK);
  ASSERT_EQ(AParcel_readInt32(reply.get(), &uid), STATUS_OK);
  ASSERT_EQ(AParcel_readInt32(reply.get(), &pid), STATUS_OK);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(mine.calls.load(), 1);
  EXPECT_EQ(uid, static_cast<int32_t>(getuid()));
  EXPECT_EQ(pid, static_cast<int32_t>(getpid()));
  // Out of every call again, this thread is its own caller.
  EXPECT_EQ(AIBinder_getCallingPid(), getpid());
}

// A large parcel travels in a shared segment whose descriptor goes with the frame; a call that
// already carries as many descriptors as a frame may (253) still goes, inline, and every
// descriptor arrives.
TEST_P(RawCallsTest, LargeParcelWithTheMostDescriptorsArrivesWhole) {
  constexpr int32_t kDescriptors = 253;
  const std::vector<int8_t> block(1u << 20, 3);
  raw::Pipe pipe;
  AParcel* in = nullptr;
  ASSERT_EQ(AIBinder_prepareTransaction(binder_.get(), &in), STATUS_OK);
  ASSERT_EQ(AParcel_writeInt32(in, kDescriptors), STATUS_OK);
  for (int32_t i = 0; i < kDescriptors; ++i) {
    ASSERT_EQ(AParcel_writeParcelFileDescriptor(in, pipe.writeEnd()), STATUS_OK);
  }
  ASSERT_EQ(AParcel_writeByteArray(in, block.data(), static_cast<int32_t>(block.size())),
            STATUS_OK);
  AParcel* out = nullptr;
  ASSERT_EQ(AIBinder_transact(binder_.get(), raw::kTouchFds, &in, &out, 0), STATUS_OK);
  raw::Parcel reply(out);
  int32_t written = 0;
  int32_t length = 0;
  ASSERT_EQ(AParcel_readInt32(reply.get(), &written), STATUS_OK);
  ASSERT_EQ(AParcel_readInt32(reply.get(), &length), STATUS_OK);
  EXPECT_EQ(written, kDescriptors);
  EXPECT_EQ(length, static_cast<int32_t>(block.size()));
  EXPECT_EQ(pipe.drain(), std::string(kDescriptors, 'x'));
}

TEST_P(RawCallsTest, DescriptorCrossesAndNoneLeaks) {
  const size_t before = raw::openFdCount();
  for (int i = 0; i < 100; ++i) {
    raw::Pipe pipe;
    AParcel* in = nullptr;
    ASSERT_EQ(AIBinder_prepareTransaction(binder_.get(), &in), STATUS_OK);
    ASSERT_EQ(AParcel_writeParcelFileDescriptor(in, pipe.writeEnd()), STATUS_OK);
    AParcel* out = nullptr;
    ASSERT_EQ(AIBinder_transact(binder_.get(), raw::kTouchFd, &in, &out, 0), STATUS_OK);
    raw::Parcel reply(out);
    EXPECT_EQ(pipe.drain(), "x");
  }
  EXPECT_EQ(raw::openFdCount(), before);
}

// The call that waits is the last one read before the other: whatever the server does to read
// the next call sooner must not leave it unread while the first runs.
TEST_P(RawCallsTest, ACallWaitingForTheNextCallOfTheSameClientSeesIt) {
  if (GetParam() == 1) GTEST_SKIP() << "one server thread cannot run both calls at once";
  for (int round = 0; round < 3; ++round) {
    int32_t came = -1;
    std::thread waiter([&] {
      AParcel* in = nullptr;
      ASSERT_EQ(AIBinder_prepareTransaction(binder_.get(), &in), STATUS_OK);
      AParcel* out = nullptr;
      ASSERT_EQ(AIBinder_transact(binder_.get(), raw::kAwaitSignal, &in, &out, 0), STATUS_OK);
      raw::Parcel reply(out);
      ASSERT_EQ(AParcel_readInt32(reply.get(), &came), STATUS_OK);
    });
    // Sent once the waiting call has surely been read (or a second late: it still must come).
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    AParcel* in = nullptr;
    ASSERT_EQ(AIBinder_prepareTransaction(binder_.get(), &in), STATUS_OK);
    AParcel* out = nullptr;
    ASSERT_EQ(AIBinder_transact(binder_.get(), raw::kSignal, &in, &out, 0), STATUS_OK);
    raw::Parcel reply(out);
    waiter.join();
    EXPECT_EQ(came, 1);
  }
}

TEST_P(RawCallsTest, ManyThreadsAtOnce) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        int32_t result = 0;
        if (raw::addOne(binder_.get(), t * 1000 + i, &result) != STATUS_OK ||
            result != t * 1000 + i + 1) {
          ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_P(RawCallsTest, DumpAndShellCommandCross) {
  raw::Pipe dump;
  const char* args[] = {"a", "b"};
  ASSERT_EQ(AIBinder_dump(binder_.get(), dump.writeEnd(), args, 2), STATUS_OK);
  EXPECT_EQ(dump.drain(), "dump:a b");
  raw::Pipe in;
  raw::Pipe out;
  raw::Pipe err;
  ASSERT_EQ(write(in.writeEnd(), "q", 1), 1);
  ASSERT_EQ(ABinderHost_shellCommandForTesting(binder_.get(), in.readEnd(), out.writeEnd(),
                                               err.writeEnd(), args, 1),
            STATUS_OK);
  EXPECT_EQ(out.drain(), "shell:q:a");
  EXPECT_EQ(err.drain(), "err");
}

INSTANTIATE_TEST_SUITE_P(PoolSizes, RawCallsTest, ::testing::Values(1, 4),
                         [](const auto& info) { return "Threads" + std::to_string(info.param); });

// A two-way call from a static destructor as the client exits, while another of its threads
// reads the connection, is answered.
TEST(RawExitTest, ACallFromAStaticDestructorAtExitIsAnswered) {
  xproc::ServiceDir dir;
  xproc::Peer service({"raw", kName, "2"});
  ASSERT_EQ(service.nextLine(), "ready");
  xproc::Peer client({"call-at-exit", kName});
  EXPECT_EQ(client.nextLine(), "first 0");
  EXPECT_EQ(client.nextLine(), "at exit 0 42");
  EXPECT_EQ(client.wait(), 0);
}

// A peer that speaks garbage is cut off; the service goes on serving everyone else.
TEST(RawPeerTest, MalformedFramesCloseOnlyThatConnection) {
  xproc::ServiceDir dir;
  xproc::Peer peer({"raw", kName, "2"});
  ASSERT_EQ(peer.nextLine(), "ready");
  const std::string garbage[] = {
      std::string(64, '\xff'),                                  // bad magic
      std::string("BFRM\x01\x01\0\0", 8) + std::string(56, '\x7f'),  // sizes past every limit
      std::string("BFRM\x01\x01\0\0", 8) + std::string(4, '\0') + std::string(52, '\0'),  // table too small
  };
  for (const std::string& bytes : garbage) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = dir.path() + "/test.xproc.IRaw%2Fdefault";
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // The hello arrives first; then the service closes the connection.
    char buffer[4096];
    ssize_t n = 0;
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
    }
    EXPECT_EQ(n, 0) << "the service kept the connection open";
    close(fd);
  }
  raw::Binder binder(AServiceManager_checkService(kName));
  ASSERT_NE(binder, nullptr);
  ASSERT_TRUE(AIBinder_associateClass(binder.get(), raw::rawClass()));
  int32_t result = 0;
  EXPECT_EQ(raw::addOne(binder.get(), 1, &result), STATUS_OK);
  EXPECT_EQ(result, 2);
}

TEST(ServiceDirectoryTest, AbsentServiceIsNullAtOnceAndAWaitIsBounded) {
  xproc::ServiceDir dir;
  EXPECT_EQ(AServiceManager_checkService("nobody/default"), nullptr);
  setenv("BINDER_SERVICE_WAIT_MS", "200", 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(AServiceManager_waitForService("nobody/default"), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ServiceDirectoryTest, PublishingRefusesBadNamesATakenNameAndAnOpenDirectory) {
  xproc::ServiceDir dir;
  raw::Served served;
  raw::Binder binder = raw::newBinder(&served);
  EXPECT_EQ(AServiceManager_addService(binder.get(), "../escape"), EX_ILLEGAL_ARGUMENT);
  EXPECT_EQ(AServiceManager_addService(binder.get(), ""), EX_ILLEGAL_ARGUMENT);
  EXPECT_EQ(AServiceManager_addService(nullptr, "x"), EX_ILLEGAL_ARGUMENT);
  ASSERT_EQ(AServiceManager_addService(binder.get(), "mine/default"), EX_NONE);
  EXPECT_EQ(AServiceManager_addService(binder.get(), "mine/default"), EX_ILLEGAL_STATE);
  struct stat st {};
  ASSERT_EQ(stat(dir.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir.path() + "/mine%2Fdefault").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string open_dir = dir.root() + "/open";
  ASSERT_EQ(mkdir(open_dir.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
  setenv("BINDER_SERVICE_DIR", open_dir.c_str(), 1);
  EXPECT_EQ(AServiceManager_addService(binder.get(), "other/default"), EX_SECURITY);
  EXPECT_EQ(AServiceManager_checkService("other/default"), nullptr);
}

// Looking up another service of a process this one is already linked to goes over that link:
// the connection opened for the look-up is closed again, at both ends, every time.
TEST(ServiceDirectoryTest, SecondServiceOfALinkedPeerAddsNoConnection) {
  xproc::ServiceDir dir;
  constexpr char kStuck[] = "test.xproc.IStuck/default";
  xproc::Peer peer({"stuck", kStuck, kName, "2"});
  ASSERT_EQ(peer.nextLine(), "ready");
  raw::Binder first(AServiceManager_checkService(kStuck));
  ASSERT_NE(first, nullptr);
  auto lookUp = [&] {
    raw::Binder other(AServiceManager_checkService(kName));
    if (other == nullptr || !AIBinder_associateClass(other.get(), raw::rawClass())) return false;
    int32_t result = 0;
    return raw::addOne(other.get(), 1, &result) == STATUS_OK && result == 2;
  };
  ASSERT_TRUE(lookUp());
  const size_t mine = xproc::usageOf(getpid()).fds;
  const size_t theirs = xproc::usageOf(peer.pid()).fds;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(lookUp()) << i;
  EXPECT_TRUE(xproc::eventually([&] { return xproc::usageOf(getpid()).fds <= mine; }))
      << xproc::usageOf(getpid()).fds << " descriptors here, " << mine << " before";
  EXPECT_TRUE(xproc::eventually([&] { return xproc::usageOf(peer.pid()).fds <= theirs; }))
      << xproc::usageOf(peer.pid()).fds << " descriptors in the peer, " << theirs << " before";
}

// A live process's name is refused; the socket of one that died is taken over.
TEST(ServiceDirectoryTest, LiveNameIsRefusedAndADeadOnesIsTakenOver) {
  xproc::ServiceDir dir;
  auto peer = std::make_unique<xproc::Peer>(std::vector<std::string>{"raw", kName, "1"});
  ASSERT_EQ(peer->nextLine(), "ready");
  raw::Served served;
  raw::Binder binder = raw::newBinder(&served);
  EXPECT_EQ(AServiceManager_addService(binder.get(), kName), EX_ILLEGAL_STATE);
  peer->kill();
  EXPECT_EQ(AServiceManager_addService(binder.get(), kName), EX_NONE);
}

// Neither the directory's depth nor the name's length is bounded by a socket address.
TEST(ServiceDirectoryTest, ADeepDirectoryAndALongNameWorkBetweenProcesses) {
  xproc::ServiceDir dir;
  std::string deep = dir.root();
  while (deep.size() < 200) deep += "/" + std::string(30, 'd');
  ASSERT_TRUE(std::filesystem::create_directories(deep));
  setenv("BINDER_SERVICE_DIR", deep.c_str(), 1);
  const std::string name = "test.xproc." + std::string(150, 'n') + "/default";
  xproc::Peer peer({"raw", name, "1"});
  ASSERT_EQ(peer.nextLine(), "ready");
  raw::Binder binder(AServiceManager_checkService(name.c_str()));
  ASSERT_NE(binder, nullptr);
  ASSERT_TRUE(AIBinder_associateClass(binder.get(), raw::rawClass()));
  int32_t result = 0;
  EXPECT_EQ(raw::addOne(binder.get(), 7, &result), STATUS_OK);
  EXPECT_EQ(result, 8);
  // A name that differs only past the shortened file name's prefix is another service.
  EXPECT_EQ(AServiceManager_checkService(("test.xproc." + std::string(151, 'n')).c_str()),
            nullptr);
}

TEST(ServiceDirectoryTest, RemovingPublishedServicesTakesTheirSocketsAwayInThePublisherOnly) {
  xproc::ServiceDir dir;
  raw::Served served;
  raw::Binder binder = raw::newBinder(&served);
  ASSERT_EQ(AServiceManager_addService(binder.get(), "removed/one"), EX_NONE);
  ASSERT_EQ(AServiceManager_addService(binder.get(), "removed/two"), EX_NONE);
  const std::string sockets[] = {dir.path() + "/removed%2Fone", dir.path() + "/removed%2Ftwo"};

  // A forked child shares the sockets but does not own them.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ABinderHost_removePublishedServices();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  for (const std::string& socket : sockets) EXPECT_TRUE(std::filesystem::exists(socket)) << socket;

  ABinderHost_removePublishedServices();
  ABinderHost_removePublishedServices();  // nothing left to remove: no harm
  for (const std::string& socket : sockets) EXPECT_FALSE(std::filesystem::exists(socket)) << socket;
  // The lock files stay, and so do the names: publishing again is refused.
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/.removed%2Fone.lock"));
  EXPECT_EQ(AServiceManager_addService(binder.get(), "removed/one"), EX_ILLEGAL_STATE);
}

}  // namespace
