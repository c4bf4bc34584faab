// A link over a connected Unix-domain stream socket between two processes.
//
// Both directions share the socket. Whichever thread needs to read takes the read right: a
// thread waiting for its reply reads for itself (no hand-off when the next frame is its own
// reply), and while none waits, the thread pool reads. Every frame is decoded by the reader in
// arrival order; then a reply goes to the thread that waits for it, a call nested in one of
// ours to the thread that made ours, and any other call runs on the pool thread that read it
// (or is handed to the pool when a waiting caller read it).
//
// A reader that will read again soon parks the socket rather than rearm the pool's
// registration (see resume_timer.h): a caller between its calls, and a pool thread that runs
// the call it read and then lingers for the next one (while another pool thread is idle), so
// that a call repeated back and forth costs a send and a receive on each side, as a bare
// socket would.
//
// A large parcel's bytes travel in a shared segment rather than through the socket (see
// segment_table.h): the writer lends the segment, the reader maps the peer's; the notices
// about segments (kSegmentFree, kSegmentDrop) are the link's own and never reach the session.
//
// Thread-safe. Lives while its session or a thread using it holds it; the pool's reports name
// its registration, so one that arrives after the link has gone is dropped.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "runtime/resume_timer.h"
#include "runtime/thread_pool.h"
#include "transport/frame_codec.h"
#include "transport/link.h"
#include "transport/segment_table.h"
#include "transport/socket_io.h"

namespace binder_host {

class SocketLink final : public Link,
                         public ThreadPool::Watch,
                         public ResumeTimer::Parked,
                         public std::enable_shared_from_this<SocketLink> {
 public:
  // Takes over `socket` (made blocking here, so that a waiting caller sleeps in recvmsg);
  // `peer` as the kernel reported it.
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

  [[nodiscard]] binder_status_t call(Frame request, std::unique_ptr<IncomingCall>* reply) override;
  [[nodiscard]] binder_status_t send(Frame frame) override;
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
  void onReady() noexcept override;
  bool resumeIfParkedBefore(ResumeTimer::Clock::time_point cutoff,
                            ResumeTimer::Clock::time_point* due) noexcept override;

 private:
  struct Waiter {
    std::unique_ptr<IncomingCall> reply;
    std::deque<std::unique_ptr<IncomingCall>> nested;
  };

  SocketLink(UniqueFd socket, Credentials peer, std::shared_ptr<LinkDelegate> delegate);
  [[nodiscard]] binder_status_t write(Frame& frame);
  // With the read right held: reads one frame and decodes it. kNone with nothing read when
  // `wait` is kNo and the socket is empty, or when the frame was the link's own notice.
  [[nodiscard]] Fault readFrame(Wait wait, Frame* frame, bool* got);
  // How a reader gives the read right up: parked, when it means to read again soon; or back
  // to the pool.
  enum class Release { kPark, kToPool };
  // With the read right held: reads and routes one frame, then gives the read right up (a
  // caller parks it, a pool thread too when it has a call to run). A new call is returned in
  // *run for the caller to run or hand off.
  void readOne(Wait wait, bool caller, std::unique_ptr<IncomingCall>* run);
  Waiter* findWaiter(uint64_t tag);    // with mutex_ held; null when none waits
  void releaseReadRight(Release how);  // with mutex_ held
  void resumePool();                   // with mutex_ held: the pool reads again
  void takeReadRight();                // with mutex_ held, by a waiting caller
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
  void fail(Fault fault) noexcept;
  std::shared_ptr<LinkDelegate> delegate();

  const UniqueFd socket_;
  const Credentials peer_;
  const FrameLimits& limits_;
  std::atomic<uint64_t> send_max_data_;  // limits_.max_data, or the peer's when lower
  // Set once by create(); closed when the link fails.
  std::shared_ptr<SegmentTable> segments_;
  std::atomic<uint64_t> next_tag_{1};

  std::mutex write_mutex_;  // one frame at a time on the socket

  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<LinkDelegate> delegate_;               // guarded by mutex_; dropped on failure
  // guarded by mutex_: the threads waiting for replies, by reply tag. Few at once, and a vector
  // keeps its storage from call to call.
  std::vector<std::pair<uint64_t, Waiter*>> waiters_;
  bool failed_ = false;                            // guarded by mutex_
  bool reading_ = false;                           // guarded by mutex_: a thread holds the read right
  int want_read_ = 0;                              // guarded by mutex_: waiters that would read
  bool started_ = false;                           // guarded by mutex_
  bool armed_ = false;                             // guarded by mutex_: the pool waits on the socket
  bool muted_ = false;                             // guarded by mutex_: ... for hang-ups only
  bool parked_ = false;                            // guarded by mutex_: see resume_timer.h
  bool watched_ = false;                           // guarded by mutex_: by the resume timer
  ResumeTimer::Clock::time_point parked_since_;    // guarded by mutex_
  ThreadPool::WatchId watch_id_ = 0;               // guarded by mutex_; set by start()

  // Only the thread with the read right touches these.
  std::vector<uint8_t> rx_;
  size_t rx_begin_ = 0;
  size_t rx_end_ = 0;
  std::deque<UniqueFd> rx_fds_;
};

}  // namespace binder_host
