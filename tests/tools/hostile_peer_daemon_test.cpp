// The transport attacks replayed against facedebugd itself, served to other users (shared
// mode), while good clients keep calling it: peers trickling a frame are cut off at the
// whole-frame deadline, and headers claiming the largest frame reserve no memory for it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_frame_peer.h"
#include "tools/process_support.h"

namespace {

using namespace std::chrono_literals;
using raw_frame_peer::frameHead;
using raw_frame_peer::harmlessFrame;
using raw_frame_peer::kLargestFrame;
using raw_frame_peer::RawConnection;
using tools_test::Sandbox;

constexpr int kAttackers = 16;
// A uid other than the test's, so that the daemon serves in shared mode.
constexpr char kOtherUid[] = "65534";

size_t residentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

class HostilePeerDaemonTest : public ::testing::Test {
 protected:
  void start(std::vector<std::string> env_extra) {
    ASSERT_TRUE(sandbox_.startDaemon({"--allow-uid", kOtherUid}, std::move(env_extra)))
        << sandbox_.daemon().err();
    for (const std::string& name : tools_test::listDir(sandbox_.serviceDir())) {
      if (name.find("IDebugManager") != std::string::npos) {
        socket_ = sandbox_.serviceDir() + "/" + name;
      }
    }
    ASSERT_FALSE(socket_.empty()) << "no manager socket in the service directory";
    // Shared mode, or the attack would be against a daemon no other user can reach.
    struct stat info {};
    ASSERT_EQ(stat(socket_.c_str(), &info), 0);
    ASSERT_EQ(info.st_mode & 0777, 0666u);
  }

  // One round of a good client: a set of `value`, then a get that reads it back. An empty
  // string when it went well, else what went wrong.
  std::string goodRound(const std::string& value) {
    const tools_test::Result set = sandbox_.runWithInput({"overrides", "set"}, value);
    if (set.exit_code != 0) return "set exited " + std::to_string(set.exit_code) + ": " + set.err;
    const tools_test::Result get = sandbox_.run({"overrides", "get"});
    if (get.exit_code != 0) return "get exited " + std::to_string(get.exit_code) + ": " + get.err;
    if (get.out != value) return "get read \"" + get.out + "\", not \"" + value + "\"";
    return {};
  }

  Sandbox sandbox_;
  std::string socket_;
};

TEST_F(HostilePeerDaemonTest, PeersTricklingAFrameAreCutOffWhileGoodClientsAreServed) {
  // The whole-frame deadline shortened from its 10 s; each attacker sends a byte far more often
  // than that, which a timer restarted by every byte would allow for ever.
  ASSERT_NO_FATAL_FAILURE(start({"BINDER_DEADLINE_MS_FOR_TESTING=3000"}));
  std::atomic<bool> stop{false};
  std::atomic<int> connected{0};
  std::atomic<int> cut_off{0};
  std::atomic<int> sent{0};  // connected and sent the header, or failed to
  std::atomic<int> finished{0};
  std::atomic<int> fewest_bytes{1 << 20};  // of a cut-off attacker, before it was cut off
  std::vector<std::thread> attackers;
  for (int i = 0; i < kAttackers; ++i) {
    attackers.emplace_back([&] {
      RawConnection connection(socket_);
      // A whole frame first, so that the daemon's drop of connections that never speak
      // cannot be what cuts the attacker off.
      const bool open = connection.connected() && connection.send(harmlessFrame()) &&
                        connection.send(frameHead(64));
      ++sent;
      if (open) {
        ++connected;
        // Bounded, so that a daemon that never cuts them off fails the test rather than hangs:
        // 60 bytes take 15 s, five times the deadline.
        for (int bytes = 0; bytes < 60 && !stop; ++bytes) {
          if (connection.closedByService(250ms) || !connection.send("x")) {
            ++cut_off;
            int fewest = fewest_bytes;
            while (bytes < fewest && !fewest_bytes.compare_exchange_weak(fewest, bytes)) {
            }
            break;
          }
        }
      }
      ++finished;
    });
  }
  // Bounded: every attacker gets this far unless a connect hangs, which the join then shows.
  tools_test::eventually([&] { return sent == kAttackers; });
  // The good client calls throughout the attack, on its own thread, so that a held daemon
  // shows as a failed round rather than as a hung test.
  auto good = std::async(std::launch::async, [&] {
    int rounds = 0;
    while (finished < kAttackers) {
      const std::string fault = goodRound("round " + std::to_string(rounds));
      if (!fault.empty()) return "round " + std::to_string(rounds) + ": " + fault;
      ++rounds;
    }
    return rounds > 0 ? std::string() : std::string("no round ran during the attack");
  });
  const bool returned = good.wait_for(60s) == std::future_status::ready;
  stop = true;
  for (std::thread& t : attackers) t.join();
  ASSERT_TRUE(returned) << "the good client did not finish";
  EXPECT_EQ(good.get(), "");
  EXPECT_EQ(connected, kAttackers);
  EXPECT_EQ(cut_off, kAttackers) << "attackers outlived the deadline";
  // Each byte waits 250 ms for the end: an attacker cut off before 1 s was refused for its
  // first frame, not for the trickle, and the test would show nothing.
  EXPECT_GE(fewest_bytes, 4) << "an attacker was cut off at once";
  EXPECT_EQ(goodRound("after"), "");
  EXPECT_TRUE(sandbox_.daemon().running());
}

TEST_F(HostilePeerDaemonTest, HeadersClaimingTheLargestFrameLeaveMemoryBoundedAndClientsServed) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  const size_t idle_kib = residentKib(sandbox_.daemon().pid());
  ASSERT_GT(idle_kib, 0u);
  std::vector<std::unique_ptr<RawConnection>> attackers;
  for (int i = 0; i < kAttackers; ++i) {
    attackers.push_back(std::make_unique<RawConnection>(socket_));
    ASSERT_TRUE(attackers.back()->connected());
    ASSERT_TRUE(attackers.back()->send(frameHead(kLargestFrame) + std::string(64 << 10, 'x')));
  }
  // Once the daemon has read every header and what followed it, the frames stay open (the
  // default deadline is seconds away) while good clients call and the daemon's memory is
  // looked at after each round.
  ASSERT_TRUE(tools_test::eventually([&] {
    return std::all_of(attackers.begin(), attackers.end(),
                       [](const auto& attacker) { return attacker->unread() == 0; });
  })) << "the daemon did not read what the attackers sent";
  size_t most_kib = 0;
  for (int round = 0; round < 4; ++round) {
    ASSERT_EQ(goodRound("round " + std::to_string(round)), "");
    most_kib = std::max(most_kib, residentKib(sandbox_.daemon().pid()));
  }
  // Sixteen claims of 96 MiB would be 1.5 GiB if reserved up front; what came is 1 MiB.
  constexpr size_t kBoundKib = size_t{200} << 10;
  EXPECT_LT(most_kib - std::min(most_kib, idle_kib), kBoundKib)
      << "idle " << idle_kib << " KiB, most " << most_kib << " KiB";
  EXPECT_TRUE(sandbox_.daemon().running());
}

}  // namespace
