// What a service's accept path holds against peers that take connections and do nothing with
// them: a per-uid share of the session bound, silent peers dropped, and a full descriptor
// table that turns connections away rather than spinning on them.
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <binder_host/testing.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/raw_class.h"
#include "xproc/xproc_support.h"

namespace {

constexpr char kName[] = "test.xproc.IRaw/default";
// The service's bounds, as the platform states them beside kMaxServedSessions.
constexpr int kPerUidShare = 1024 / 4;

// A connection made by hand, as a hostile peer would; -1 on failure.
int connectByHand(const xproc::ServiceDir& dir) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = dir.path() + "/test.xproc.IRaw%2Fdefault";
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

enum class Greeting { kHello, kClosed, kNothing };

// Waits up to 10 s for the service's first byte: a served connection starts with the hello,
// a refused one is closed without it.
Greeting greetingOf(int fd) {
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char byte;
  const ssize_t n = recv(fd, &byte, 1, 0);
  return n == 1 ? Greeting::kHello : n == 0 ? Greeting::kClosed : Greeting::kNothing;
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

// The limit counts descriptor numbers, and a new descriptor takes the lowest free one: a limit
// of this leaves no room for any.
rlim_t lowestFreeDescriptor(pid_t pid) {
  std::set<rlim_t> open;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    open.insert(std::stoul(entry.path().filename().string()));
  }
  rlim_t lowest = 0;
  while (open.count(lowest) != 0) ++lowest;
  return lowest;
}

// CPU time the process has used so far, user and system, in clock ticks.
long cpuTicksOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses and may hold anything.
  std::istringstream rest(text.substr(text.rfind(')') + 1));
  std::string field;
  long ticks = 0;
  for (int n = 3; n <= 15 && rest >> field; ++n) {
    if (n >= 14) ticks += std::stol(field);  // utime, stime
  }
  return ticks;
}

class Connections {
 public:
  ~Connections() {
    for (int fd : fds_) close(fd);
  }
  int add(int fd) {
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }
  const std::vector<int>& fds() const { return fds_; }

 private:
  std::vector<int> fds_;
};

TEST(AcceptLimitsTest, OneUidGetsItsShareOfSessionsAndOtherUsersStillGetIn) {
  xproc::ServiceDir dir;
  ABinderProcess_startThreadPool();
  raw::Served served;
  raw::Binder binder = raw::newBinder(&served);
  ASSERT_EQ(AServiceManager_addService(binder.get(), kName), EX_NONE);
  const size_t baseline = xproc::usageOf(getpid()).fds;
  {
  Connections held;
  ABinderHost_setAcceptedPeerUidForTesting(4242);
  for (int i = 0; i < kPerUidShare; ++i) {
    const int fd = held.add(connectByHand(dir));
    ASSERT_GE(fd, 0);
    ASSERT_EQ(greetingOf(fd), Greeting::kHello) << "connection " << i;
  }
  Connections late;
  EXPECT_EQ(greetingOf(late.add(connectByHand(dir))), Greeting::kClosed);
  // Another user, and the service's own, are not held back by that user's sessions.
  ABinderHost_setAcceptedPeerUidForTesting(4343);
  EXPECT_EQ(greetingOf(late.add(connectByHand(dir))), Greeting::kHello);
  ABinderHost_setAcceptedPeerUidForTesting(-1);
  EXPECT_EQ(greetingOf(late.add(connectByHand(dir))), Greeting::kHello);

  // The share comes back as that user's connections go.
  close(held.fds().back());
  const_cast<std::vector<int>&>(held.fds()).pop_back();
  ABinderHost_setAcceptedPeerUidForTesting(4242);
  EXPECT_TRUE(xproc::eventually(
      [&] { return greetingOf(late.add(connectByHand(dir))) == Greeting::kHello; }));
  ABinderHost_setAcceptedPeerUidForTesting(-1);
  }
  // The served ends close once their peers have gone; a few descriptors the first link made
  // (its timers) stay for the process.
  EXPECT_TRUE(xproc::eventually([&] { return xproc::usageOf(getpid()).fds <= baseline + 4; }))
      << xproc::usageOf(getpid()).fds << " open, " << baseline << " before";
}

TEST(AcceptLimitsTest, APeerThatSendsNothingIsDroppedAndOneThatCallsIsKept) {
  xproc::ServiceDir dir;
  xproc::Peer service({"raw", kName, "2"});
  ASSERT_EQ(service.nextLine(), "ready");
  raw::Binder binder(AServiceManager_checkService(kName));
  ASSERT_NE(binder, nullptr);
  ASSERT_TRUE(AIBinder_associateClass(binder.get(), raw::rawClass()));
  int32_t result = 0;
  ASSERT_EQ(raw::addOne(binder.get(), 1, &result), STATUS_OK);

  Connections silent;
  const int fd = silent.add(connectByHand(dir));
  ASSERT_EQ(greetingOf(fd), Greeting::kHello);
  EXPECT_TRUE(xproc::eventually([&] { return !stillOpen(fd); }, std::chrono::seconds(30)))
      << "a peer that never called was kept";
  // Dropped for its silence alone: the client that called is served on the same link.
  EXPECT_EQ(raw::addOne(binder.get(), 2, &result), STATUS_OK);
  EXPECT_EQ(result, 3);
}

// UndefinedBehaviorSanitizer checks a call's dynamic type through a pipe of its own, which a
// process with a full descriptor table cannot make: it then reports every virtual call it has
// not seen before as made on an invalid object. The service this is set for (its environment
// is taken at its start) fills its table on purpose, so that one check is suppressed there, and
// a report the suppression does not catch (without a descriptor to spare the sanitizer cannot
// read the object's type to match it) does not end the service: the build makes that one check
// recoverable. The setting means nothing without the sanitizer.
class NoDynamicTypeChecksInChildren {
 public:
  explicit NoDynamicTypeChecksInChildren(const xproc::ServiceDir& dir)
      : file_(dir.root() + "/no-vptr-checks.supp") {
    std::ofstream(file_) << "vptr:*\n";
    const char* old = std::getenv("UBSAN_OPTIONS");
    if (old != nullptr) old_ = old;
    const std::string options =
        (old_ ? *old_ + ":" : std::string()) + "suppressions=" + file_ + ":halt_on_error=0";
    setenv("UBSAN_OPTIONS", options.c_str(), 1);
  }
  ~NoDynamicTypeChecksInChildren() {
    if (old_) {
      setenv("UBSAN_OPTIONS", old_->c_str(), 1);
    } else {
      unsetenv("UBSAN_OPTIONS");
    }
  }

 private:
  const std::string file_;
  std::optional<std::string> old_;
};

// A service whose descriptor table the test fills on purpose, with this process's binder to it
// and the service's descriptor limit as it was.
class FullTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      NoDynamicTypeChecksInChildren checks(dir_);
      service_.emplace(std::vector<std::string>{"raw", kName, "2"});
    }
    ASSERT_EQ(service_->nextLine(), "ready");
    binder_.reset(AServiceManager_checkService(kName));
    ASSERT_NE(binder_, nullptr);
    ASSERT_TRUE(AIBinder_associateClass(binder_.get(), raw::rawClass()));
    ASSERT_EQ(prlimit(pid(), RLIMIT_NOFILE, nullptr, &old_limit_), 0);
  }

  pid_t pid() const { return service_->pid(); }
  // The service may open descriptors numbered below `limit` only; false when it cannot be set.
  [[nodiscard]] bool limitDescriptors(rlim_t limit) {
    rlimit changed = old_limit_;
    changed.rlim_cur = limit;
    return prlimit(pid(), RLIMIT_NOFILE, &changed, nullptr) == 0;
  }
  [[nodiscard]] bool restoreDescriptorLimit() { return limitDescriptors(old_limit_.rlim_cur); }

  xproc::ServiceDir dir_;
  std::optional<xproc::Peer> service_;
  raw::Binder binder_;
  rlimit old_limit_{};
};

TEST_F(FullTableTest, AFullDescriptorTableTurnsConnectionsAwayAndServesAgainOnceItHasRoom) {
  // No room for one more descriptor in the service.
  ASSERT_TRUE(limitDescriptors(lowestFreeDescriptor(pid())));

  // Each is turned away, not left pending (where it would wake the listener again and again).
  Connections flood;
  for (int i = 0; i < 50; ++i) {
    const int fd = flood.add(connectByHand(dir_));
    ASSERT_GE(fd, 0);
    const Greeting greeting = greetingOf(fd);
    ASSERT_EQ(greeting, Greeting::kClosed)
        << "connection " << i << (greeting == Greeting::kHello ? " served" : " left pending");
  }

  ASSERT_TRUE(restoreDescriptorLimit());
  Connections good;
  EXPECT_EQ(greetingOf(good.add(connectByHand(dir_))), Greeting::kHello);
  int32_t result = 0;
  EXPECT_EQ(raw::addOne(binder_.get(), 4, &result), STATUS_OK);
  EXPECT_EQ(result, 5);
}

TEST_F(FullTableTest, ATableWithNoRoomEvenForTheSpareIsWaitedOutNotSpunOn) {
  int32_t result = 0;
  // A call now, so that this client's link is not dropped as silent meanwhile.
  ASSERT_EQ(raw::addOne(binder_.get(), 1, &result), STATUS_OK);

  // No new descriptor at all: the spare, once given up to turn the connection away, cannot be
  // taken back, and the connection can neither be accepted nor refused.
  ASSERT_TRUE(limitDescriptors(0));
  Connections waiting;
  const int fd = waiting.add(connectByHand(dir_));
  ASSERT_GE(fd, 0);
  const long before = cpuTicksOf(pid());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long used = cpuTicksOf(pid()) - before;
  // A listener woken again and again for it would take a whole CPU.
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 4) << used << " clock ticks used in 2 s";

  // With room again the waiting connection is served, and the spare is back for the next time
  // the table fills: a connection then is turned away, not left pending.
  ASSERT_TRUE(restoreDescriptorLimit());
  EXPECT_EQ(greetingOf(fd), Greeting::kHello);
  ASSERT_TRUE(limitDescriptors(lowestFreeDescriptor(pid())));
  EXPECT_EQ(greetingOf(waiting.add(connectByHand(dir_))), Greeting::kClosed);
  ASSERT_TRUE(restoreDescriptorLimit());
  EXPECT_EQ(raw::addOne(binder_.get(), 4, &result), STATUS_OK);
  EXPECT_EQ(result, 5);
}

}  // namespace
