// What the tests of the socket link share: a fake delegate that answers calls, and a raw peer
// that speaks frames in their wire form on the other end of a socket pair.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "transport/socket_link.h"

namespace binder_host {

using namespace std::chrono_literals;

// Waits are generous: the test machine may be a loaded two-CPU VM. Nothing waits this long
// when the code is right.
constexpr auto kGenerous = 10s;

struct FakeCall : IncomingCall {
  explicit FakeCall(Frame f) : frame(std::move(f)) {}
  Frame frame;
};

// Hands every call and reply to the link as it is, and answers each two-way call with a reply
// that repeats its code in `status`.
class FakeDelegate final : public LinkDelegate {
 public:
  // The tests hold the link themselves.
  void attach(std::shared_ptr<Link>, const LinkDelegate*) override {}
  Fault accept(Frame&& frame, std::unique_ptr<IncomingCall>* call) override {
    {
      std::lock_guard lock(mutex_);
      accepted_.push_back(frame.code);
    }
    if (frame.kind == FrameKind::kTransaction || frame.kind == FrameKind::kReply) {
      *call = std::make_unique<FakeCall>(std::move(frame));
    }
    return Fault::kNone;
  }

  void run(std::unique_ptr<IncomingCall> call) override {
    Frame& frame = static_cast<FakeCall&>(*call).frame;
    std::vector<ino_t> fds;
    for (const UniqueFd& fd : frame.fds) {
      struct stat st {};
      fds.push_back(::fstat(fd.get(), &st) == 0 ? st.st_ino : 0);
    }
    {
      std::lock_guard lock(mutex_);
      ran_.push_back({frame.code, std::this_thread::get_id(), std::move(fds)});
    }
    changed_.notify_all();
    if (frame.code == kBlocking) {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, kGenerous, [&] { return unblocked_; });
    }
    if (frame.isTwoWay()) {
      Frame reply;
      reply.kind = FrameKind::kReply;
      reply.reply_tag = frame.reply_tag;
      reply.status = static_cast<binder_status_t>(frame.code);
      std::shared_ptr<SocketLink> l = link.lock();
      if (frame.code == kLargeReply) {
        reply.status = STATUS_OK;  // only a successful reply carries a parcel
        reply.data = ByteBuffer(std::vector<uint8_t>(kLargeReplyBytes, 0x6c));
      } else if (frame.code == kCallBack && l != nullptr) {
        // Calls the caller back while its call is served; the answer adds what that said.
        Frame nested;
        nested.kind = FrameKind::kTransaction;
        nested.target = 1;
        nested.code = kCalledBack;
        std::unique_ptr<IncomingCall> answer;
        // As a session serves a call: what it calls meanwhile goes to the thread that waits.
        IncomingCallScope scope(l.get(), frame.reply_tag, true);
        EXPECT_EQ(l->call(std::move(nested), &answer), STATUS_OK);
        if (answer != nullptr) reply.status += static_cast<FakeCall&>(*answer).frame.status;
      }
      if (l != nullptr) {
        EXPECT_EQ(l->send(std::move(reply)), STATUS_OK);
      }
    }
  }

  void onLinkFailed(Fault fault) override {
    {
      std::lock_guard lock(mutex_);
      faults_.push_back(fault);
    }
    changed_.notify_all();
  }

  // A call with this code runs until unblock().
  static constexpr transaction_code_t kBlocking = 900;
  // A call with this code is answered STATUS_OK with kLargeReplyBytes of data.
  static constexpr transaction_code_t kLargeReply = 901;
  static constexpr size_t kLargeReplyBytes = 8192;
  // A call with this code makes a call with kCalledBack on the same link while it is served,
  // and answers with its own code plus what that call answered.
  static constexpr transaction_code_t kCallBack = 902;
  static constexpr transaction_code_t kCalledBack = 3;
  void unblock() {
    {
      std::lock_guard lock(mutex_);
      unblocked_ = true;
    }
    changed_.notify_all();
  }

  struct Ran {
    transaction_code_t code;
    std::thread::id thread;
    std::vector<ino_t> fds;  // of the descriptors it carried
  };
  // The codes of the frames accepted so far, in the order they were.
  std::vector<transaction_code_t> accepted() {
    std::lock_guard lock(mutex_);
    return accepted_;
  }
  // The call with `code` once it has run.
  Ran waitForRun(transaction_code_t code) {
    std::unique_lock lock(mutex_);
    Ran found{0, {}, {}};
    changed_.wait_for(lock, kGenerous, [&] {
      for (const Ran& r : ran_) {
        if (r.code == code) found = r;
      }
      return found.code == code;
    });
    return found;
  }
  std::vector<Fault> waitForFailure() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kGenerous, [&] { return !faults_.empty(); });
    return faults_;
  }

  std::weak_ptr<SocketLink> link;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<transaction_code_t> accepted_;
  std::vector<Ran> ran_;
  std::vector<Fault> faults_;
  bool unblocked_ = false;
};

// The raw end: frames in and out in their wire form, each read bounded by kGenerous.
class RawPeer {
 public:
  explicit RawPeer(int fd) : fd_(fd) {}

  // The wire bytes of `frame` (no descriptors).
  static std::vector<uint8_t> bytesOf(const Frame& frame) {
    std::vector<uint8_t> head;
    EXPECT_EQ(encodeHead(frame, FrameLimits::process(), &head), STATUS_OK);
    head.insert(head.end(), frame.data.data(), frame.data.data() + frame.data.size());
    return head;
  }
  void sendBytes(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(::write(fd_.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // `bytes` in one message, with `fds` beside them.
  void sendBytesWithFds(const std::vector<uint8_t>& bytes, const std::vector<int>& fds) {
    iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* header = CMSG_FIRSTHDR(&msg);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
    ASSERT_EQ(::sendmsg(fd_.get(), &msg, 0), static_cast<ssize_t>(bytes.size()));
  }
  void send(const Frame& frame) { sendBytes(bytesOf(frame)); }

  // The next frame the link wrote; false when none came in time or it did not decode.
  bool receive(Frame* frame) {
    std::vector<uint8_t> head(kFrameHeaderSize);
    if (!readExactly(head.data(), head.size())) return false;
    FrameHeader header;
    if (parseHeader(std::span<const uint8_t, kFrameHeaderSize>(head.data(), kFrameHeaderSize),
                    FrameLimits::process(), &header) != Fault::kNone) {
      return false;
    }
    head.resize(header.headSize());
    std::vector<uint8_t> data(header.inlineDataSize());
    if (!readExactly(head.data() + kFrameHeaderSize, head.size() - kFrameHeaderSize) ||
        !readExactly(data.data(), data.size())) {
      return false;
    }
    return decodeFrame(head, ByteBuffer(std::move(data)), {}, FrameLimits::process(), frame) ==
           Fault::kNone;
  }

  void close() { fd_.reset(); }

 private:
  bool readExactly(uint8_t* into, size_t size) {
    for (size_t have = 0; have < size;) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kGenerous).count())) != 1) {
        return false;
      }
      const ssize_t n = ::read(fd_.get(), into + have, size - have);
      if (n <= 0) return false;
      have += static_cast<size_t>(n);
    }
    return true;
  }

  UniqueFd fd_;
};

Frame transaction(transaction_code_t code, binder_flags_t flags, uint64_t reply_tag = 0,
                  uint64_t route_tag = 0) {
  Frame frame;
  frame.kind = FrameKind::kTransaction;
  frame.target = 1;
  frame.code = code;
  frame.flags = flags;
  frame.reply_tag = reply_tag;
  frame.route_tag = route_tag;
  frame.data = ByteBuffer({1, 2, 3, 4});
  return frame;
}

Frame replyTo(const Frame& request, binder_status_t status) {
  Frame reply;
  reply.kind = FrameKind::kReply;
  reply.reply_tag = request.reply_tag;
  reply.status = status;
  return reply;
}

// The link's deadlines, short while it lives.
struct Shortened {
  Shortened() { SocketLink::setDeadlinesForTesting(300ms); }
  ~Shortened() { SocketLink::setDeadlinesForTesting(std::chrono::milliseconds(kStallTimeoutMs)); }
};

// Whether `condition` holds within kGenerous.
template <typename Condition>
bool eventually(Condition condition) {
  const auto until = std::chrono::steady_clock::now() + kGenerous;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Closes `link` and waits until nothing holds it any more: pool threads may still hold it for a
// moment, and its socket must be closed by the test's end, as the descriptor check sees it.
inline void closeAndWaitForEnd(std::shared_ptr<SocketLink> link) {
  link->close(Fault::kClosed);
  std::weak_ptr<SocketLink> weak = link;
  link.reset();
  EXPECT_TRUE(eventually([&] { return weak.expired(); }))
      << "something kept the link after it closed";
}

// A started link on one end of a socket pair, with a fake delegate, and the peer played by
// hand on the other end (`peer_`).
class LinkBesideRawPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    peer_ = std::make_unique<RawPeer>(ends[1]);
    link_ = SocketLink::create(UniqueFd(ends[0]), Credentials{::getuid(), ::getpid()}, delegate_);
    delegate_->link = link_;
    ASSERT_TRUE(link_->start());
  }
  void TearDown() override { closeAndWaitForEnd(std::move(link_)); }

  std::unique_ptr<RawPeer> peer_;
  std::shared_ptr<FakeDelegate> delegate_ = std::make_shared<FakeDelegate>();
  std::shared_ptr<SocketLink> link_;
};

}  // namespace binder_host
