// Stress with faults across processes: many clients calling every method while some are
// killed, and peers that flood a service with connections, with one-way calls that never
// finish, or with a frame they never complete. The service must keep answering its other
// clients, and what it holds (descriptors, threads, memory) must come back once the faulty
// peers are gone.
#include <aidl/com/orvane/face/debug/IDebugHost.h>
#include <aidl/com/orvane/face/debug/IDebugManager.h>
#include <android/binder_manager.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <thread>

#include "platform/raw_class.h"
#include "xproc/xproc_support.h"

namespace {

using ::aidl::com::orvane::face::debug::IDebugManager;
using Blob = std::vector<uint8_t>;

constexpr char kManager[] = "com.orvane.face.debug.IDebugManager/default";

#if defined(FACEDEBUG_SANITIZED)
constexpr int kScale = 4;  // instrumented builds run several times slower
#else
constexpr int kScale = 1;
#endif

// Threads a service may run: its main thread, the pool (15 by default) and the short-lived
// threads the debug host starts to call a callback back.
constexpr size_t kServiceThreadBound = 1 + 15 + 1;
// Memory a service may keep after a storm that was only calls: its allocator's caches (about
// 2 MiB here). A leaked blob per call would be far beyond it. AddressSanitizer holds freed
// memory back in quarantine, so resident memory says nothing there; its leak checker does.
#if defined(FACEDEBUG_SANITIZED)
constexpr size_t kRssToleranceKiB = 1024 * 1024;
#else
constexpr size_t kRssToleranceKiB = 8 * 1024;
#endif
// What floods of one-way calls may leave behind a stuck handler: the 8 MiB of parcels one peer
// may have waiting, with room for the allocator's caches and the queue's bookkeeping. Six
// floods that each kept their 8 MiB would pass it.
constexpr size_t kFloodToleranceKiB = kRssToleranceKiB + 24 * 1024;

// A connection to a published name made by hand, as a hostile peer would.
int connectTo(const xproc::ServiceDir& dir, const std::string& instance) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string name = instance;
  for (size_t at = name.find('/'); at != std::string::npos; at = name.find('/', at)) {
    name.replace(at, 1, "%2F");
  }
  const std::string path = dir.path() + "/" + name;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads what has come without waiting: false once the other end has closed.
bool stillOpen(int fd) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// Calls the well-behaved client makes while a peer misbehaves; counts wrong answers.
int addOneRounds(AIBinder* binder, int rounds) {
  int wrong = 0;
  for (int i = 0; i < rounds; ++i) {
    int32_t result = 0;
    if (raw::addOne(binder, i, &result) != STATUS_OK || result != i + 1) ++wrong;
  }
  return wrong;
}

int userRounds(IDebugManager& manager, int32_t user, int rounds) {
  int wrong = 0;
  for (int i = 0; i < rounds; ++i) {
    const Blob blob = {static_cast<uint8_t>(i), static_cast<uint8_t>(user), 7};
    bool done = false;
    std::optional<Blob> got;
    if (!manager.setUserOverrides(user, blob, &done).isOk() || !done) ++wrong;
    if (!manager.getUserOverrides(user, &got).isOk() || got != blob) ++wrong;
  }
  return wrong;
}

std::string clientLine(xproc::Peer& client) { return client.nextLine(std::chrono::seconds(60)); }

// glibc's malloc gives threads that allocate at the same time arenas of their own, each with
// its own cache of freed memory, so what a service keeps after a storm would grow with how many
// of its threads the machine's load let run at once. The service of these tests starts with one
// arena (it takes its environment then), so that what it keeps is what it holds.
struct OneMallocArenaAtStart {
  OneMallocArenaAtStart() { setenv("MALLOC_ARENA_MAX", "1", 1); }
};

class DebugServiceStress : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("MALLOC_ARENA_MAX");
    ASSERT_EQ(service_.nextLine(), "ready");
    manager_ = IDebugManager::fromBinder(ndk::SpAIBinder(AServiceManager_checkService(kManager)));
    ASSERT_NE(manager_, nullptr);
  }

  // Runs one client to its end, so the service's caches and pool are warm before a baseline.
  void warmUp() {
    xproc::Peer client({"stress-client", "99", "4", std::to_string(40 / kScale), "1024"});
    ASSERT_EQ(clientLine(client), "calling");
    ASSERT_EQ(clientLine(client), "wrong 0");
    EXPECT_EQ(client.wait(), 0);
  }

  // What the service holds once what it had to drop has gone.
  void expectBackTo(const xproc::Usage& baseline) {
    xproc::Usage now;
    EXPECT_TRUE(xproc::eventually([&] {
      now = xproc::usageOf(service_.pid());
      return now.fds <= baseline.fds && now.threads <= kServiceThreadBound &&
             now.rss_kib <= baseline.rss_kib + kRssToleranceKiB;
    })) << "descriptors " << baseline.fds << " -> " << now.fds << ", threads " << now.threads
        << ", resident KiB " << baseline.rss_kib << " -> " << now.rss_kib;
  }

  xproc::ServiceDir dir_;
  OneMallocArenaAtStart one_arena_;
  xproc::Peer service_{{"debug"}};
  std::shared_ptr<IDebugManager> manager_;
};

TEST_F(DebugServiceStress, ClientsCallEveryMethodWhileSomeAreKilledMidCall) {
  ASSERT_NO_FATAL_FAILURE(warmUp());
  const xproc::Usage baseline = xproc::usageOf(service_.pid());

  // This process keeps calling with user ids of its own throughout.
  std::atomic<bool> storming{true};
  std::atomic<int> own_wrong{0};
  std::thread own([&] {
    while (storming) own_wrong += userRounds(*manager_, 5000, 10);
  });

  // Waves of three clients of four threads each; in every wave one runs to its end and two
  // are killed at a random point of their calls (registrations included).
  std::mt19937 random(20240611);
  const int waves = 8 / kScale;
  int finished = 0;
  for (int wave = 0; wave < waves; ++wave) {
    std::vector<std::unique_ptr<xproc::Peer>> clients;
    for (int c = 0; c < 3; ++c) {
      const int k = wave * 3 + c;
      clients.push_back(std::make_unique<xproc::Peer>(std::vector<std::string>{
          "stress-client", std::to_string(k), "4", std::to_string(c == 0 ? 60 / kScale : 100000),
          "1024"}));
    }
    for (auto& client : clients) ASSERT_EQ(clientLine(*client), "calling");
    for (size_t c = 1; c < clients.size(); ++c) {
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 300));
      clients[c]->kill();
    }
    ASSERT_EQ(clientLine(*clients[0]), "wrong 0");
    EXPECT_EQ(clients[0]->wait(), 0);
    ++finished;
  }
  storming = false;
  own.join();
  EXPECT_EQ(finished, waves);
  EXPECT_EQ(own_wrong.load(), 0);
  EXPECT_EQ(userRounds(*manager_, 5001, 5), 0);
  expectBackTo(baseline);
}

// Above the 1024 connections a process serves, new ones are closed at once; the client that
// was already connected is answered throughout, and once the flood is gone the service
// accepts again and holds no more descriptors than before.
TEST(ServiceFloodTest, ConnectionFloodIsRefusedPastTheBoundAndOthersAreAnswered) {
  xproc::ServiceDir dir;
  xproc::Peer service({"raw", "test.xproc.IRaw/default", "2"});
  ASSERT_EQ(service.nextLine(), "ready");
  raw::Binder binder(AServiceManager_checkService("test.xproc.IRaw/default"));
  ASSERT_NE(binder, nullptr);
  ASSERT_TRUE(AIBinder_associateClass(binder.get(), raw::rawClass()));
  ASSERT_EQ(addOneRounds(binder.get(), 5), 0);
  const xproc::Usage baseline = xproc::usageOf(service.pid());

  constexpr int kFlood = 1100;
  std::vector<int> flood;
  for (int i = 0; i < kFlood; ++i) {
    const int fd = connectTo(dir, "test.xproc.IRaw/default");
    ASSERT_GE(fd, 0) << "connection " << i;
    flood.push_back(fd);
  }
  EXPECT_EQ(addOneRounds(binder.get(), 50), 0);
  // This process's own connection is one of the 1024.
  size_t refused = 0;
  EXPECT_TRUE(xproc::eventually([&] {
    refused = 0;
    for (int fd : flood) refused += stillOpen(fd) ? 0 : 1;
    return refused == kFlood - 1023;
  })) << refused << " refused";
  EXPECT_LE(xproc::usageOf(service.pid()).fds, baseline.fds + 1023);

  for (int fd : flood) close(fd);
  EXPECT_TRUE(xproc::eventually([&] { return xproc::usageOf(service.pid()).fds <= baseline.fds; }));
  const int again = connectTo(dir, "test.xproc.IRaw/default");
  ASSERT_GE(again, 0);
  char byte;
  timeval limit{10, 0};
  setsockopt(again, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  EXPECT_EQ(recv(again, &byte, 1, 0), 1) << "no hello after the flood";
  close(again);
  EXPECT_EQ(addOneRounds(binder.get(), 5), 0);
}

// One-way calls into a handler that never returns take one thread of the service for that
// binder, not its pool, and what a peer may leave waiting behind it is bounded: past the bound
// the peer is cut off, and what it left is freed. The service's other objects are answered
// throughout.
TEST(ServiceFloodTest, OneWayCallsThatNeverFinishAreBoundedAndLeaveTheServiceAnswering) {
  xproc::ServiceDir dir;
  xproc::Peer service({"stuck", "test.xproc.IStuck/default", "test.xproc.IRaw/default", "4"});
  ASSERT_EQ(service.nextLine(), "ready");
  raw::Binder other(AServiceManager_checkService("test.xproc.IRaw/default"));
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(AIBinder_associateClass(other.get(), raw::rawClass()));
  ASSERT_EQ(addOneRounds(other.get(), 5), 0);
  const xproc::Usage baseline = xproc::usageOf(service.pid());

  // 80 MiB of calls, far past what one peer may leave waiting (8 MiB of parcels).
  constexpr int kCalls = 20000;
  constexpr size_t kBytes = 4096;
  xproc::Peer flooder({"flood-oneway", "test.xproc.IStuck/default", std::to_string(kCalls),
                       std::to_string(kBytes)});
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] { wrong += addOneRounds(other.get(), 200 / kScale); });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  const std::string sent = flooder.nextLine(std::chrono::seconds(60));
  ASSERT_EQ(sent.rfind("sent ", 0), 0u) << sent;
  EXPECT_LT(std::stoi(sent.substr(5)), kCalls) << "the flooder was never cut off";
  EXPECT_LE(xproc::usageOf(service.pid()).threads, 1u + 4u + 1u);
  EXPECT_LT(xproc::usageOf(service.pid()).rss_kib, baseline.rss_kib + kFloodToleranceKiB);
  EXPECT_EQ(addOneRounds(other.get(), 20), 0);

  // Five floods more stay within the same bound: what a cut-off peer left waiting behind the
  // stuck handler was freed, not kept.
  for (int flood = 0; flood < 5; ++flood) {
    xproc::Peer again({"flood-oneway", "test.xproc.IStuck/default", std::to_string(kCalls),
                       std::to_string(kBytes)});
    ASSERT_EQ(again.nextLine(std::chrono::seconds(60)).rfind("sent ", 0), 0u);
    EXPECT_LT(xproc::usageOf(service.pid()).rss_kib, baseline.rss_kib + kFloodToleranceKiB)
        << "after flood " << flood + 2;
  }
  EXPECT_EQ(addOneRounds(other.get(), 20), 0);
}

// A peer that starts a frame and stops is dropped after the stall time; meanwhile the service
// answers everyone else.
TEST(ServiceFloodTest, HalfAFrameIsDroppedAfterTheStallTimeWhileOthersAreAnswered) {
  xproc::ServiceDir dir;
  xproc::Peer service({"raw", "test.xproc.IRaw/default", "2"});
  ASSERT_EQ(service.nextLine(), "ready");
  raw::Binder binder(AServiceManager_checkService("test.xproc.IRaw/default"));
  ASSERT_NE(binder, nullptr);
  ASSERT_TRUE(AIBinder_associateClass(binder.get(), raw::rawClass()));

  const int stalled = connectTo(dir, "test.xproc.IRaw/default");
  ASSERT_GE(stalled, 0);
  const char head[] = {'B', 'F', 'R', 'M', 1, 1, 0, 0};
  ASSERT_EQ(write(stalled, head, sizeof head), static_cast<ssize_t>(sizeof head));
  const auto start = std::chrono::steady_clock::now();
  int wrong = 0;
  bool dropped = false;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(15)) {
    wrong += addOneRounds(binder.get(), 10);
    if (!stillOpen(stalled)) {
      dropped = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(dropped) << "the stalled connection was kept";
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(5))
      << "dropped before the peer could have been slow rather than stalled";
  EXPECT_EQ(wrong, 0);
  close(stalled);
}

}  // namespace
