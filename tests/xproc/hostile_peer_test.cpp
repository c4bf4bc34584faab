// Peers that speak the frame format slowly or with large claims, on raw sockets, against a
// served process, while a good client keeps calling it: they hold neither its pool threads nor
// its memory.
#include <android/binder_manager.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "platform/raw_class.h"
#include "support/raw_frame_peer.h"
#include "xproc/xproc_support.h"

namespace {

using namespace std::chrono_literals;

constexpr char kName[] = "test.xproc.IRaw/default";
constexpr int kAttackers = 16;
using raw_frame_peer::frameHead;
using raw_frame_peer::kLargestFrame;

// A raw connection to the test service's socket.
class RawConnection : public raw_frame_peer::RawConnection {
 public:
  explicit RawConnection(const std::string& dir)
      : raw_frame_peer::RawConnection(dir + "/test.xproc.IRaw%2Fdefault") {}
};

// Sets an environment variable for the processes a test starts, and unsets it at the end.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

class HostilePeerTest : public ::testing::Test {
 protected:
  void start() {
    peer_ = std::make_unique<xproc::Peer>(std::vector<std::string>{"raw", kName, "4"});
    ASSERT_EQ(peer_->nextLine(), "ready");
    binder_.reset(AServiceManager_checkService(kName));
    ASSERT_NE(binder_, nullptr);
    ASSERT_TRUE(AIBinder_associateClass(binder_.get(), raw::rawClass()));
    ASSERT_TRUE(goodCall());
  }
  bool goodCall() {
    int32_t result = 0;
    return raw::addOne(binder_.get(), 41, &result) == STATUS_OK && result == 42;
  }

  xproc::ServiceDir dir_;
  std::unique_ptr<xproc::Peer> peer_;
  raw::Binder binder_;
};

TEST_F(HostilePeerTest, PeersTricklingAFrameHoldNoPoolThreadAndAreCutOffAtItsDeadline) {
  // The service's whole-frame deadline, shortened so the test need not wait 10 s for it; the
  // attackers send a byte well within it each time, as a per-byte timer would allow for ever.
  ScopedEnv deadline("BINDER_DEADLINE_MS_FOR_TESTING", "2000");
  ASSERT_NO_FATAL_FAILURE(start());
  std::atomic<bool> stop{false};
  std::atomic<int> cut_off{0};
  std::atomic<int> connected{0};
  std::atomic<int> finished{0};
  std::vector<std::thread> attackers;
  for (int i = 0; i < kAttackers; ++i) {
    attackers.emplace_back([&] {
      RawConnection connection(dir_.path());
      if (connection.connected() && connection.send(frameHead(64))) {
        ++connected;
        // Bounded, so that a service that never cuts them off fails the test rather than
        // hangs: 64 bytes take 16 s, eight times the deadline.
        for (int bytes = 0; bytes < 64 && !stop; ++bytes) {
          if (connection.closedByService(250ms) || !connection.send("x")) {
            ++cut_off;
            break;
          }
        }
      }
      ++finished;
    });
  }
  // The good client calls throughout, on its own thread, so that a held pool shows as a call
  // that does not return rather than as a hung test.
  auto good = std::async(std::launch::async, [&] {
    int calls = 0;
    while (finished < kAttackers) {
      if (!goodCall()) return -1;
      ++calls;
      std::this_thread::sleep_for(5ms);
    }
    return calls;
  });
  const bool returned = good.wait_for(30s) == std::future_status::ready;
  stop = true;
  for (std::thread& t : attackers) t.join();
  ASSERT_TRUE(returned) << "the good client's call did not return";
  EXPECT_GT(good.get(), 0) << "a good call failed";
  EXPECT_EQ(connected, kAttackers);
  EXPECT_EQ(cut_off, kAttackers);
  EXPECT_TRUE(goodCall());
}

TEST_F(HostilePeerTest, HeadersClaimingTheLargestFrameReserveNoMemoryForIt) {
  ASSERT_NO_FATAL_FAILURE(start());
  const size_t idle_kib = xproc::usageOf(peer_->pid()).rss_kib;
  std::vector<std::unique_ptr<RawConnection>> attackers;
  for (int i = 0; i < kAttackers; ++i) {
    attackers.push_back(std::make_unique<RawConnection>(dir_.path()));
    ASSERT_TRUE(attackers.back()->connected());
    ASSERT_TRUE(attackers.back()->send(frameHead(kLargestFrame) + std::string(4096, 'x')));
  }
  // The service has read the headers once it serves again; its memory is looked at for a
  // while after that, as the frames stay open.
  size_t most_kib = 0;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(goodCall());
    most_kib = std::max(most_kib, xproc::usageOf(peer_->pid()).rss_kib);
    std::this_thread::sleep_for(50ms);
  }
  // All the claims together cost less than one of them would.
  EXPECT_LT(most_kib - std::min(most_kib, idle_kib), size_t{kLargestFrame} / 1024)
      << "idle " << idle_kib << " KiB, most " << most_kib << " KiB";
}

}  // namespace
