// A link over a connected Unix-domain stream socket between two processes.
//
// Both directions share the socket. Whichever thread needs to read takes the read right: a
// thread waiting for its reply reads for itself (no hand-off when the next frame is its own
// reply), and while none waits, the thread pool reads. A reader takes everything that one
// receive brought and decodes every whole frame of it in arrival order; then each reply goes to
// the thread that waits for it, a call nested in one of ours to the thread that made ours (each
// woken by itself, so wake-ups issued together overlap); a waiting caller posts the other calls
// to the pool, and a pool thread runs them: the first at once, the rest after it (see below).
// A caller still without its reply goes on reading; one that has it hands the read right to
// one other waiter, not to all of them.
//
// A reader that will read again soon parks the socket rather than rearm the pool's
// registration (see resume_timer.h): a caller between its calls, and a pool thread that runs
// the call it read and then lingers for the next one (while another pool thread is idle), so
// that a call repeated back and forth costs a send and a receive on each side, as a bare
// socket would. A pool thread that read several calls at once keeps the others pending and
// runs them one after the other: waking another thread (tens of microseconds across CPUs)
// costs more than a small call, and calls that come while it runs wait in the socket for its
// next read.
// So that a long call holds up no other, the resume timer posts to the pool what has stayed
// pending for kParkedFor, as it gives a socket parked that long back to the pool.
//
// One socket has one reader at a time, so the replies of many threads of one process would all
// come through it, each then woken by the reader. A thread of the connecting end that calls
// while another already waits opens a lane instead (see lane.h): a socket of its own, on which
// its plain two-way calls and their replies travel and the peer's send wakes it directly; the
// peer reads each lane on a pool thread of its own. The first call of a lane still takes the
// main socket, as does a thread's next two-way call after a one-way one, so that one thread's
// calls keep their order.
//
// A large parcel's bytes travel in a shared segment rather than through the socket (see
// segment_table.h): the writer lends the segment, the reader maps the peer's; the notices
// about segments (kSegmentFree, kSegmentDrop) are the link's own and never reach the session.
//
// Who reads the socket is a state (ReadState below); what the pool waits for on it follows from
// the state (Registration). The legal moves:
//
//   from            to                  when
//   kUnstarted      kPooled             start()
//   kUnstarted      kOwnThread          readFirstFrame(), pumpForTesting() or a call reads
//   kOwnThread      kUnstarted          ... and stops, before start()
//   kPooled         kPoolThread         the pool reports the socket readable (onReady)
//   kPooled         kOwnThread          a caller waiting for its reply reads for itself
//   kPoolThread,    kPooled             a reader gives the socket back to the pool (also when
//   kOwnThread                          the resume timer cannot take it)
//                   kParked             ... means to read again soon (see resume_timer.h)
//                   kToWaiter           ... while callers wait: the one woken for it takes it
//                   kToDrain            ... with frames left in the buffer: a posted drain
//                                       takes them, as no report would come for them
//   kParked         kPooled             the resume timer finds it parked for kParked
//   kParked,        kPoolThread         a pool thread lingers for the next call, is told of a
//   kToWaiter,                          hang-up, or runs the posted drain
//   kToDrain
//   kParked,        kOwnThread          a waiting caller reads for itself
//   kToWaiter,
//   kToDrain
//   kToWaiter       kParked, kPooled,   the last waiter leaves without reading (its reply
//                   kToDrain            came meanwhile)
//   any but kFailed kFailed             the link fails; final
//
// The pool's registration waits for data (kData) exactly in kPooled; a thread that takes the
// socket from kPooled leaves it waiting for hang-ups only (kHangUps), and a report disarms it
// (kDisarmed) until the socket is given back.
//
// Reading never ties a pool thread to the peer: a pool thread reads what has come of a frame
// and gives the socket back, the frame staying in the link until the rest comes; the memory
// kept for it grows with the bytes that came, not with the size its header claims. The whole
// frame must come within kStallTimeoutMs of when it was first found incomplete (the deadline
// timer cuts off a peer that stops in the middle); a caller reading its own reply waits for
// the rest, up to the same deadline.
//
// Writing never waits for the peer. A frame goes straight to the socket when nothing waits
// before it; what the socket cannot take now waits in the link's queue, in order, and whoever
// holds the write side goes on with it: the thread that wrote, else a pool thread once the
// socket has room. The queue is bounded (kMaxQueuedFrames, the largest frame plus
// kMaxQueuedExtraBytes), and the socket must take some of it within kStallTimeoutMs; past
// either, the peer is cut off as stalled (every waiting call returns STATUS_DEAD_OBJECT). So
// dropping a reference (a release notice), freeing a parcel (a segment notice), a one-way call
// and a reply never wait on the peer; a two-way call waits for its reply only.
//
// Thread-safe. Lives while its delegate or a thread using it holds it; the pool's reports name
// its registration, so one that arrives after the link has gone is dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_shelf.h"
#include "base/unique_fd.h"
#include "runtime/deadline_timer.h"
#include "runtime/resume_timer.h"
#include "runtime/thread_pool.h"
#include "transport/frame_codec.h"
#include "transport/lane.h"
#include "transport/link.h"
#include "transport/segment_table.h"
#include "transport/socket_io.h"

namespace binder_host {

class SocketLink final : public Link,
                         public ThreadPool::Watch,
                         public ResumeTimer::Parked,
                         public DeadlineTimer::Due,
                         public std::enable_shared_from_this<SocketLink> {
 public:
  // Who may read the socket; see the table above.
  enum class ReadState : uint8_t {
    kUnstarted,   // not yet handed to the pool
    kPooled,      // nobody reads; the pool waits for data
    kPoolThread,  // a pool thread reads
    kOwnThread,   // a thread outside the pool reads: a caller waiting for its reply, or the
                  // first frame's reader before start()
    kParked,      // nobody reads, and the pool does not wait for data: the resume timer
                  // gives it back unless a reader takes it first
    kToWaiter,    // nobody reads; a caller that waits to read takes it
    kToDrain,     // nobody reads; a posted pool task reads what the buffer holds
    kFailed,      // final
  };
  enum class Registration : uint8_t { kDisarmed, kHangUps, kData };
  // Whether the table above allows `from` -> `to`.
  static constexpr bool isLegalMove(ReadState from, ReadState to) noexcept;

  // Takes over `socket` (made blocking here); `peer` as the kernel reported it.
  static std::shared_ptr<SocketLink> create(UniqueFd socket, Credentials peer,
                                            std::shared_ptr<LinkDelegate> delegate);
  ~SocketLink() override;

  // Reads the first frame before the link serves anything (a client reads the service's
  // hello this way), waiting up to kStallTimeoutMs.
  [[nodiscard]] Fault readFirstFrame(Frame* frame);
  // Hands the socket to the thread pool, which reads it whenever no caller does.
  [[nodiscard]] bool start();

  // Reads and serves frames on the calling thread until the peer stops sending or the link
  // fails, for a fuzz target that runs without the pool. The link must not be started.
  void pumpForTesting();
  ReadState readStateForTesting();

  [[nodiscard]] binder_status_t call(Frame&& request, std::unique_ptr<IncomingCall>* reply) override;
  [[nodiscard]] binder_status_t send(Frame&& frame) override;
  void close(Fault fault) noexcept override;
  Credentials peer() const override { return peer_; }
  std::shared_ptr<SharedBytesSource> sharedBytes() const override { return segments_; }
  uint64_t maxSendData() const override {
    return send_max_data_.load(std::memory_order_relaxed);
  }
  // The peer's BINDER_TRANSACTION_LIMIT, from its hello: frames to it, and the shared memory
  // lent to it, keep to the lower of the two ends' limits from now on. 0 (a peer that did not
  // say) changes nothing. Call before anything but the hello is sent.
  void setPeerLimit(uint64_t peer_max_data);
  // The peer's hello said that it takes lanes: from now on a thread of this end that calls
  // while another already waits may open one (see lane.h).
  void setPeerTakesLanes() noexcept { peer_takes_lanes_.store(true, std::memory_order_relaxed); }
  // The lanes open on this link now: this end's own, or the peer's it serves.
  size_t laneCountForTesting();
  void onReady() noexcept override;
  bool resumeIfParkedBefore(ResumeTimer::Clock::time_point cutoff,
                            ResumeTimer::Clock::time_point* due) noexcept override;
  DeadlineTimer::Clock::time_point onDeadline(DeadlineTimer::Clock::time_point now) noexcept override;

  // Shortens how long a peer may leave the link's writes waiting, and take to send a frame,
  // for every link of the process from now on.
  static void setDeadlinesForTesting(std::chrono::milliseconds timeout) noexcept;

 private:
  // What a thread in call() sleeps on: one per thread, and shared, so that whoever wakes it
  // may do so after letting go of mutex_ (when the thread may have left the call, or ended),
  // and the woken thread does not wake only to wait for that lock. A wake that comes late only
  // makes the thread's next sleep look again.
  class Wakeup {
   public:
    // This thread's, from its shelf (readable also from the destructors that run as the thread
    // or the process ends, when a thread_local would be gone); a new one when it has none.
    static std::shared_ptr<Wakeup> take();
    // Back on this thread's shelf for its next call.
    static void giveBack(std::shared_ptr<Wakeup>& wakeup) noexcept;
    void wake() noexcept {
      if (pending_.exchange(1, std::memory_order_release) == 0) pending_.notify_one();
    }
    void sleep() noexcept {
      while (pending_.exchange(0, std::memory_order_acquire) == 0) {
        pending_.wait(0, std::memory_order_acquire);
      }
    }

   private:
    using Shelf = ThreadShelf<std::shared_ptr<Wakeup>, 1, Wakeup>;
    std::atomic<uint32_t> pending_{0};
  };
  // A thread in call(), on its own stack; touched only under mutex_.
  struct Waiter {
    Waiter() : wakeup(Wakeup::take()) {}
    ~Waiter() { Wakeup::giveBack(wakeup); }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    std::unique_ptr<IncomingCall> reply;
    std::vector<std::unique_ptr<IncomingCall>> nested;  // oldest first
    // Woken when a reply or nested call comes for it, when it is to take the read right, and
    // when the link fails: only this thread wakes for what is this thread's.
    std::shared_ptr<Wakeup> wakeup;
    bool sleeping = false;  // counted in want_read_
    bool hasWork() const { return reply != nullptr || !nested.empty(); }
  };
  // The calls one read brought for other threads than the waiting ones, in arrival order. The
  // first is held inline: most reads bring one at most, and it costs no allocation.
  class Calls {
   public:
    void push(std::unique_ptr<IncomingCall> call) {
      if (size_++ == 0) {
        first_ = std::move(call);
      } else {
        rest_.push_back(std::move(call));
      }
    }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::unique_ptr<IncomingCall>& operator[](size_t i) { return i == 0 ? first_ : rest_[i - 1]; }

   private:
    size_t size_ = 0;
    std::unique_ptr<IncomingCall> first_;
    std::vector<std::unique_ptr<IncomingCall>> rest_;
  };

  // A frame, or the rest of one, that waits for the socket to take it.
  struct Outgoing {
    std::vector<uint8_t> head;
    ByteBuffer data;
    std::vector<UniqueFd> fds;
    std::unique_ptr<SharedBytes> lent;  // keeps first_fd open
    int first_fd = -1;
    std::vector<StrongRef> keep_alive;
    size_t done = 0;  // bytes of head and data written
    size_t size() const { return head.size() + data.size(); }
  };
  // Reports the socket writable to the link, on a pool thread.
  class WriteWatch final : public ThreadPool::Watch {
   public:
    explicit WriteWatch(std::weak_ptr<SocketLink> link) : link_(std::move(link)) {}
    void onReady() noexcept override;

   private:
    const std::weak_ptr<SocketLink> link_;
  };

  // A lane of the peer's that this end serves: read by a pool thread, one call at a time.
  struct ServedLane final : ThreadPool::Watch, std::enable_shared_from_this<ServedLane> {
    ServedLane(UniqueFd socket, std::weak_ptr<SocketLink> owner)
        : lane(std::move(socket)), link(std::move(owner)) {}
    void onReady() noexcept override;
    Lane lane;
    const std::weak_ptr<SocketLink> link;
    ThreadPool::WatchId watch_id = 0;  // set once, before the first report
    DeadlineTimer::Clock::time_point partial_since{};  // of a frame begun on it
  };
  // A call that came on a served lane and is not answered yet.
  struct LaneCallRecord {
    uint64_t tag = 0;
    std::shared_ptr<ServedLane> lane;
    bool moved = false;  // what is left of it goes on the main socket
  };
  // A lane of this end's on its thread's shelf.
  struct ThreadLane {
    const SocketLink* owner = nullptr;
    std::weak_ptr<SocketLink> link;
    std::shared_ptr<Lane> lane;
    // The thread sent a one-way call on the link since: its next two-way call goes on the
    // main socket behind it, so that one thread's calls keep their order.
    bool one_way_since = false;
  };
  using LaneShelf = ThreadShelf<ThreadLane, 4, ThreadLane>;
  // How a call on this thread's lane ended.
  enum class LaneCall { kAnswered, kMoved, kNotOnLane, kFailed };
  // This thread's lane of this link, off its shelf for one call and put back after.
  struct LaneHold {
    LaneHold() = default;
    LaneHold(LaneHold&&) = default;
    LaneHold& operator=(LaneHold&&) = default;
    ~LaneHold();
    ThreadLane entry;    // its lane null when the thread has none for this call
    bool fresh = false;  // opened for this call
  };

  SocketLink(UniqueFd socket, Credentials peer, std::shared_ptr<LinkDelegate> delegate);
  // What a frame sent now must keep to: this end's limits, with the peer's limit on data.
  FrameLimits sendLimits() const;
  // This thread's lane of this link, opened now when `may_open` and there is none; none when
  // the peer refused one or takes none, or too many are open.
  LaneHold laneOfThisThread(bool may_open);
  // A one-way call of this thread: its next two-way call goes behind it, on the main socket.
  void noteOneWayOfThisThread() noexcept;
  // Sends `frame` on `lane` when a lane may carry it (its bytes let go once sent): how the
  // send went, or nullopt (nothing sent) when it must take the main socket.
  std::optional<Fault> sendOnLane(Lane& lane, Frame& frame);
  // Sends `request` (reply_tag `tag`) on `lane` and waits there for the reply.
  LaneCall callOnLane(Lane& lane, Frame& request, uint64_t tag,
                      std::unique_ptr<IncomingCall>* reply);
  // kLaneOpen: takes `socket` as a lane to serve, or closes it when this end has enough;
  // a fault for a descriptor that is not the peer's socket.
  [[nodiscard]] Fault takeLane(UniqueFd socket);
  // A pool thread reads `served` and runs the call it brings.
  void serveLane(const std::shared_ptr<ServedLane>& served) noexcept;
  void dropLane(const std::shared_ptr<ServedLane>& served) noexcept;
  // The served lane whose call has `tag`, if any, and in *moved whether the rest of that call
  // went to the main socket already. `finish`: the call is answered (its entry goes);
  // otherwise the rest of it goes to the main socket from now on.
  std::shared_ptr<ServedLane> laneCallOf(uint64_t tag, bool finish, bool* moved);
  // A reply to a call that came on `served`: on the lane when it may go there, else on the
  // main socket with the lane told so.
  binder_status_t replyOnLane(ServedLane& served, Frame& reply, bool moved);
  // Tells the thread waiting on `served` that what is left of its call `tag` comes on the
  // main socket.
  void moveLaneCall(ServedLane& served, uint64_t tag) noexcept;
  [[nodiscard]] binder_status_t write(Frame& frame);
  // `frame` with its head (and the segment lent for it) waits in the queue; kStalled past its
  // bounds.
  [[nodiscard]] Fault queue(std::vector<uint8_t> head, Frame& frame,
                            std::unique_ptr<SharedBytes> lent, int first_fd, size_t done,
                            bool first) BINDER_REQUIRES(out_mutex_);
  // With the write side taken: writes what the queue holds until it is empty or the socket
  // full, then gives the write side up. Releases out_mutex_ while it writes. Written entries
  // go to *finished, for the caller to let go of without the lock.
  [[nodiscard]] Fault flushLocked(std::vector<Outgoing>* finished) BINDER_REQUIRES(out_mutex_);
  // The socket has room again: a pool thread writes on.
  void flush() noexcept;
  // With the read right held: reads one frame and decodes it. kNone with nothing read when
  // `wait` is kNo and the socket is empty, when the frame was the link's own notice, or when
  // only part of it has come (rx_starved_): a pool thread reads what has come and leaves the
  // rest for later, while a thread of our own waits for it, until the frame's deadline.
  [[nodiscard]] Fault readFrame(Wait wait, Frame* frame, bool* got);
  // With the read right held: up to `length` bytes into `into`, waiting as `first` says for a
  // frame's first bytes and as readFrame() says for the rest.
  [[nodiscard]] Fault receiveMore(uint8_t* into, size_t length, Wait first, size_t* got);
  // With the read right held: `need` bytes from rx_begin_ in rx_, or *ready false.
  [[nodiscard]] Fault fill(size_t need, Wait wait, bool* ready);
  // With the read right held: room for at least `at_least` bytes of the inline data coming.
  [[nodiscard]] Fault growData(size_t at_least);
  // The deadline timer asks this link at `when`.
  void watchDeadline(DeadlineTimer::Clock::time_point when) BINDER_REQUIRES(out_mutex_);
  // How a reader gives the read right up: parked, when it means to read again soon; or back
  // to the pool.
  enum class Release { kPark, kToPool };
  // With the read right held and `d` the delegate: reads what has come (a receive only when
  // no whole frame is buffered), then decodes and routes every whole frame buffered, in arrival
  // order: replies and nested calls to their waiters, other calls to *calls. Then `me` (a
  // caller, or null for a pool thread) keeps the read right while it has nothing to do, and
  // returns true; otherwise the read right is given up (parked by a caller, and by a pool
  // thread that has calls to run; given to the pool by one that has none).
  bool readBatch(Wait wait, const std::shared_ptr<LinkDelegate>& d, Waiter* me, Calls* calls);
  // Whether the buffer holds the whole of the next frame (or a header readFrame() refuses),
  // so that reading it needs no receive.
  bool wholeFrameBuffered() const;
  // Hands the frame to `d` and routes what it decoded; kUnexpectedFrame for a reply or nested
  // call that nobody waits for.
  [[nodiscard]] Fault route(Frame frame, LinkDelegate& d, Calls* calls);
  // Posts `calls` from `from` on to the pool, each to run there.
  void post(const std::shared_ptr<LinkDelegate>& d, Calls& calls, size_t from);
  // All but the first of `calls`, read at once by a pool thread, wait in pending_ for it to
  // run them after its first, or for the resume timer to post them once they have waited
  // kParkedFor.
  void keepPending(Calls& calls);
  Waiter* findWaiter(uint64_t tag) BINDER_REQUIRES(mutex_);  // null when none waits
  // Wakes one sleeping waiter that has nothing to do, to take the read right.
  void wakeReader() BINDER_REQUIRES(mutex_);
  // Aborts on a move the table forbids.
  void moveTo(ReadState to) noexcept BINDER_REQUIRES(mutex_);
  bool nobodyReads() const noexcept BINDER_REQUIRES(mutex_);
  void releaseReadRight(Release how) BINDER_REQUIRES(mutex_);  // by the reader
  void resumePool() BINDER_REQUIRES(mutex_);                   // the pool reads again
  void takeReadRight(ReadState as) BINDER_REQUIRES(mutex_);    // when nobodyReads()
  // With the read right held: the data of a frame that lies in a segment of the peer, which
  // the frame's first descriptor brings when it is new. `head` is the frame's head.
  [[nodiscard]] Fault takeSegmentData(const FrameHeader& header, std::span<const uint8_t> head,
                                      ByteBuffer* data);
  // Tells the peer that this end let go of the bytes it lent in segment `id` (kSegmentFree),
  // or dropped its own segment `id` (kSegmentDrop).
  void sendSegmentNotice(FrameKind kind, uint32_t id) noexcept;
  // Reads and runs frames on this pool thread, if no other thread reads: one, then, while the
  // socket stays parked and the pool has another idle thread, whatever comes next within
  // kLinger.
  void drain() noexcept;
  // Sets the socket's receive timeout to kLinger the first time it is needed; false when it
  // cannot be set, and the thread must not linger.
  bool boundLingering() noexcept;
  void fail(Fault fault) noexcept;

  const UniqueFd socket_;
  const Credentials peer_;
  const FrameLimits& limits_;
  std::atomic<uint64_t> send_max_data_;  // limits_.max_data, or the peer's when lower
  std::atomic<bool> linger_bounded_{false};  // the receive timeout is set (boundLingering())
  // Set once by create(); closed when the link fails.
  std::shared_ptr<SegmentTable> segments_;

  // The write side. mutex_ is never taken with out_mutex_ held, nor the other way.
  Mutex out_mutex_{LockLevel::kSocketWrite};
  std::deque<Outgoing> out_ BINDER_GUARDED_BY(out_mutex_);
  uint64_t out_bytes_ BINDER_GUARDED_BY(out_mutex_) = 0;  // of out_, not yet written
  bool out_failed_ BINDER_GUARDED_BY(out_mutex_) = false;  // the link failed, nothing goes
  bool writing_ BINDER_GUARDED_BY(out_mutex_) = false;  // a thread holds the write side
  // Since when the socket has taken nothing of a waiting frame (the epoch while it takes
  // everything).
  DeadlineTimer::Clock::time_point stalled_since_ BINDER_GUARDED_BY(out_mutex_){};
  // When the deadline timer asks next (the epoch: it does not).
  DeadlineTimer::Clock::time_point deadline_due_ BINDER_GUARDED_BY(out_mutex_){};
  // Made at the first stall.
  std::shared_ptr<WriteWatch> write_watch_ BINDER_GUARDED_BY(out_mutex_);
  ThreadPool::WatchId write_watch_id_ BINDER_GUARDED_BY(out_mutex_) = 0;

  Mutex mutex_{LockLevel::kSocketState};
  // Dropped on failure.
  std::shared_ptr<LinkDelegate> delegate_ BINDER_GUARDED_BY(mutex_);
  // The threads waiting for replies, by reply tag; their Waiters too are touched only under
  // mutex_. Few at once, and a vector keeps its storage from call to call.
  std::vector<std::pair<uint64_t, Waiter*>> waiters_ BINDER_GUARDED_BY(mutex_);
  ReadState state_ BINDER_GUARDED_BY(mutex_) = ReadState::kUnstarted;
  Registration registration_ BINDER_GUARDED_BY(mutex_) = Registration::kDisarmed;
  int want_read_ BINDER_GUARDED_BY(mutex_) = 0;  // sleeping waiters
  // The resume timer holds this link, and will ask it once more.
  bool timer_watches_ BINDER_GUARDED_BY(mutex_) = false;
  // Calls a pool thread read along with the one it runs: short calls run one after the other
  // on that thread cost no wake-up each; a long one holds the rest for kParkedFor at most.
  std::deque<std::unique_ptr<IncomingCall>> pending_ BINDER_GUARDED_BY(mutex_);
  ResumeTimer::Clock::time_point pending_since_ BINDER_GUARDED_BY(mutex_);
  ResumeTimer::Clock::time_point parked_since_ BINDER_GUARDED_BY(mutex_);
  // Since when a frame begun waits for the rest of its bytes (the epoch: none does).
  DeadlineTimer::Clock::time_point partial_since_ BINDER_GUARDED_BY(mutex_){};
  ThreadPool::WatchId watch_id_ BINDER_GUARDED_BY(mutex_) = 0;  // set by start()

  // Lanes (lane.h). Whether this end may open them, and has been refused one.
  std::atomic<bool> peer_takes_lanes_{false};
  std::atomic<bool> lanes_refused_{false};
  // This end's lanes, held by their threads; shut down when the link fails.
  std::vector<std::weak_ptr<Lane>> own_lanes_ BINDER_GUARDED_BY(mutex_);
  // The peer's lanes this end serves, and the calls they brought that are not answered yet.
  std::vector<std::shared_ptr<ServedLane>> served_lanes_ BINDER_GUARDED_BY(mutex_);
  std::vector<LaneCallRecord> lane_calls_ BINDER_GUARDED_BY(mutex_);
  std::atomic<size_t> lane_call_count_{0};  // lane_calls_.size(), read without the lock

  // Only the thread with the read right touches these. The frame being read stays here from
  // one reader to the next when it comes in pieces.
  std::vector<uint8_t> rx_;
  size_t rx_begin_ = 0;
  size_t rx_end_ = 0;
  std::deque<UniqueFd> rx_fds_;
  bool rx_begun_ = false;         // bytes of the frame at rx_begin_ have come
  bool rx_starved_ = false;       // the last read found the socket empty before the frame's end
  bool rx_have_header_ = false;   // rx_header_ is that frame's, parsed
  FrameHeader rx_header_;
  std::vector<uint8_t> rx_data_;  // its inline data, when it did not come whole with its head
  size_t rx_data_have_ = 0;
  DeadlineTimer::Clock::time_point rx_since_{};  // when it was first found incomplete
};

constexpr bool SocketLink::isLegalMove(ReadState from, ReadState to) noexcept {
  using S = ReadState;
  if (from == S::kFailed) return false;
  if (to == S::kFailed) return true;
  const bool idle = from == S::kParked || from == S::kToWaiter || from == S::kToDrain;
  const bool reading = from == S::kPoolThread || from == S::kOwnThread;
  switch (to) {
    case S::kUnstarted:
      return from == S::kOwnThread;
    case S::kPooled:
      return from == S::kUnstarted || reading || from == S::kParked || from == S::kToWaiter;
    case S::kPoolThread:
      return from == S::kPooled || idle;
    case S::kOwnThread:
      return from == S::kUnstarted || from == S::kPooled || idle;
    case S::kParked:
    case S::kToDrain:
      return reading || from == S::kToWaiter;
    case S::kToWaiter:
      return reading;
    case S::kFailed:
      return true;
  }
  return false;
}

}  // namespace binder_host
