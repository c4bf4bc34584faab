#include "transport/socket_link.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/copy_bytes.h"
#include "parcel/buffer_pool.h"
#include "transport/head_storage.h"
#include "transport/socket_io.h"
#include "transport/transaction_id.h"

namespace binder_host {
namespace {

// Enough for most frames whole; a larger table grows it, a larger parcel is read straight into
// its own storage.
constexpr size_t kReceiveBuffer = 64u << 10;
// The kernel's default socket buffer (about 200 KiB) splits a large frame into many rounds of
// write, wake the reader, read; a larger one (as far as the system allows) needs fewer.
constexpr int kSocketBuffer = 4 << 20;
// How long a pool thread that has run a call waits on the socket for the next one before it
// gives the socket back to the pool: longer than a client's turn-around between calls.
constexpr timeval kLinger{0, 1000};

// kStallTimeoutMs, unless a test shortened it: in this process through
// setDeadlinesForTesting(), in one it starts through the hidden BINDER_DEADLINE_MS_FOR_TESTING.
// Read only when a frame comes or goes in pieces.
std::atomic<int>& deadlineMs() {
  static std::atomic<int> ms{[] {
    const char* value = std::getenv("BINDER_DEADLINE_MS_FOR_TESTING");
    char* end = nullptr;
    const long parsed = value != nullptr ? std::strtol(value, &end, 10) : 0;
    return value != nullptr && *end == '\0' && parsed > 0 && parsed <= kStallTimeoutMs
               ? static_cast<int>(parsed)
               : kStallTimeoutMs;
  }()};
  return ms;
}

DeadlineTimer::Clock::duration deadline() {
  return std::chrono::milliseconds(deadlineMs().load(std::memory_order_relaxed));
}

}  // namespace

void SocketLink::setDeadlinesForTesting(std::chrono::milliseconds timeout) noexcept {
  deadlineMs().store(static_cast<int>(timeout.count()), std::memory_order_relaxed);
}

std::shared_ptr<SocketLink> SocketLink::create(UniqueFd socket, Credentials peer,
                                               std::shared_ptr<LinkDelegate> delegate) {
  // Blocking, so that a caller waiting for its reply sleeps in recvmsg itself; every read and
  // write that must not block says so.
  const int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags >= 0) ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK);
  ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  // Before anything is sent: a peer that counts our descriptors once it has our hello must not
  // see the timer's appear later.
  ResumeTimer::instance().prepare();
  DeadlineTimer::instance().prepare();
  std::shared_ptr<SocketLink> link(new SocketLink(std::move(socket), peer, std::move(delegate)));
  // Both ends hold the same bound: room for two of the largest transactions at once.
  link->segments_ = std::make_shared<SegmentTable>(
      2 * link->limits_.max_data,
      [weak = std::weak_ptr<SocketLink>(link)](FrameKind kind, uint32_t id) {
        if (std::shared_ptr<SocketLink> l = weak.lock()) l->sendSegmentNotice(kind, id);
      });
  return link;
}

SocketLink::SocketLink(UniqueFd socket, Credentials peer, std::shared_ptr<LinkDelegate> delegate)
    : socket_(std::move(socket)),
      peer_(peer),
      limits_(FrameLimits::process()),
      send_max_data_(limits_.max_data),
      delegate_(std::move(delegate)),
      rx_(kReceiveBuffer) {}

SocketLink::~SocketLink() {
  if (watch_id_ != 0) ThreadPool::instance().remove(socket_.get(), watch_id_);
  for (const std::shared_ptr<ServedLane>& lane : served_lanes_) {
    ThreadPool::instance().remove(lane->lane.fd(), lane->watch_id);
  }
  if (write_watch_id_ != 0) ThreadPool::instance().removeWriter(socket_.get(), write_watch_id_);
}

void SocketLink::setPeerLimit(uint64_t peer_max_data) {
  if (peer_max_data == 0 || peer_max_data >= limits_.max_data) return;
  send_max_data_.store(peer_max_data, std::memory_order_relaxed);
  // Both ends then hold the same bound on lent memory, as create() sets it.
  segments_->limitBytes(2 * peer_max_data);
}

FrameLimits SocketLink::sendLimits() const {
  FrameLimits limits = limits_;
  limits.max_data = send_max_data_.load(std::memory_order_relaxed);
  return limits;
}

void SocketLink::moveTo(ReadState to) noexcept {
  if (!isLegalMove(state_, to)) {
    std::fprintf(stderr, "binder: socket link moved from read state %d to %d\n",
                 static_cast<int>(state_), static_cast<int>(to));
    std::abort();
  }
  state_ = to;
}

bool SocketLink::nobodyReads() const noexcept {
  return state_ == ReadState::kPooled || state_ == ReadState::kParked ||
         state_ == ReadState::kToWaiter || state_ == ReadState::kToDrain;
}

SocketLink::ReadState SocketLink::readStateForTesting() {
  MutexLock lock(mutex_);
  return state_;
}

bool SocketLink::start() {
  MutexLock lock(mutex_);
  if (state_ != ReadState::kUnstarted) return state_ != ReadState::kFailed;
  if (!ThreadPool::instance().add(socket_.get(), weak_from_this(), &watch_id_)) return false;
  moveTo(ReadState::kPooled);
  registration_ = Registration::kData;
  return true;
}

Fault SocketLink::readFirstFrame(Frame* frame) {
  {
    MutexLock lock(mutex_);
    if (state_ != ReadState::kUnstarted) return Fault::kUnexpectedFrame;
    moveTo(ReadState::kOwnThread);
  }
  bool got = false;
  Fault fault = readFrame(Wait::kStall, frame, &got);
  MutexLock lock(mutex_);
  if (state_ == ReadState::kOwnThread) moveTo(ReadState::kUnstarted);
  return fault;
}

Fault SocketLink::receiveMore(uint8_t* into, size_t length, Wait first, size_t* got) {
  *got = 0;
  Wait how = first;
  int stall_ms = 0;
  if (rx_begun_) {
    // The rest of a frame begun: a pool thread takes what has come and goes; a thread of
    // our own waits, but only until the whole frame's deadline.
    const auto now = DeadlineTimer::Clock::now();
    if (rx_since_ == DeadlineTimer::Clock::time_point{}) rx_since_ = now;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(rx_since_ + deadline() - now);
    if (left.count() <= 0) return Fault::kTimedOut;
    const bool own_thread = first == Wait::kForever || first == Wait::kStall;
    how = own_thread ? Wait::kStall : Wait::kNo;
    stall_ms = static_cast<int>(left.count());
  } else if (first == Wait::kStall) {
    stall_ms = deadlineMs().load(std::memory_order_relaxed);
  }
  Fault fault = Fault::kNone;
  *got = receiveBytes(socket_.get(), into, length, how, stall_ms, &rx_fds_, &fault);
  rx_starved_ = *got == 0 && fault == Fault::kNone;
  // Descriptors beyond what two frames may carry can only come from a faulty peer.
  if (rx_fds_.size() > 2 * size_t{limits_.max_fds}) return Fault::kWrongDescriptorCount;
  if (*got > 0) rx_begun_ = true;
  return fault;
}

Fault SocketLink::fill(size_t need, Wait wait, bool* ready) {
  *ready = rx_end_ - rx_begin_ >= need;
  if (*ready) return Fault::kNone;
  if (rx_.size() - rx_begin_ < need) {
    std::memmove(rx_.data(), rx_.data() + rx_begin_, rx_end_ - rx_begin_);
    rx_end_ -= rx_begin_;
    rx_begin_ = 0;
  }
  while (rx_end_ - rx_begin_ < need) {
    if (rx_end_ == rx_.size()) {
      // Grows as bytes come, never to the size a header claims before they do.
      rx_.resize(std::min(rx_begin_ + need, 2 * rx_.size()));
    }
    size_t n = 0;
    if (Fault fault = receiveMore(rx_.data() + rx_end_, rx_.size() - rx_end_, wait, &n);
        fault != Fault::kNone || n == 0) {
      return fault;
    }
    rx_end_ += n;
  }
  *ready = true;
  return Fault::kNone;
}

Fault SocketLink::readFrame(Wait wait, Frame* frame, bool* got) {
  *got = false;
  rx_starved_ = false;
  rx_begun_ = rx_begun_ || rx_end_ > rx_begin_;
  bool ready = false;
  if (!rx_have_header_) {
    // A frame cut short by the peer's exit is the peer going, not a malformed frame.
    if (Fault fault = fill(kFrameHeaderSize, wait, &ready); fault != Fault::kNone || !ready) {
      return fault;
    }
    if (Fault fault = parseHeader(std::span<const uint8_t, kFrameHeaderSize>(
                                      rx_.data() + rx_begin_, kFrameHeaderSize),
                                  limits_, &rx_header_);
        fault != Fault::kNone) {
      return fault;
    }
    rx_have_header_ = true;
  }
  const FrameHeader& header = rx_header_;
  const size_t head_size = header.headSize();
  if (Fault fault = fill(head_size, wait, &ready); fault != Fault::kNone || !ready) return fault;
  const std::span<const uint8_t> head(rx_.data() + rx_begin_, head_size);
  ByteBuffer data;
  size_t buffered = 0;  // of the data, in rx_ after the head
  if (header.inSegment()) {
    // Descriptors come with the first bytes of their frame, so this frame's are here already.
    if (rx_fds_.size() < header.descriptorCount()) return Fault::kWrongDescriptorCount;
    if (Fault fault = takeSegmentData(header, head, &data); fault != Fault::kNone) return fault;
  } else {
    uint8_t* body = rx_.data() + rx_begin_ + head_size;
    buffered = std::min<size_t>(rx_end_ - rx_begin_ - head_size, header.data_size - rx_data_have_);
    if (rx_data_have_ == 0 && buffered == header.data_size) {
      if (buffered < kMinPooledBuffer) {
        // A small frame read whole, as most are: copied out without clearing first, into a
        // spare buffer of this thread.
        data = ByteBuffer::copyOf({body, buffered});
      } else {
        data = ByteBuffer(BufferPool::take(buffered));
        copyBytes(data.mutableData(), body, buffered);
      }
    } else {
      // The data comes in pieces: it moves out of the receive buffer (which keeps only the
      // head) into storage that grows as the bytes come.
      if (Fault fault = growData(rx_data_have_ + buffered); fault != Fault::kNone) return fault;
      copyBytes(rx_data_.data() + rx_data_have_, body, buffered);
      rx_data_have_ += buffered;
      rx_end_ = rx_begin_ + head_size;
      buffered = 0;
      while (rx_data_have_ < header.data_size) {
        if (rx_data_have_ == rx_data_.size()) {
          if (Fault fault = growData(rx_data_have_ + 1); fault != Fault::kNone) return fault;
        }
        size_t n = 0;
        if (Fault fault = receiveMore(rx_data_.data() + rx_data_have_,
                                      rx_data_.size() - rx_data_have_, wait, &n);
            fault != Fault::kNone || n == 0) {
          return fault;
        }
        rx_data_have_ += n;
      }
      rx_data_.resize(header.data_size);
      data = ByteBuffer(std::move(rx_data_));
      rx_data_ = {};
      rx_data_have_ = 0;
    }
  }
  if (rx_fds_.size() < header.fd_count) return Fault::kWrongDescriptorCount;
  std::vector<UniqueFd> fds;
  fds.reserve(header.fd_count);
  for (uint32_t i = 0; i < header.fd_count; ++i) {
    fds.push_back(std::move(rx_fds_.front()));
    rx_fds_.pop_front();
  }
  const size_t consumed = head_size + buffered;
  const bool drained = rx_begin_ + consumed == rx_end_;
  // Descriptors always come with the first bytes of their frame, so any left over once
  // nothing more is buffered belonged to no frame.
  if (drained && !rx_fds_.empty()) return Fault::kWrongDescriptorCount;
  *got = true;
  // Decoded where it lies in the receive buffer, before the buffer moves on.
  const Fault fault = decodeFrame(head, std::move(data), std::move(fds), limits_, frame);
  rx_begin_ += consumed;
  if (drained) rx_begin_ = rx_end_ = 0;
  rx_have_header_ = false;
  rx_begun_ = rx_end_ > rx_begin_;
  rx_since_ = {};
  if (fault == Fault::kNone && frame->kind == FrameKind::kHello && frame->objects.empty()) {
    // The connecting end's answer to the hello, with its limit: nothing for the session. A
    // peer can only lower what this end sends it.
    *got = false;
    setPeerLimit(frame->count);
    return Fault::kNone;
  }
  if (fault == Fault::kNone && frame->kind == FrameKind::kLaneOpen) {
    *got = false;
    return takeLane(std::move(frame->fds[0]));
  }
  // Lanes carry this one; the main socket never does.
  if (fault == Fault::kNone && frame->kind == FrameKind::kLaneMoved) return Fault::kUnexpectedFrame;
  if (fault == Fault::kNone &&
      (frame->kind == FrameKind::kSegmentFree || frame->kind == FrameKind::kSegmentDrop)) {
    // The link's own notices: nothing for the session.
    *got = false;
    if (frame->target > UINT32_MAX) return Fault::kBadSegment;
    const auto id = static_cast<uint32_t>(frame->target);
    return frame->kind == FrameKind::kSegmentFree ? segments_->freed(id)
                                                  : segments_->dropPeerSegment(id);
  }
  return fault;
}

Fault SocketLink::growData(size_t at_least) {
  // Twice what has come (and a receive buffer's worth), so that the copies add up to no more
  // than the data itself, and a peer gets memory only for bytes it has sent.
  const size_t size = std::min<size_t>(
      rx_header_.data_size, std::max({at_least, 2 * rx_data_have_, kReceiveBuffer}));
  if (size <= rx_data_.size()) return Fault::kNone;
  std::vector<uint8_t> grown = BufferPool::take(size);
  copyBytes(grown.data(), rx_data_.data(), rx_data_have_);
  BufferPool::give(std::move(rx_data_));
  rx_data_ = std::move(grown);
  return Fault::kNone;
}

Fault SocketLink::takeSegmentData(const FrameHeader& header, std::span<const uint8_t> head,
                                  ByteBuffer* data) {
  SegmentRef ref;
  if (Fault fault = parseSegmentRef(head, header, &ref); fault != Fault::kNone) return fault;
  if (ref.new_segment) {
    UniqueFd fd = std::move(rx_fds_.front());
    rx_fds_.pop_front();
    if (Fault fault = segments_->addPeerSegment(ref.id, std::move(fd)); fault != Fault::kNone) {
      return fault;
    }
  }
  return segments_->piece(ref.id, ref.offset, header.data_size, data);
}

void SocketLink::sendSegmentNotice(FrameKind kind, uint32_t id) noexcept {
  Frame notice;
  notice.kind = kind;
  notice.target = id;
  // Lost only with the link, which takes every segment back.
  [[maybe_unused]] binder_status_t rc = write(notice);
}

SocketLink::Waiter* SocketLink::findWaiter(uint64_t tag) {
  for (auto& [waiting_tag, waiter] : waiters_) {
    if (waiting_tag == tag) return waiter;
  }
  return nullptr;
}

void SocketLink::wakeReader() {
  // One is enough: a waiter woken for its reply leaves, and the last to leave gives the socket
  // back (see call()).
  for (auto& [tag, waiter] : waiters_) {
    if (waiter->sleeping && !waiter->hasWork()) {
      // With mutex_ held, the waiter is still in call(): its Wakeup is there.
      waiter->wakeup->wake();
      return;
    }
  }
}

void SocketLink::releaseReadRight(Release how) {
  if (state_ == ReadState::kFailed) return;
  if (state_ == ReadState::kOwnThread && watch_id_ == 0) {
    moveTo(ReadState::kUnstarted);
    return;
  }
  if (want_read_ > 0) {
    moveTo(ReadState::kToWaiter);
    wakeReader();
    return;
  }
  // Frames already in the buffer would wait forever for the socket to turn readable again:
  // a pool thread goes on with them. The start of one still coming waits for its bytes.
  if (rx_end_ > rx_begin_ && !rx_starved_) {
    moveTo(ReadState::kToDrain);
    std::shared_ptr<SocketLink> self = shared_from_this();
    ThreadPool::instance().post([self] { self->drain(); });
    return;
  }
  if (how == Release::kPark) {
    parked_since_ = ResumeTimer::Clock::now();
    if (!timer_watches_) timer_watches_ = ResumeTimer::instance().watch(weak_from_this());
    if (timer_watches_) {
      moveTo(ReadState::kParked);
      return;
    }
  }
  resumePool();
}

void SocketLink::resumePool() {
  moveTo(ReadState::kPooled);
  if (registration_ == Registration::kData) return;
  registration_ = Registration::kData;
  ThreadPool::instance().rearm(socket_.get(), watch_id_);
}

bool SocketLink::resumeIfParkedBefore(ResumeTimer::Clock::time_point cutoff,
                                      ResumeTimer::Clock::time_point* due) noexcept {
  std::deque<std::unique_ptr<IncomingCall>> overdue;
  std::shared_ptr<LinkDelegate> d;
  bool again = false;
  *due = ResumeTimer::Clock::time_point::max();
  {
    MutexLock lock(mutex_);
    if (state_ == ReadState::kParked) {
      if (parked_since_ > cutoff) {
        *due = parked_since_ + kParkedFor;
        again = true;
      } else {
        resumePool();
      }
    }
    if (!pending_.empty()) {
      if (pending_since_ > cutoff) {
        *due = std::min(*due, pending_since_ + kParkedFor);
        again = true;
      } else {
        // The thread that read them is still busy with a call of its own.
        overdue.swap(pending_);
        d = delegate_;
      }
    }
    timer_watches_ = again;
  }
  if (d != nullptr) {
    Calls calls;
    for (std::unique_ptr<IncomingCall>& call : overdue) calls.push(std::move(call));
    post(d, calls, 0);
  }
  return again;
}

void SocketLink::takeReadRight(ReadState as) {
  moveTo(as);
  // This thread reads for itself now; a pool thread woken for the same data would only find
  // the read right taken.
  if (registration_ == Registration::kData) {
    registration_ = Registration::kHangUps;
    ThreadPool::instance().mute(socket_.get(), watch_id_);
  }
}

bool SocketLink::wholeFrameBuffered() const {
  // A frame already begun is read on by readFrame() as it comes, never from the buffer alone.
  if (rx_have_header_) return false;
  const size_t have = rx_end_ - rx_begin_;
  if (have < kFrameHeaderSize) return false;
  FrameHeader header;
  if (parseHeader(std::span<const uint8_t, kFrameHeaderSize>(rx_.data() + rx_begin_,
                                                               kFrameHeaderSize),
                  limits_, &header) != Fault::kNone) {
    return true;
  }
  return have >= header.headSize() + header.inlineDataSize();
}

Fault SocketLink::route(Frame frame, LinkDelegate& d, Calls* calls) {
  const FrameKind kind = frame.kind;
  const uint64_t reply_tag = frame.reply_tag;
  const uint64_t route_tag = frame.route_tag;
  std::unique_ptr<IncomingCall> decoded;
  if (Fault fault = d.accept(std::move(frame), &decoded); fault != Fault::kNone) return fault;
  if (decoded == nullptr) return kind == FrameKind::kReply ? Fault::kUnexpectedFrame : Fault::kNone;
  if (kind != FrameKind::kReply && route_tag == 0) {
    calls->push(std::move(decoded));
    return Fault::kNone;
  }
  std::shared_ptr<Wakeup> wakeup;
  {
    MutexLock lock(mutex_);
    Waiter* waiter = findWaiter(kind == FrameKind::kReply ? reply_tag : route_tag);
    if (waiter == nullptr || (kind == FrameKind::kReply && waiter->reply != nullptr)) {
      return Fault::kUnexpectedFrame;
    }
    if (kind == FrameKind::kReply) {
      waiter->reply = std::move(decoded);
    } else {
      waiter->nested.push_back(std::move(decoded));
    }
    // Held on: once the lock is released, the waiter may see its reply and be gone.
    if (waiter->sleeping) wakeup = waiter->wakeup;
  }
  if (wakeup != nullptr) wakeup->wake();
  return Fault::kNone;
}

bool SocketLink::readBatch(Wait wait, const std::shared_ptr<LinkDelegate>& d, Waiter* me,
                           Calls* calls) {
  Fault fault = Fault::kNone;
  for (Wait how = wait;; how = Wait::kNo) {
    Frame frame;
    bool got = false;
    fault = readFrame(how, &frame, &got);
    if (fault == Fault::kNone && got && d != nullptr) {
      fault = route(std::move(frame), *d, calls);
    }
    // Only what this receive brought: another would cost a system call, most often for
    // nothing, and a caller whose reply came must not wait behind it.
    if (fault != Fault::kNone || !wholeFrameBuffered()) break;
  }
  // A frame begun and not yet whole: its deadline runs while the pool waits for the rest.
  const bool partial = fault == Fault::kNone && rx_starved_ && rx_begun_;
  const DeadlineTimer::Clock::time_point since =
      partial ? rx_since_ : DeadlineTimer::Clock::time_point{};
  bool keep = false;
  {
    MutexLock lock(mutex_);
    partial_since_ = since;
    if (fault == Fault::kNone && state_ != ReadState::kFailed) {
      if (me != nullptr) {
        // A caller with nothing to do yet reads on; no one else would do better.
        keep = !me->hasWork();
        if (!keep) releaseReadRight(Release::kPark);
      } else {
        releaseReadRight(calls->empty() ? Release::kToPool : Release::kPark);
      }
    }
  }
  if (partial) {
    MutexLock lock(out_mutex_);
    watchDeadline(since + deadline());
  }
  if (fault != Fault::kNone) fail(fault);
  return keep;
}

void SocketLink::post(const std::shared_ptr<LinkDelegate>& d, Calls& calls, size_t from) {
  if (d == nullptr) return;
  // Each posted by itself, so that as many pool threads wake at once.
  for (size_t i = from; i < calls.size(); ++i) {
    auto handed = std::make_shared<std::unique_ptr<IncomingCall>>(std::move(calls[i]));
    ThreadPool::instance().post([d, handed] { d->run(std::move(*handed)); });
  }
}

void SocketLink::onReady() noexcept {
  {
    MutexLock lock(mutex_);
    registration_ = Registration::kDisarmed;
  }
  drain();
}

void SocketLink::drain() noexcept {
  for (bool lingering = false;; lingering = true) {
    std::shared_ptr<LinkDelegate> d;
    std::unique_ptr<IncomingCall> call;
    {
      MutexLock lock(mutex_);
      if (lingering && !pending_.empty()) {
        // Read with an earlier call of this thread's, or of another that is still busy. A
        // thread that has just come for the socket reads first: it may be the only one that
        // will (a posted drain, a report of the pool).
        call = std::move(pending_.front());
        pending_.pop_front();
        d = delegate_;
      } else {
        if (!nobodyReads() || (lingering && state_ != ReadState::kParked)) return;
        if (lingering && !ThreadPool::instance().hasIdleThread()) {
          // Another thread would have to wait for this one to come back: the pool reads.
          resumePool();
          return;
        }
        takeReadRight(ReadState::kPoolThread);
        d = delegate_;
      }
    }
    if (call == nullptr) {
      Calls calls;
      try {
        readBatch(lingering && boundLingering() ? Wait::kLinger : Wait::kNo, d, nullptr, &calls);
        if (calls.empty()) return;
        if (calls.size() > 1) keepPending(calls);
      } catch (const std::bad_alloc&) {
        fail(Fault::kIoError);
        return;
      }
      call = std::move(calls[0]);
    }
    if (d != nullptr) d->run(std::move(call));
  }
}

bool SocketLink::boundLingering() noexcept {
  // The socket's receive timeout bounds a lingering read. It is set only once a pool thread
  // first lingers here, because the kernel arms a timer for every blocking read while it is
  // set: a caller waiting for its reply would pay for it on every call (and, where one is set,
  // waits on in poll() when its read times out). One system call per link, not per read.
  if (linger_bounded_.load(std::memory_order_acquire)) return true;
  if (::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &kLinger, sizeof kLinger) != 0) {
    return false;
  }
  linger_bounded_.store(true, std::memory_order_release);
  return true;
}

void SocketLink::keepPending(Calls& calls) {
  MutexLock lock(mutex_);
  if (state_ == ReadState::kFailed) return;
  if (pending_.empty()) pending_since_ = ResumeTimer::Clock::now();
  for (size_t i = 1; i < calls.size(); ++i) pending_.push_back(std::move(calls[i]));
  if (!timer_watches_) timer_watches_ = ResumeTimer::instance().watch(weak_from_this());
  if (!timer_watches_) {
    // Nothing would come back for them if this thread's call runs long: the pool runs them.
    Calls now;
    for (std::unique_ptr<IncomingCall>& call : pending_) now.push(std::move(call));
    pending_.clear();
    std::shared_ptr<LinkDelegate> d = delegate_;
    lock.unlock();
    post(d, now, 0);
  }
}

void SocketLink::pumpForTesting() {
  for (;;) {
    std::shared_ptr<LinkDelegate> d;
    {
      MutexLock lock(mutex_);
      if (state_ != ReadState::kUnstarted) return;
      moveTo(ReadState::kOwnThread);
      d = delegate_;
    }
    Calls calls;
    readBatch(Wait::kForever, d, nullptr, &calls);
    for (size_t i = 0; i < calls.size(); ++i) {
      if (d != nullptr) d->run(std::move(calls[i]));
    }
  }
}

binder_status_t SocketLink::write(Frame& frame) {
  std::vector<uint8_t> head = takeHeadStorage();
  // Empty, as it stays unless something was queued: a vector allocates nothing until then.
  std::vector<Outgoing> finished;
  std::unique_ptr<SharedBytes> lent;
  Fault fault = Fault::kNone;
  {
    MutexLock lock(out_mutex_);
    if (out_failed_) return STATUS_DEAD_OBJECT;
    // Decided with the queue's lock held, so that the frame that carries a segment's
    // descriptor is the first to name it on the wire.
    const SegmentTable::Lending lending =
        frame.data.shared() != nullptr
            ? segments_->lendable(frame.data, frame.fds.size() < limits_.max_fds)
            : SegmentTable::Lending{};
    frame.segment = SegmentRef{lending.id, 0, lending.fd >= 0};
    if (auto rc = encodeHead(frame, sendLimits(), &head); rc != STATUS_OK) return rc;
    if (lending.id != 0) lent = segments_->lend(frame.data);
    if (writing_ || !out_.empty()) {
      // Behind what waits already; whoever holds the write side writes this too.
      fault = queue(head, frame, std::move(lent), lending.fd, 0, false);
    } else {
      writing_ = true;
      lock.unlock();
      size_t done = 0;
      fault = sendFrameBytesNow(socket_.get(), head, frame.data, frame.fds, lending.fd, &done);
      lock.lock();
      if (fault == Fault::kNone && done < head.size() + frame.data.size()) {
        fault = queue(head, frame, std::move(lent), lending.fd, done, true);
      }
      if (fault == Fault::kNone) {
        // Also what others queued while this thread wrote.
        fault = flushLocked(&finished);
      } else {
        writing_ = false;
      }
    }
  }
  keepHeadStorage(head);
  // The bytes are the peer's now, or were copied, or wait in the queue: large storage goes
  // back at once, not when the caller's frame goes (a caller keeps it while it waits for its
  // reply).
  frame.data.reset();
  if (fault != Fault::kNone) {
    fail(fault);
    return STATUS_DEAD_OBJECT;
  }
  return STATUS_OK;
}

Fault SocketLink::queue(std::vector<uint8_t> head, Frame& frame,
                        std::unique_ptr<SharedBytes> lent, int first_fd, size_t done,
                        bool first) {
  const size_t size = head.size() + frame.data.size();
  if (out_.size() >= kMaxQueuedFrames ||
      out_bytes_ + (size - done) > limits_.max_data + kMaxQueuedExtraBytes) {
    return Fault::kStalled;
  }
  Outgoing entry;
  entry.head = std::move(head);
  entry.data = std::move(frame.data);
  // Descriptors go with the first byte: once that is written, the peer has its own copies.
  if (done == 0) entry.fds = std::move(frame.fds);
  entry.lent = std::move(lent);
  entry.first_fd = done == 0 ? first_fd : -1;
  entry.keep_alive = std::move(frame.keep_alive);
  entry.done = done;
  if (first) {
    out_.push_front(std::move(entry));
  } else {
    out_.push_back(std::move(entry));
  }
  out_bytes_ += size - done;
  return Fault::kNone;
}

Fault SocketLink::flushLocked(std::vector<Outgoing>* finished) {
  while (!out_.empty()) {
    // Only the holder of the write side takes entries off the queue, so this one stays put
    // (a deque keeps its elements in place as others queue behind it).
    Outgoing& next = out_.front();
    const size_t before = next.done;
    out_mutex_.unlock();
    Fault fault = sendFrameBytesNow(socket_.get(), next.head, next.data, next.fds, next.first_fd,
                                    &next.done);
    out_mutex_.lock();
    out_bytes_ -= next.done - before;
    if (fault != Fault::kNone) {
      writing_ = false;
      return fault;
    }
    if (next.done > before) stalled_since_ = {};
    if (next.done < next.size()) {
      // The socket is full: the pool goes on once it has room, and the peer gets a deadline.
      writing_ = false;
      if (write_watch_ == nullptr) {
        write_watch_ = std::make_shared<WriteWatch>(weak_from_this());
        if (!ThreadPool::instance().addWriter(socket_.get(), write_watch_, &write_watch_id_)) {
          write_watch_id_ = 0;
          return Fault::kIoError;
        }
      }
      ThreadPool::instance().armWriter(socket_.get(), write_watch_id_);
      if (stalled_since_ == DeadlineTimer::Clock::time_point{}) {
        stalled_since_ = DeadlineTimer::Clock::now();
      }
      watchDeadline(stalled_since_ + deadline());
      return Fault::kNone;
    }
    finished->push_back(std::move(next));
    out_.pop_front();
  }
  writing_ = false;
  stalled_since_ = {};
  return Fault::kNone;
}

void SocketLink::WriteWatch::onReady() noexcept {
  if (std::shared_ptr<SocketLink> link = link_.lock()) link->flush();
}

void SocketLink::flush() noexcept {
  std::vector<Outgoing> finished;
  Fault fault = Fault::kNone;
  {
    MutexLock lock(out_mutex_);
    if (out_failed_ || writing_) return;
    writing_ = true;
    fault = flushLocked(&finished);
  }
  if (fault != Fault::kNone) fail(fault);
}

void SocketLink::watchDeadline(DeadlineTimer::Clock::time_point when) {
  // One watch at a time, unless this deadline comes before the one watched.
  if (deadline_due_ != DeadlineTimer::Clock::time_point{} && deadline_due_ <= when) return;
  if (DeadlineTimer::instance().watch(weak_from_this(), when)) deadline_due_ = when;
}

DeadlineTimer::Clock::time_point SocketLink::onDeadline(DeadlineTimer::Clock::time_point now) noexcept {
  constexpr DeadlineTimer::Clock::time_point kUnset{};
  DeadlineTimer::Clock::time_point reading = DeadlineTimer::kNever;
  {
    MutexLock lock(mutex_);
    if (state_ == ReadState::kFailed) return DeadlineTimer::kNever;
    if (partial_since_ != kUnset) reading = partial_since_ + deadline();
    for (const std::shared_ptr<ServedLane>& lane : served_lanes_) {
      if (lane->partial_since != kUnset) {
        reading = std::min(reading, lane->partial_since + deadline());
      }
    }
  }
  Fault fault = Fault::kNone;
  DeadlineTimer::Clock::time_point next = reading;
  {
    MutexLock lock(out_mutex_);
    const DeadlineTimer::Clock::time_point writing =
        !out_failed_ && stalled_since_ != kUnset ? stalled_since_ + deadline() : DeadlineTimer::kNever;
    if (writing <= now) {
      fault = Fault::kStalled;
    } else if (reading <= now) {
      fault = Fault::kTimedOut;
    }
    next = fault != Fault::kNone ? DeadlineTimer::kNever : std::min(reading, writing);
    deadline_due_ = next == DeadlineTimer::kNever ? kUnset : next;
  }
  if (fault != Fault::kNone) fail(fault);
  return next;
}

binder_status_t SocketLink::send(Frame&& frame) {
  if (frame.kind == FrameKind::kReply && lane_call_count_.load(std::memory_order_acquire) != 0) {
    bool moved = false;
    if (std::shared_ptr<ServedLane> served = laneCallOf(frame.reply_tag, true, &moved)) {
      return replyOnLane(*served, frame, moved);
    }
  }
  if (frame.kind == FrameKind::kTransaction && !frame.isTwoWay() &&
      peer_takes_lanes_.load(std::memory_order_relaxed)) {
    noteOneWayOfThisThread();
  }
  return write(frame);
}

// --- Lanes ------------------------------------------------------------------------------

void SocketLink::noteOneWayOfThisThread() noexcept {
  ThreadLane entry;
  if (!LaneShelf::take([this](const ThreadLane& e) { return e.owner == this; }, &entry)) return;
  entry.one_way_since = true;
  (void)LaneShelf::put(entry);
}

SocketLink::LaneHold::~LaneHold() {
  if (entry.lane == nullptr) return;
  entry.one_way_since = false;  // its call was the thread's latest
  // Not kept (the thread is ending, or has lanes of enough links): closed, which the peer
  // takes as the lane's end.
  (void)LaneShelf::put(entry);
}

SocketLink::LaneHold SocketLink::laneOfThisThread(bool may_open) {
  LaneHold hold;
  ThreadLane entry;
  if (LaneShelf::take([this](const ThreadLane& e) { return e.owner == this; }, &entry)) {
    if (!entry.link.expired() && !entry.one_way_since) {
      hold.entry = std::move(entry);
      return hold;
    }
    if (!entry.link.expired()) {
      // Kept for the next call; this one goes behind the one-way call.
      entry.one_way_since = false;
      (void)LaneShelf::put(entry);
      return hold;
    }
  }
  if (!may_open || lanes_refused_.load(std::memory_order_relaxed)) return hold;
  // Lanes of links that have gone are closed here rather than kept until the thread ends.
  while (LaneShelf::take([](const ThreadLane& e) { return e.link.expired(); }, &entry)) {
    entry = {};
  }
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return hold;
  auto lane = std::make_shared<Lane>(UniqueFd(ends[0]));
  UniqueFd theirs(ends[1]);
  {
    MutexLock lock(mutex_);
    std::erase_if(own_lanes_, [](const std::weak_ptr<Lane>& l) { return l.expired(); });
    if (state_ == ReadState::kFailed || own_lanes_.size() >= kMaxLanesPerLink) return hold;
    // Listed before anything is sent, so that a failure of the link wakes this thread below.
    own_lanes_.push_back(lane);
  }
  Frame open;
  open.kind = FrameKind::kLaneOpen;
  open.fds.push_back(std::move(theirs));
  if (write(open) != STATUS_OK) return hold;
  // The peer's answer on the lane: kLaneMoved of no call when it took it, the lane closed
  // when it had enough.
  Frame answer;
  bool got = false;
  const Fault fault = lane->receive(Wait::kForever, limits_, deadline(), &answer, &got);
  if (fault == Fault::kPeerGone) {
    lanes_refused_.store(true, std::memory_order_relaxed);
    return hold;
  }
  if (fault != Fault::kNone || !got || answer.kind != FrameKind::kLaneMoved ||
      answer.reply_tag != 0) {
    fail(fault != Fault::kNone ? fault : Fault::kUnexpectedFrame);
    return hold;
  }
  hold.entry = ThreadLane{this, weak_from_this(), std::move(lane), false};
  // This thread may have sent one-way calls before it had a lane to note them by: this call
  // goes on the main socket behind them, the next ones on the lane.
  hold.fresh = true;
  return hold;
}

std::optional<Fault> SocketLink::sendOnLane(Lane& lane, Frame& frame) {
  std::vector<uint8_t> head = takeHeadStorage();
  std::optional<Fault> fault;
  if (encodeHead(frame, sendLimits(), &head) == STATUS_OK && Lane::carries(frame, head.size())) {
    fault = lane.send(head, {frame.data.data(), frame.data.size()});
    if (*fault == Fault::kNone) frame.data.reset();
  }
  keepHeadStorage(head);
  return fault;
}

SocketLink::LaneCall SocketLink::callOnLane(Lane& lane, Frame& request, uint64_t tag,
                                            std::unique_ptr<IncomingCall>* reply) {
  const std::optional<Fault> sent = sendOnLane(lane, request);
  // A lane the peer has closed took nothing: the call goes on the main socket.
  if (!sent || *sent == Fault::kPeerGone) return LaneCall::kNotOnLane;
  if (*sent != Fault::kNone) {
    fail(*sent);
    return LaneCall::kFailed;
  }
  Fault fault = Fault::kNone;
  std::shared_ptr<LinkDelegate> d;
  {
    MutexLock lock(mutex_);
    d = delegate_;
  }
  for (;;) {
    Frame frame;
    bool got = false;
    fault = lane.receive(Wait::kForever, limits_, deadline(), &frame, &got);
    if (fault == Fault::kNone && !got) continue;
    if (fault == Fault::kNone && frame.kind == FrameKind::kLaneMoved && frame.reply_tag == tag) {
      return LaneCall::kMoved;
    }
    if (fault == Fault::kNone && (frame.kind != FrameKind::kReply || frame.reply_tag != tag)) {
      fault = Fault::kUnexpectedFrame;
    }
    std::unique_ptr<IncomingCall> decoded;
    if (fault == Fault::kNone && d != nullptr) fault = d->accept(std::move(frame), &decoded);
    if (fault == Fault::kNone && decoded != nullptr) {
      *reply = std::move(decoded);
      return LaneCall::kAnswered;
    }
    // Also a lane shut down because the link failed meanwhile: fail() is said once.
    fail(fault != Fault::kNone ? fault : Fault::kUnexpectedFrame);
    return LaneCall::kFailed;
  }
}

Fault SocketLink::takeLane(UniqueFd socket) {
  int type = 0;
  int domain = 0;
  socklen_t type_size = sizeof type;
  socklen_t domain_size = sizeof domain;
  Credentials other;
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_TYPE, &type, &type_size) != 0 ||
      ::getsockopt(socket.get(), SOL_SOCKET, SO_DOMAIN, &domain, &domain_size) != 0 ||
      type != SOCK_STREAM || domain != AF_UNIX ||
      !peerCredentials(socket.get(), &other.uid, &other.pid)) {
    return Fault::kMalformedFrame;
  }
  // The other end must be the peer's own, made by the process this link serves.
  if (other.uid != peer_.uid || other.pid != peer_.pid) return Fault::kMalformedFrame;
  // A lane is an optimisation: refused (closed, and the peer calls on the main socket) when
  // the descriptors it would take are wanted more for connections.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY &&
      static_cast<rlim_t>(socket.get()) >= files.rlim_cur / 2) {
    return Fault::kNone;
  }
  // Bounds a pool thread's lingering read, as on the main socket.
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &kLinger, sizeof kLinger);
  std::shared_ptr<ServedLane> served;
  try {
    served = std::make_shared<ServedLane>(std::move(socket), weak_from_this());
    MutexLock lock(mutex_);
    // Refused: closed unanswered, and the peer calls on the main socket.
    if (state_ == ReadState::kFailed || served_lanes_.size() >= kMaxLanesPerLink) {
      return Fault::kNone;
    }
    served_lanes_.push_back(served);
  } catch (const std::bad_alloc&) {
    return Fault::kNone;
  }
  // Said before the pool can report the lane: the peer sends nothing on it before this.
  if (served->lane.sendMoved(0) != Fault::kNone) {
    dropLane(served);
    return Fault::kNone;
  }
  MutexLock lock(mutex_);
  if (state_ == ReadState::kFailed) return Fault::kNone;
  if (!ThreadPool::instance().add(served->lane.fd(), served, &served->watch_id)) {
    // Closed with its last holder: the thread on the other end hears the lane end.
    std::erase(served_lanes_, served);
  }
  return Fault::kNone;
}

void SocketLink::ServedLane::onReady() noexcept {
  if (std::shared_ptr<SocketLink> l = link.lock()) l->serveLane(shared_from_this());
}

void SocketLink::serveLane(const std::shared_ptr<ServedLane>& served) noexcept {
  {
    // Also orders this read after the last reader's, which may have been another pool thread.
    MutexLock lock(mutex_);
    if (state_ == ReadState::kFailed) return;
  }
  // As a pool thread does on the main socket: having run a call, it waits a little for the
  // thread's next one (while another pool thread is idle), so that a thread calling again and
  // again costs a send and a receive on each side. Nobody else reads the lane meanwhile: it is
  // given back to the pool only at the end.
  for (bool lingering = false;; lingering = true) {
    if (lingering && !ThreadPool::instance().hasIdleThread()) break;
    Frame frame;
    bool got = false;
    Fault fault = served->lane.receive(lingering ? Wait::kLinger : Wait::kNo, limits_,
                                       deadline(), &frame, &got);
    if (fault == Fault::kPeerGone) {
      // The thread's end closed: the lane's end, not a fault.
      dropLane(served);
      return;
    }
    // A call of the thread that waits on the lane, and not one nested in a call of ours.
    if (fault == Fault::kNone && got &&
        (frame.kind != FrameKind::kTransaction || frame.route_tag != 0 || frame.reply_tag == 0)) {
      fault = Fault::kUnexpectedFrame;
    }
    std::shared_ptr<LinkDelegate> d;
    {
      MutexLock lock(mutex_);
      if (state_ == ReadState::kFailed) return;
      if (fault == Fault::kNone && got) {
        if (std::any_of(lane_calls_.begin(), lane_calls_.end(),
                        [&](const LaneCallRecord& call) { return call.lane == served; })) {
          fault = Fault::kUnexpectedFrame;  // a lane carries one call at a time
        } else {
          try {
            lane_calls_.push_back({frame.reply_tag, served, false});
            lane_call_count_.fetch_add(1, std::memory_order_release);
          } catch (const std::bad_alloc&) {
            fault = Fault::kIoError;
          }
        }
      }
      served->partial_since = fault == Fault::kNone && !got ? served->lane.partialSince()
                                                           : DeadlineTimer::Clock::time_point{};
      d = delegate_;
    }
    if (fault == Fault::kNone && !got) {
      if (served->lane.partialSince() != DeadlineTimer::Clock::time_point{}) {
        MutexLock lock(out_mutex_);
        watchDeadline(served->lane.partialSince() + deadline());
      }
      break;
    }
    std::unique_ptr<IncomingCall> call;
    if (fault == Fault::kNone && d != nullptr) fault = d->accept(std::move(frame), &call);
    if (fault != Fault::kNone) {
      fail(fault);
      return;
    }
    if (call != nullptr) d->run(std::move(call));
  }
  MutexLock lock(mutex_);
  if (state_ != ReadState::kFailed) {
    ThreadPool::instance().rearm(served->lane.fd(), served->watch_id);
  }
}

void SocketLink::dropLane(const std::shared_ptr<ServedLane>& served) noexcept {
  ThreadPool::WatchId id = 0;
  {
    MutexLock lock(mutex_);
    auto it = std::find(served_lanes_.begin(), served_lanes_.end(), served);
    if (it == served_lanes_.end()) return;
    served_lanes_.erase(it);
    const size_t before = lane_calls_.size();
    std::erase_if(lane_calls_, [&](const LaneCallRecord& call) { return call.lane == served; });
    lane_call_count_.fetch_sub(before - lane_calls_.size(), std::memory_order_release);
    id = served->watch_id;
  }
  ThreadPool::instance().remove(served->lane.fd(), id);
}

std::shared_ptr<SocketLink::ServedLane> SocketLink::laneCallOf(uint64_t tag, bool finish,
                                                               bool* moved) {
  MutexLock lock(mutex_);
  for (LaneCallRecord& call : lane_calls_) {
    if (call.tag != tag) continue;
    std::shared_ptr<ServedLane> served = call.lane;
    *moved = call.moved;
    if (finish) {
      call = std::move(lane_calls_.back());
      lane_calls_.pop_back();
      lane_call_count_.fetch_sub(1, std::memory_order_release);
    } else {
      call.moved = true;
    }
    return served;
  }
  return nullptr;
}

binder_status_t SocketLink::replyOnLane(ServedLane& served, Frame& reply, bool moved) {
  const uint64_t tag = reply.reply_tag;
  if (!moved) {
    if (const std::optional<Fault> sent = sendOnLane(served.lane, reply)) {
      // A thread whose end has closed is gone with its process, which the main socket tells.
      if (*sent == Fault::kNone || *sent == Fault::kPeerGone) return STATUS_OK;
      fail(*sent);
      return STATUS_DEAD_OBJECT;
    }
  }
  const binder_status_t rc = write(reply);
  if (rc == STATUS_OK && !moved) moveLaneCall(served, tag);
  return rc;
}

void SocketLink::moveLaneCall(ServedLane& served, uint64_t tag) noexcept {
  const Fault fault = served.lane.sendMoved(tag);
  if (fault != Fault::kNone && fault != Fault::kPeerGone) fail(fault);
}

size_t SocketLink::laneCountForTesting() {
  MutexLock lock(mutex_);
  size_t own = 0;
  for (const std::weak_ptr<Lane>& lane : own_lanes_) if (!lane.expired()) ++own;
  return own + served_lanes_.size();
}

std::shared_ptr<SocketLink::Wakeup> SocketLink::Wakeup::take() {
  std::shared_ptr<Wakeup> wakeup;
  if (!Shelf::take([](const std::shared_ptr<Wakeup>&) { return true; }, &wakeup)) {
    wakeup = std::make_shared<Wakeup>();
  }
  return wakeup;
}

void SocketLink::Wakeup::giveBack(std::shared_ptr<Wakeup>& wakeup) noexcept {
  // Not kept once the thread is ending: freed with the last hold on it.
  (void)Shelf::put(wakeup);
}

binder_status_t SocketLink::call(Frame&& request, std::unique_ptr<IncomingCall>* reply) {
  Waiter me;
  const uint64_t tag = newTransactionId();
  request.reply_tag = tag;
  request.route_tag = IncomingCallScope::routeFor(this);
  // A call while another of this process waits on the link may take this thread's lane.
  bool contended = false;
  {
    MutexLock lock(mutex_);
    if (state_ == ReadState::kFailed) return STATUS_DEAD_OBJECT;
    contended = !waiters_.empty();
    waiters_.emplace_back(tag, &me);
  }
  // With mutex_ held.
  auto leave = [&] {
    mutex_.assertHeld();
    for (auto& waiter : waiters_) {
      if (waiter.first != tag) continue;
      waiter = waiters_.back();
      waiters_.pop_back();
      break;
    }
    if (state_ != ReadState::kToWaiter) return;
    // The socket was handed to the waiters: to another that has nothing to do, else, by the
    // last to leave, back to the pool once it has stayed unused for a while (this thread may
    // well call again at once).
    if (want_read_ == 0) {
      releaseReadRight(Release::kPark);
    } else {
      wakeReader();
    }
  };
  bool sent = false;
  if (request.route_tag == 0 && peer_takes_lanes_.load(std::memory_order_relaxed)) {
    if (LaneHold hold = laneOfThisThread(contended); hold.entry.lane != nullptr && !hold.fresh) {
      const LaneCall how = callOnLane(*hold.entry.lane, request, tag, reply);
      if (how == LaneCall::kAnswered || how == LaneCall::kFailed) {
        MutexLock lock(mutex_);
        leave();
        return how == LaneCall::kAnswered ? STATUS_OK : STATUS_DEAD_OBJECT;
      }
      // kMoved: the rest of the call comes on the main socket, as for any caller.
      sent = how == LaneCall::kMoved;
    }
  }
  if (!sent) {
    if (auto rc = write(request); rc != STATUS_OK) {
      MutexLock lock(mutex_);
      leave();
      return rc;
    }
    // A call nested in one that came on a lane: the thread there waits on its lane, and is
    // told to come over (what is left of its call travels here too).
    if (request.route_tag != 0 && lane_call_count_.load(std::memory_order_acquire) != 0) {
      bool moved = false;
      if (std::shared_ptr<ServedLane> served = laneCallOf(request.route_tag, false, &moved);
          served != nullptr && !moved) {
        moveLaneCall(*served, request.route_tag);
      }
    }
  }
  MutexLock lock(mutex_);
  bool reading = false;  // this thread holds the read right
  for (;;) {
    if (!reading) {
      if (me.reply != nullptr) {
        *reply = std::move(me.reply);
        leave();
        return STATUS_OK;
      }
      if (!me.nested.empty()) {
        std::unique_ptr<IncomingCall> nested = std::move(me.nested.front());
        me.nested.erase(me.nested.begin());
        std::shared_ptr<LinkDelegate> d = delegate_;
        lock.unlock();
        if (d != nullptr) d->run(std::move(nested));
        lock.lock();
        continue;
      }
      if (state_ == ReadState::kFailed) {
        leave();
        return STATUS_DEAD_OBJECT;
      }
      if (nobodyReads() || state_ == ReadState::kUnstarted) {
        takeReadRight(ReadState::kOwnThread);
        reading = true;
      }
    }
    if (reading) {
      std::shared_ptr<LinkDelegate> d = delegate_;
      lock.unlock();
      Calls others;
      // Read until this thread has something to do; calls for others go to the pool at once.
      reading = readBatch(Wait::kForever, d, &me, &others);
      post(d, others, 0);
      lock.lock();
      // A link that failed meanwhile took the read right with it.
      if (state_ == ReadState::kFailed) reading = false;
      continue;
    }
    me.sleeping = true;
    ++want_read_;
    lock.unlock();
    me.wakeup->sleep();
    lock.lock();
    --want_read_;
    me.sleeping = false;
  }
}

void SocketLink::fail(Fault fault) noexcept {
  std::shared_ptr<LinkDelegate> d;
  std::deque<std::unique_ptr<IncomingCall>> unrun;
  std::vector<std::shared_ptr<ServedLane>> served;
  {
    MutexLock lock(mutex_);
    if (state_ == ReadState::kFailed) return;
    moveTo(ReadState::kFailed);
    d = std::move(delegate_);
    unrun.swap(pending_);
    // Threads waiting on their lanes wake now; the peer's lanes are let go below.
    for (const std::weak_ptr<Lane>& own : own_lanes_) {
      if (std::shared_ptr<Lane> lane = own.lock()) lane->shutDown();
    }
    own_lanes_.clear();
    served.swap(served_lanes_);
    lane_calls_.clear();
    lane_call_count_.store(0, std::memory_order_release);
  }
  for (const std::shared_ptr<ServedLane>& lane : served) {
    ThreadPool::instance().remove(lane->lane.fd(), lane->watch_id);
    lane->lane.shutDown();
  }
  served.clear();
  // Their callers hear that the link failed; let go of them without the lock.
  unrun.clear();
  std::deque<Outgoing> unsent;
  {
    MutexLock lock(out_mutex_);
    out_failed_ = true;
    // A writer still at it keeps the entry it writes (it holds a reference to it); the rest
    // goes now, without the lock.
    const std::ptrdiff_t kept = writing_ && !out_.empty() ? 1 : 0;
    unsent.assign(std::make_move_iterator(out_.begin() + kept),
                  std::make_move_iterator(out_.end()));
    out_.erase(out_.begin() + kept, out_.end());
    out_bytes_ = kept != 0 ? out_.front().size() - out_.front().done : 0;
  }
  unsent.clear();
  // Wakes every thread that waits on the socket, here and in the pool.
  ::shutdown(socket_.get(), SHUT_RDWR);
  segments_->close();
  std::vector<std::shared_ptr<Wakeup>> waiting;
  {
    MutexLock lock(mutex_);
    try {
      for (auto& [tag, waiter] : waiters_) waiting.push_back(waiter->wakeup);
    } catch (const std::bad_alloc&) {
      // Woken under the lock then: each waiter is still in call() while it is held.
      waiting.clear();
      for (auto& [tag, waiter] : waiters_) waiter->wakeup->wake();
    }
  }
  for (const std::shared_ptr<Wakeup>& wakeup : waiting) wakeup->wake();
  if (d != nullptr) d->onLinkFailed(fault);
}

void SocketLink::close(Fault fault) noexcept { fail(fault); }

}  // namespace binder_host
