// The socket link over a socket pair: this test plays the peer process on the raw end and a
// fake delegate on the link's end, so that each hand-over of the read right shows directly.
#include "transport/socket_link.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/transport/link_fakes.h"
#include "transport/socket_io.h"

namespace binder_host {
namespace {

using namespace std::chrono_literals;

class SocketLinkTest : public LinkBesideRawPeer {
 protected:
  // A two-way call on its own thread; its status and the reply's status (the code the peer
  // echoed, or -1).
  std::future<std::pair<binder_status_t, binder_status_t>> callAsync(transaction_code_t code) {
    return std::async(std::launch::async, [this, code] {
      std::unique_ptr<IncomingCall> reply;
      const binder_status_t rc = link_->call(transaction(code, 0), &reply);
      binder_status_t echoed = -1;
      if (reply != nullptr) echoed = static_cast<FakeCall&>(*reply).frame.status;
      return std::make_pair(rc, echoed);
    });
  }
};

TEST_F(SocketLinkTest, EachReplyReachesItsOwnWaiterWhoeverReadsIt) {
  // Three callers, one socket: one of them reads, and hands the others' replies (and the read
  // right) over. Replies come back in the reverse order of the requests.
  std::vector<std::future<std::pair<binder_status_t, binder_status_t>>> calls;
  for (transaction_code_t code : {11u, 12u, 13u}) calls.push_back(callAsync(code));
  std::vector<Frame> requests(3);
  for (Frame& request : requests) ASSERT_TRUE(peer_->receive(&request));
  for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
    peer_->send(replyTo(*it, static_cast<binder_status_t>(it->code) + 100));
  }
  for (size_t i = 0; i < calls.size(); ++i) {
    ASSERT_EQ(calls[i].wait_for(kGenerous), std::future_status::ready);
    const auto [rc, echoed] = calls[i].get();
    EXPECT_EQ(rc, STATUS_OK);
    EXPECT_EQ(echoed, static_cast<binder_status_t>(111 + i));
  }
}

TEST_F(SocketLinkTest, ANestedCallRunsOnTheThreadThatWaits) {
  std::thread::id caller;
  auto call = std::async(std::launch::async, [&] {
    caller = std::this_thread::get_id();
    std::unique_ptr<IncomingCall> reply;
    return link_->call(transaction(21, 0), &reply);
  });
  Frame request;
  ASSERT_TRUE(peer_->receive(&request));
  // The peer's handler calls back while it serves our request.
  peer_->send(transaction(22, 0, /*reply_tag=*/500, /*route_tag=*/request.reply_tag));
  Frame nested_reply;
  ASSERT_TRUE(peer_->receive(&nested_reply));
  EXPECT_EQ(nested_reply.kind, FrameKind::kReply);
  EXPECT_EQ(nested_reply.reply_tag, 500u);
  // Recorded by the handler while it ran, before the outer call returned.
  const FakeDelegate::Ran nested = delegate_->waitForRun(22);
  peer_->send(replyTo(request, STATUS_OK));
  ASSERT_EQ(call.wait_for(kGenerous), std::future_status::ready);
  EXPECT_EQ(call.get(), STATUS_OK);
  EXPECT_EQ(nested.code, 22u);
  EXPECT_EQ(nested.thread, caller);
}

TEST_F(SocketLinkTest, ACallWithNobodyWaitingRunsOnThePool) {
  peer_->send(transaction(31, 0, /*reply_tag=*/7));
  Frame reply;
  ASSERT_TRUE(peer_->receive(&reply));
  EXPECT_EQ(reply.reply_tag, 7u);
  EXPECT_EQ(reply.status, 31);
  EXPECT_NE(delegate_->waitForRun(31).thread, std::this_thread::get_id());
}

TEST_F(SocketLinkTest, APoolThreadLingeringForTheNextCallGivesTheSocketBackWhenNoneComes) {
  // The thread that ran the call reads on for a moment, in case the next one follows at once,
  // while the pool has another thread idle (the first call has the pool start one, which the
  // pause lets settle); a peer that then stays silent must not keep it.
  peer_->send(transaction(34, FLAG_ONEWAY));
  ASSERT_EQ(delegate_->waitForRun(34).code, 34u);
  std::this_thread::sleep_for(50ms);
  peer_->send(transaction(35, FLAG_ONEWAY));
  ASSERT_EQ(delegate_->waitForRun(35).code, 35u);
  const auto deadline = std::chrono::steady_clock::now() + kGenerous;
  while (link_->readStateForTesting() != SocketLink::ReadState::kPooled &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(link_->readStateForTesting(), SocketLink::ReadState::kPooled);
  peer_->send(transaction(36, FLAG_ONEWAY));
  EXPECT_EQ(delegate_->waitForRun(36).code, 36u);
}

TEST_F(SocketLinkTest, ACallArrivingWhileTheSocketIsParkedIsServed) {
  // The caller parks the socket after its reply, with the pool's registration muted: only the
  // resume timer gives it back, and the next call must be served all the same.
  auto call = callAsync(41);
  Frame request;
  ASSERT_TRUE(peer_->receive(&request));
  peer_->send(replyTo(request, STATUS_OK));
  ASSERT_EQ(call.wait_for(kGenerous), std::future_status::ready);
  EXPECT_EQ(call.get().first, STATUS_OK);
  // A pool thread may have read the reply for the caller (a slow machine lets the pool see the
  // socket readable first); it lingers a moment for the next call before it parks the socket.
  SocketLink::ReadState after = SocketLink::ReadState::kUnstarted;
  EXPECT_TRUE(eventually([&] {
    after = link_->readStateForTesting();
    return after == SocketLink::ReadState::kParked || after == SocketLink::ReadState::kPooled;
  })) << static_cast<int>(after);
  peer_->send(transaction(42, FLAG_ONEWAY));
  EXPECT_EQ(delegate_->waitForRun(42).code, 42u);
}

TEST_F(SocketLinkTest, FramesLeftInTheBufferAfterAReplyAreServed) {
  // The reply and a one-way call arrive in one read of the caller: nothing will make the
  // socket readable again, so the call must be taken from the buffer.
  auto call = callAsync(51);
  Frame request;
  ASSERT_TRUE(peer_->receive(&request));
  std::vector<uint8_t> both = RawPeer::bytesOf(replyTo(request, STATUS_OK));
  const std::vector<uint8_t> one_way = RawPeer::bytesOf(transaction(52, FLAG_ONEWAY));
  both.insert(both.end(), one_way.begin(), one_way.end());
  peer_->sendBytes(both);
  ASSERT_EQ(call.wait_for(kGenerous), std::future_status::ready);
  EXPECT_EQ(call.get().first, STATUS_OK);
  EXPECT_EQ(delegate_->waitForRun(52).code, 52u);
}

// A pipe's read end, and the inode that its copies share.
struct PipeEnd {
  PipeEnd() {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    read = UniqueFd(ends[0]);
    UniqueFd{ends[1]};
    struct stat st {};
    EXPECT_EQ(::fstat(read.get(), &st), 0);
    inode = st.st_ino;
  }
  UniqueFd read;
  ino_t inode = 0;
};

// The wire bytes of a one-way call that says it carries `fds` descriptors.
std::vector<uint8_t> oneWayCarrying(transaction_code_t code, size_t fds) {
  Frame frame = transaction(code, FLAG_ONEWAY);
  frame.fds.resize(fds);
  return RawPeer::bytesOf(frame);
}

TEST_F(SocketLinkTest, FramesOfOneReceiveEachTakeTheirOwnDescriptors) {
  // Three calls in one message, whose descriptors all come with its first byte, then a fourth
  // with its own: each call gets exactly its own, and none is left over or lost (the
  // descriptor check counts them).
  PipeEnd a, b, c;
  std::vector<uint8_t> three = oneWayCarrying(1, 0);
  for (const auto& part : {oneWayCarrying(2, 2), oneWayCarrying(3, 0)}) {
    three.insert(three.end(), part.begin(), part.end());
  }
  peer_->sendBytesWithFds(three, {a.read.get(), b.read.get()});
  peer_->sendBytesWithFds(oneWayCarrying(4, 1), {c.read.get()});
  EXPECT_EQ(delegate_->waitForRun(4).fds, std::vector<ino_t>{c.inode});
  EXPECT_EQ(delegate_->waitForRun(2).fds, (std::vector<ino_t>{a.inode, b.inode}));
  EXPECT_TRUE(delegate_->waitForRun(1).fds.empty());
  EXPECT_TRUE(delegate_->waitForRun(3).fds.empty());
  EXPECT_EQ(delegate_->accepted(), (std::vector<transaction_code_t>{1, 2, 3, 4}));
  EXPECT_NE(link_->readStateForTesting(), SocketLink::ReadState::kFailed);
}

TEST_F(SocketLinkTest, RepliesThatComeInOneReceiveEachReachTheirOwnWaiter) {
  // Eight callers; all the replies come in one message, in the reverse order of the requests:
  // whoever reads them routes every one, and wakes each waiter for its own.
  constexpr transaction_code_t kCallers = 8;
  std::vector<std::future<std::pair<binder_status_t, binder_status_t>>> calls;
  for (transaction_code_t code = 201; code < 201 + kCallers; ++code) calls.push_back(callAsync(code));
  std::vector<Frame> requests(kCallers);
  for (Frame& request : requests) ASSERT_TRUE(peer_->receive(&request));
  std::vector<uint8_t> replies;
  for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
    const std::vector<uint8_t> bytes =
        RawPeer::bytesOf(replyTo(*it, static_cast<binder_status_t>(it->code) + 1000));
    replies.insert(replies.end(), bytes.begin(), bytes.end());
  }
  peer_->sendBytes(replies);
  for (transaction_code_t i = 0; i < kCallers; ++i) {
    ASSERT_EQ(calls[i].wait_for(kGenerous), std::future_status::ready);
    const auto [rc, echoed] = calls[i].get();
    EXPECT_EQ(rc, STATUS_OK);
    EXPECT_EQ(echoed, static_cast<binder_status_t>(1201 + i));
  }
}

TEST_F(SocketLinkTest, ACallReadWithALongOneIsAnsweredWhileThatOneRuns) {
  // One receive brings a call that does not return and a two-way call behind it: the pool
  // thread that read both is busy with the first, and the second is answered all the same.
  std::vector<uint8_t> both = RawPeer::bytesOf(transaction(FakeDelegate::kBlocking, FLAG_ONEWAY));
  const std::vector<uint8_t> second = RawPeer::bytesOf(transaction(301, 0, /*reply_tag=*/9));
  both.insert(both.end(), second.begin(), second.end());
  peer_->sendBytes(both);
  Frame reply;
  EXPECT_TRUE(peer_->receive(&reply));
  EXPECT_EQ(reply.reply_tag, 9u);
  EXPECT_EQ(reply.status, 301);
  EXPECT_EQ(delegate_->waitForRun(FakeDelegate::kBlocking).code, FakeDelegate::kBlocking);
  delegate_->unblock();
}

TEST_F(SocketLinkTest, ACallWithNoLinkStartedReadsItsOwnReply) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  RawPeer peer(ends[1]);
  auto delegate = std::make_shared<FakeDelegate>();
  auto link = SocketLink::create(UniqueFd(ends[0]), Credentials{}, delegate);
  auto call = std::async(std::launch::async, [&] {
    std::unique_ptr<IncomingCall> reply;
    return link->call(transaction(61, 0), &reply);
  });
  Frame request;
  ASSERT_TRUE(peer.receive(&request));
  peer.send(replyTo(request, STATUS_OK));
  ASSERT_EQ(call.wait_for(kGenerous), std::future_status::ready);
  EXPECT_EQ(call.get(), STATUS_OK);
  EXPECT_EQ(link->readStateForTesting(), SocketLink::ReadState::kUnstarted);
  closeAndWaitForEnd(std::move(link));
}

Frame oneWayOf(transaction_code_t code, size_t bytes) {
  Frame frame = transaction(code, FLAG_ONEWAY);
  frame.data = ByteBuffer(std::vector<uint8_t>(bytes, static_cast<uint8_t>(code)));
  return frame;
}

Frame release(uint64_t target) {
  Frame frame;
  frame.kind = FrameKind::kRelease;
  frame.target = target;
  frame.count = 1;
  return frame;
}

TEST_F(SocketLinkTest, NoticesAndOneWayCallsDoNotWaitForAPeerThatIsNotReading) {
  // Far more than the two sockets' buffers hold, far less than the queue's bound: with a
  // blocking write, the sender would be stuck until the peer read or the stall time ran out.
  constexpr transaction_code_t kFrames = 200;
  for (transaction_code_t code = 1; code <= kFrames; ++code) {
    ASSERT_EQ(link_->send(oneWayOf(code, 64 << 10)), STATUS_OK) << code;
    ASSERT_EQ(link_->send(release(code)), STATUS_OK) << code;
  }
  // Once the peer reads, the pool writes the rest, in order.
  for (transaction_code_t code = 1; code <= kFrames; ++code) {
    Frame frame;
    ASSERT_TRUE(peer_->receive(&frame)) << code;
    EXPECT_EQ(frame.kind, FrameKind::kTransaction);
    EXPECT_EQ(frame.code, code);
    ASSERT_EQ(frame.data.size(), size_t{64} << 10);
    EXPECT_EQ(frame.data.data()[0], static_cast<uint8_t>(code));
    ASSERT_TRUE(peer_->receive(&frame)) << code;
    EXPECT_EQ(frame.kind, FrameKind::kRelease);
    EXPECT_EQ(frame.target, code);
  }
  EXPECT_NE(link_->readStateForTesting(), SocketLink::ReadState::kFailed);
}

TEST_F(SocketLinkTest, APeerThatStopsReadingIsCutOffPastTheQueuesBound) {
  auto waiting = callAsync(81);
  Frame request;
  ASSERT_TRUE(peer_->receive(&request));
  constexpr size_t kChunk = size_t{1} << 20;
  const uint64_t bound = FrameLimits::process().max_data + kMaxQueuedExtraBytes;
  binder_status_t rc = STATUS_OK;
  uint64_t sent = 0;
  // The sockets hold a few MiB besides the queue.
  for (int i = 0; rc == STATUS_OK && sent <= bound + (64u << 20); ++i) {
    rc = link_->send(oneWayOf(82, kChunk));
    if (rc == STATUS_OK) sent += kChunk;
  }
  EXPECT_EQ(rc, STATUS_DEAD_OBJECT);
  EXPECT_GE(sent, bound - kChunk);
  EXPECT_EQ(delegate_->waitForFailure(), std::vector<Fault>{Fault::kStalled});
  ASSERT_EQ(waiting.wait_for(kGenerous), std::future_status::ready);
  EXPECT_EQ(waiting.get().first, STATUS_DEAD_OBJECT);
}

TEST_F(SocketLinkTest, APeerThatStopsReadingIsCutOffPastTheStallTime) {
  Shortened shortened;
  auto waiting = callAsync(91);
  Frame request;
  ASSERT_TRUE(peer_->receive(&request));
  // Enough to fill both sockets' buffers, and leave some waiting.
  for (int i = 0; i < 40; ++i) ASSERT_EQ(link_->send(oneWayOf(92, 256 << 10)), STATUS_OK);
  EXPECT_EQ(delegate_->waitForFailure(), std::vector<Fault>{Fault::kStalled});
  ASSERT_EQ(waiting.wait_for(kGenerous), std::future_status::ready);
  EXPECT_EQ(waiting.get().first, STATUS_DEAD_OBJECT);
}

// Polls the link's read state until it is `wanted`, within kGenerous.
bool eventuallyIn(SocketLink& link, SocketLink::ReadState wanted) {
  return eventually([&] { return link.readStateForTesting() == wanted; });
}

TEST_F(SocketLinkTest, AFrameInPiecesIsReadAsItComesWithThePoolFreeMeanwhile) {
  const std::vector<uint8_t> bytes = RawPeer::bytesOf(oneWayOf(101, 100'000));
  // The head, then the data in three pieces: between them the pool has the socket back, and
  // no thread waits on the peer.
  const size_t cuts[] = {40, kFrameHeaderSize + 8 + 1000, 60'000, bytes.size()};
  size_t from = 0;
  for (size_t to : cuts) {
    peer_->sendBytes(std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                                          bytes.begin() + static_cast<std::ptrdiff_t>(to)));
    from = to;
    if (to != bytes.size()) {
      ASSERT_TRUE(eventuallyIn(*link_, SocketLink::ReadState::kPooled));
    }
  }
  EXPECT_EQ(delegate_->waitForRun(101).code, 101u);
}

TEST_F(SocketLinkTest, AFrameNotWholeByItsDeadlineClosesTheLink) {
  Shortened shortened;
  const std::vector<uint8_t> bytes = RawPeer::bytesOf(oneWayOf(111, 1000));
  peer_->sendBytes(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 100));
  EXPECT_EQ(delegate_->waitForFailure(), std::vector<Fault>{Fault::kTimedOut});
}

// How the peer breaks the link, and the fault every end hears.
struct Breakage {
  const char* name;
  bool garbage;  // a header that is not one, else the peer closes its end
  Fault fault;
};

class SocketLinkFailureTest : public SocketLinkTest,
                              public ::testing::WithParamInterface<Breakage> {};

TEST_P(SocketLinkFailureTest, WakesEveryWaiterWithDeadObject) {
  std::vector<std::future<std::pair<binder_status_t, binder_status_t>>> calls;
  for (transaction_code_t code : {71u, 72u, 73u}) calls.push_back(callAsync(code));
  Frame request;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(peer_->receive(&request));
  if (GetParam().garbage) {
    peer_->sendBytes(std::vector<uint8_t>(kFrameHeaderSize, 0xee));
  } else {
    peer_->close();
  }
  for (auto& call : calls) {
    ASSERT_EQ(call.wait_for(kGenerous), std::future_status::ready);
    EXPECT_EQ(call.get().first, STATUS_DEAD_OBJECT);
  }
  EXPECT_EQ(delegate_->waitForFailure(), std::vector<Fault>{GetParam().fault});
  EXPECT_EQ(link_->readStateForTesting(), SocketLink::ReadState::kFailed);
  std::unique_ptr<IncomingCall> reply;
  EXPECT_EQ(link_->call(transaction(74, 0), &reply), STATUS_DEAD_OBJECT);
  EXPECT_EQ(link_->send(transaction(75, FLAG_ONEWAY)), STATUS_DEAD_OBJECT);
}

INSTANTIATE_TEST_SUITE_P(Breakages, SocketLinkFailureTest,
                         ::testing::Values(Breakage{"PeerCloses", false, Fault::kPeerGone},
                                           Breakage{"Garbage", true, Fault::kMalformedFrame}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace binder_host
