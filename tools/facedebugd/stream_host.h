// StreamHost: takes the streams that the spool watcher finds to the registered callbacks.
//
// Each callback has a lane of its own: a queue and a thread that delivers the queue's
// streams one at a time, in arrival order. Lanes run independently, so a listener that stops
// answering (SIGSTOP, a full disk, a bug) holds up only itself, never the others, and no
// binder thread ever waits on a callback. A stream that arrives while no callback is
// registered, or that no callback took, waits (is latent) until consumeLatent() hands every
// waiting stream, in arrival order, to the callback it names; drains run one at a time, in a
// lane of their own. A stream's file is removed from the spool once every lane it went to is
// done with it and at least one callback accepted its onComplete.
//
// A delivery that makes no progress (the callback reads nothing from its descriptor and does
// not answer) for DeliveryLimits::stall is given up: that callback is dropped from the
// registry, logged, and counts as not having taken the stream. Its thread stays in the call
// until the callback's process answers or dies; nothing waits for it.
//
// Thread-safe. stop() ends running deliveries with onStop(kCancelled) and leaves their files
// in the spool for the next start. Destroying the host waits for every callback call to
// return.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <ndk/binder_auto_utils.h>

#include "facedebugd/callback_registry.h"

namespace facedebugd {

struct DeliveryLimits {
  // A delivery whose callback neither reads from its descriptor nor answers for this long is
  // given up. Long enough for a listener to fsync a large stream after reading it.
  std::chrono::milliseconds stall{20000};
  // At shutdown, a delivery without progress for this long is not waited for.
  std::chrono::milliseconds stop_stall{1000};
};

class StreamHost {
 public:
  // Borrows `spool_fd` (the spool directory, from openSpoolDirectory; -1 for none) and
  // `registry`, which must outlive the host.
  StreamHost(int spool_fd, CallbackRegistry& registry, DeliveryLimits limits = {});
  ~StreamHost();
  StreamHost(const StreamHost&) = delete;
  StreamHost& operator=(const StreamHost&) = delete;

  void start();
  // Ends running deliveries with onStop(kCancelled) and drops the queues, then waits up to
  // `wait_ms` for the deliveries to end. A delivery without progress (see DeliveryLimits) is
  // not waited for. False if some delivery was still in a callback call when it returned.
  bool stop(int wait_ms);

  // A stream named `name` is complete in the spool. Duplicate reports of a known name are
  // dropped.
  void streamArrived(const std::string& name);
  // Delivers every waiting stream to `callback` of process `pid`, in arrival order.
  void consumeLatent(CallbackRegistry::Callback callback, pid_t pid);

  size_t latentCount() const;
  uint64_t deliveredCount() const { return delivered_.load(std::memory_order_relaxed); }
  // Blocks until no job is queued and no stream is in delivery (for tests and orderly
  // shutdown).
  void waitIdle();

 private:
  // One stream on its way to one or more lanes. Its file is open only while some lane
  // delivers it, so that streams queued behind a slow callback hold no descriptor; lanes that
  // deliver it at the same time share one opening of it.
  struct Stream {
    uint64_t sequence;  // arrival order
    std::string name;
    std::mutex open_mutex;   // taken before mutex_, never while holding it
    ndk::ScopedFileDescriptor fd;             // guarded by open_mutex
    int readers = 0;         // guarded by open_mutex; lanes delivering it now
    dev_t device = 0;        // guarded by mutex_; the file last opened, which a retire removes
    ino_t inode = 0;         // guarded by mutex_
    size_t pending = 0;      // guarded by mutex_; lanes not yet done with it
    bool delivered = false;  // guarded by mutex_
    bool dropped = false;    // guarded by open_mutex and mutex_; not a stream after all
  };
  struct Delivery {
    std::shared_ptr<Stream> stream;
    CallbackRegistry::Callback callback;
    pid_t recipient_pid;  // who registered or passed the callback, for the log
  };
  // Every field is guarded by mutex_, apart from `cancel`.
  struct Lane {
    uint64_t key;  // the registry's id of the callback; kDrainLane for the drains
    bool drain;    // a drain stops at its callback's first failure
    std::deque<Delivery> queue;
    bool running = false;    // its thread runs
    std::condition_variable work;  // a delivery was queued, or stop
    bool abandoned = false;  // given up by the watchdog; its thread leaves when the call returns
    std::atomic<bool> cancel{false};
    // The delivery under way: the lane's own open description of the stream's file, whose
    // offset moves as the callback reads, and when it last moved.
    std::shared_ptr<Delivery> current;
    std::shared_ptr<ndk::ScopedFileDescriptor> reading;
    off_t offset = 0;
    std::chrono::steady_clock::time_point progress;
  };
  static constexpr uint64_t kDrainLane = 0;  // the registry's ids start at 1

  struct Arrival {
    std::string name;
  };
  struct Consume {
    CallbackRegistry::Callback callback;
    pid_t pid;
  };
  using Job = std::variant<Arrival, Consume>;

  void run();
  void runLane(const std::shared_ptr<Lane>& lane);
  void handleArrival(const std::string& name);
  void handleConsume(const Consume& consume);
  // Appends to the lane `key`, making it and starting its thread as needed. Needs mutex_.
  void enqueueLocked(uint64_t key, bool drain, Delivery delivery);
  // One lane is done with `stream`; the last one retires it, or makes it wait. Needs mutex_.
  void settleLocked(const std::shared_ptr<Stream>& stream, bool delivered);
  // Samples every running delivery's progress; gives up those past `limit` (the watchdog)
  // and returns their callbacks, to be dropped outside the lock. Needs mutex_.
  std::vector<CallbackRegistry::Callback> abandonStalledLocked(std::chrono::milliseconds limit);
  // Whether every delivery still under way has had no progress for `limit`. Needs mutex_.
  bool allStalledLocked(std::chrono::milliseconds limit);
  // Delivers `delivery` on `lane`'s thread; true when the callback took it.
  bool deliver(Lane& lane, const Delivery& delivery);
  // The file of a delivered stream leaves the spool. Needs mutex_.
  void retireLocked(const Stream& stream);
  // The stream's file, or an empty holder when it is gone or not a plain file (then dropped,
  // and logged once).
  ndk::ScopedFileDescriptor openStream(const std::string& name);
  // Lines to log once the lock is released: syslog may block, and nothing may wait on it
  // while holding mutex_. noteLocked needs mutex_; flushNotes must be called without it.
  enum class NoteLevel { kInfo, kWarning, kError };
  void noteLocked(NoteLevel level, std::string text);
  void flushNotes();

  const int spool_fd_;
  CallbackRegistry& registry_;
  const DeliveryLimits limits_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> delivered_{0};

  mutable std::mutex mutex_;
  std::condition_variable wake_;   // a job was queued, or stop
  std::condition_variable idle_;   // the queue ran empty, a stream was settled, a lane ended
  std::deque<Job> queue_;          // guarded by mutex_
  uint64_t next_sequence_ = 1;     // guarded by mutex_
  std::map<uint64_t, std::string> latent_;  // guarded by mutex_; by arrival order
  std::set<std::string> known_;    // guarded by mutex_; names queued, waiting or in delivery
  std::map<uint64_t, std::shared_ptr<Lane>> lanes_;  // guarded by mutex_; by key
  std::set<std::shared_ptr<Lane>> running_;  // guarded by mutex_; lanes whose thread runs
  size_t in_delivery_ = 0;         // guarded by mutex_; streams with lanes pending
  bool busy_ = false;              // guarded by mutex_; a job is being handled
  bool finished_ = false;          // guarded by mutex_; the job thread has left run()
  std::vector<std::pair<NoteLevel, std::string>> notes_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace facedebugd
