// Lanes: a thread that calls while another thread of its process waits on the same link takes
// a socket of its own for its calls. Two links over a socket pair play the two processes, each
// with a fake delegate; a peer that misuses its lanes is played by hand against one link.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/transport/link_fakes.h"
#include "transport/frame_codec.h"

namespace binder_host {
namespace {

// A two-way call of `code`: its status, and the reply's frame.
std::pair<binder_status_t, Frame> callOn(SocketLink& link, transaction_code_t code) {
  std::unique_ptr<IncomingCall> reply;
  const binder_status_t rc = link.call(transaction(code, 0), &reply);
  return {rc, reply != nullptr ? std::move(static_cast<FakeCall&>(*reply).frame) : Frame{}};
}

// Both ends of one connection: `client_` may open lanes, `server_` serves them.
class LaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const Credentials self{::getuid(), ::getpid()};
    client_ = SocketLink::create(UniqueFd(ends[0]), self, client_delegate_);
    server_ = SocketLink::create(UniqueFd(ends[1]), self, server_delegate_);
    client_delegate_->link = client_;
    server_delegate_->link = server_;
    client_->setPeerTakesLanes();
    ASSERT_TRUE(client_->start());
    ASSERT_TRUE(server_->start());
    // A call that waits in the server for the whole test, so that every other thread's calls
    // find the link busy.
    blocked_ = std::thread([this] {
      EXPECT_EQ(callOn(*client_, FakeDelegate::kBlocking).second.status,
                static_cast<binder_status_t>(FakeDelegate::kBlocking));
    });
    ASSERT_EQ(server_delegate_->waitForRun(FakeDelegate::kBlocking).code, FakeDelegate::kBlocking);
  }
  void TearDown() override {
    server_delegate_->unblock();
    blocked_.join();
    closeAndWaitForEnd(std::move(client_));
    closeAndWaitForEnd(std::move(server_));
  }

  std::shared_ptr<FakeDelegate> client_delegate_ = std::make_shared<FakeDelegate>();
  std::shared_ptr<FakeDelegate> server_delegate_ = std::make_shared<FakeDelegate>();
  std::shared_ptr<SocketLink> client_;
  std::shared_ptr<SocketLink> server_;
  std::thread blocked_;
};

TEST_F(LaneTest, ThreadsCallingAtOnceTakeALaneEachAndGetTheirOwnReplies) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 20;
  std::atomic<int> done{0};
  std::atomic<bool> leave{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kCalls; ++k) {
        const auto code = static_cast<transaction_code_t>(1000 + 100 * t + k);
        const auto [rc, reply] = callOn(*client_, code);
        EXPECT_EQ(rc, STATUS_OK);
        EXPECT_EQ(reply.status, static_cast<binder_status_t>(code));
      }
      ++done;
      while (!leave) std::this_thread::sleep_for(1ms);
    });
  }
  ASSERT_TRUE(eventually([&] { return done == kThreads; }));
  // Each end counts the same lanes: the threads' own, and the ones the server serves.
  EXPECT_EQ(client_->laneCountForTesting(), size_t{kThreads});
  EXPECT_EQ(server_->laneCountForTesting(), size_t{kThreads});
  leave = true;
  for (std::thread& thread : threads) thread.join();
  // A thread's lane closes with it, and the server lets go of its end.
  EXPECT_TRUE(eventually([&] { return server_->laneCountForTesting() == 0; }));
  EXPECT_EQ(client_->laneCountForTesting(), 0u);
}

// What comes back on the main socket for a call made on a lane, and the reply that says so.
struct Moved {
  const char* name;
  transaction_code_t code;
  binder_status_t status;
  size_t reply_bytes;
};

class LaneMovedTest : public LaneTest, public ::testing::WithParamInterface<Moved> {};

TEST_P(LaneMovedTest, WhatALaneCannotCarryComesOnTheMainSocketAndTheLaneGoesOn) {
  std::thread caller([&] {
    const std::thread::id self = std::this_thread::get_id();
    EXPECT_EQ(callOn(*client_, 11).first, STATUS_OK);  // opens this thread's lane
    ASSERT_EQ(client_->laneCountForTesting(), 1u);
    const auto [rc, reply] = callOn(*client_, GetParam().code);
    EXPECT_EQ(rc, STATUS_OK);
    EXPECT_EQ(reply.status, GetParam().status);
    EXPECT_EQ(reply.data.size(), GetParam().reply_bytes);
    if (GetParam().code == FakeDelegate::kCallBack) {
      EXPECT_EQ(client_delegate_->waitForRun(FakeDelegate::kCalledBack).thread, self)
          << "the nested call runs on the thread that waits";
    }
    // The lane carries the thread's next call as before.
    EXPECT_EQ(callOn(*client_, 12).second.status, 12);
    EXPECT_EQ(client_->laneCountForTesting(), 1u);
  });
  caller.join();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LaneMovedTest,
    ::testing::Values(
        Moved{"AReplyTooLarge", FakeDelegate::kLargeReply, STATUS_OK,
              FakeDelegate::kLargeReplyBytes},
        Moved{"ANestedCall", FakeDelegate::kCallBack,
              static_cast<binder_status_t>(FakeDelegate::kCallBack + FakeDelegate::kCalledBack),
              0}),
    [](const auto& info) { return std::string(info.param.name); });

// A link served to a peer played by hand: `peer_` on the main socket.
class ServedLaneTest : public LinkBesideRawPeer {
 protected:
  // Sends `lane` to the link as a lane, in a kLaneOpen frame.
  void offer(int lane) {
    Frame open;
    open.kind = FrameKind::kLaneOpen;
    open.fds.emplace_back(::dup(lane));
    peer_->sendBytesWithFds(RawPeer::bytesOf(open), {lane});
  }
  // Offers a new socket pair as a lane; the peer's end of it.
  std::unique_ptr<RawPeer> offerNewLane() {
    int lane[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, lane), 0);
    offer(lane[1]);
    ::close(lane[1]);
    return std::make_unique<RawPeer>(lane[0]);
  }
  // Opens a lane; the peer's end of it, once the link has taken it.
  std::unique_ptr<RawPeer> openLane() {
    std::unique_ptr<RawPeer> end = offerNewLane();
    Frame answer;
    EXPECT_TRUE(end->receive(&answer));
    EXPECT_EQ(answer.kind, FrameKind::kLaneMoved);
    EXPECT_EQ(answer.reply_tag, 0u);
    return end;
  }
};

TEST_F(ServedLaneTest, ACallOnALaneIsAnsweredOnIt) {
  std::unique_ptr<RawPeer> lane = openLane();
  lane->send(transaction(31, 0, /*reply_tag=*/77));
  Frame reply;
  ASSERT_TRUE(lane->receive(&reply));
  EXPECT_EQ(reply.kind, FrameKind::kReply);
  EXPECT_EQ(reply.reply_tag, 77u);
  EXPECT_EQ(reply.status, 31);
}

TEST_F(ServedLaneTest, PastTheBoundALaneIsRefusedAndTheLinkGoesOn) {
  std::vector<std::unique_ptr<RawPeer>> lanes;
  for (size_t i = 0; i < kMaxLanesPerLink; ++i) lanes.push_back(openLane());
  std::unique_ptr<RawPeer> refused = offerNewLane();
  Frame nothing;
  EXPECT_FALSE(refused->receive(&nothing)) << "the lane past the bound is closed unanswered";
  EXPECT_EQ(link_->laneCountForTesting(), kMaxLanesPerLink);
  // The peer's calls go on, on the main socket and on its lanes.
  peer_->send(transaction(32, 0, /*reply_tag=*/78));
  Frame reply;
  ASSERT_TRUE(peer_->receive(&reply));
  EXPECT_EQ(reply.status, 32);
  lanes.back()->send(transaction(33, 0, /*reply_tag=*/79));
  ASSERT_TRUE(lanes.back()->receive(&reply));
  EXPECT_EQ(reply.status, 33);
}

TEST_F(ServedLaneTest, ALaneThatIsNotASocketOfThePeerClosesTheLink) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  offer(pipe_ends[0]);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  EXPECT_EQ(delegate_->waitForFailure(), std::vector<Fault>{Fault::kMalformedFrame});
}

// What a peer may not send on a lane, and the fault that closes its link.
struct Misuse {
  const char* name;
  Frame (*frame)();
  bool with_descriptor;
  Fault fault;
};

class LaneMisuseTest : public ServedLaneTest, public ::testing::WithParamInterface<Misuse> {};

TEST_P(LaneMisuseTest, ClosesTheLink) {
  std::unique_ptr<RawPeer> lane = openLane();
  const std::vector<uint8_t> bytes = RawPeer::bytesOf(GetParam().frame());
  if (GetParam().with_descriptor) {
    lane->sendBytesWithFds(bytes, {STDERR_FILENO});
  } else {
    lane->sendBytes(bytes);
  }
  EXPECT_EQ(delegate_->waitForFailure(), std::vector<Fault>{GetParam().fault});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LaneMisuseTest,
    ::testing::Values(
        Misuse{"ADescriptor", [] { return transaction(41, 0, 1); }, true,
               Fault::kWrongDescriptorCount},
        Misuse{"AOneWayCall", [] { return transaction(42, FLAG_ONEWAY, 1); }, false,
               Fault::kUnexpectedFrame},
        Misuse{"ANestedCall", [] { return transaction(43, 0, 1, /*route_tag=*/5); }, false,
               Fault::kUnexpectedFrame},
        Misuse{"AReply",
               [] {
                 Frame reply;
                 reply.kind = FrameKind::kReply;
                 reply.reply_tag = 1;
                 return reply;
               },
               false, Fault::kUnexpectedFrame},
        Misuse{"AFrameTooLarge",
               [] {
                 Frame frame = transaction(44, 0, 1);
                 frame.data = ByteBuffer(std::vector<uint8_t>(kMaxLaneFrameBytes, 1));
                 return frame;
               },
               false, Fault::kOversizedFrame}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServedLaneTest, AFrameNotWholeByItsDeadlineClosesTheLinkWithThePoolFree) {
  Shortened shortened;
  std::unique_ptr<RawPeer> lane = openLane();
  const std::vector<uint8_t> bytes = RawPeer::bytesOf(transaction(51, 0, 1));
  lane->sendBytes(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 30));
  // No pool thread waits for the rest: a call on the main socket is answered meanwhile.
  peer_->send(transaction(52, 0, /*reply_tag=*/80));
  Frame reply;
  ASSERT_TRUE(peer_->receive(&reply));
  EXPECT_EQ(reply.status, 52);
  EXPECT_EQ(delegate_->waitForFailure(), std::vector<Fault>{Fault::kTimedOut});
}

}  // namespace
}  // namespace binder_host
