// StreamHost: takes the streams that the spool watcher finds to the registered callbacks.
//
// One delivery thread works through a queue, so streams go out one at a time in arrival
// order and a slow callback never holds up a binder thread. A stream that arrives while no
// callback is registered, or that no callback took, waits (is latent) until consumeLatent()
// hands every waiting stream, in arrival order, to the callback it names. A stream's file is
// removed from the spool only after a callback accepted its onComplete.
//
// Thread-safe. stop() ends a running delivery with onStop(kCancelled) and leaves its file in
// the spool for the next start.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <variant>

#include "facedebugd/callback_registry.h"
#include "facedebugd/unique_fd.h"

namespace facedebugd {

class StreamHost {
 public:
  // Borrows `spool_fd` (the spool directory, from openSpoolDirectory; -1 for none) and
  // `registry`, which must outlive the host.
  StreamHost(int spool_fd, CallbackRegistry& registry);
  ~StreamHost();
  StreamHost(const StreamHost&) = delete;
  StreamHost& operator=(const StreamHost&) = delete;

  void start();
  // Asks a running delivery to end with onStop(kCancelled), drops the queue and waits for the
  // delivery thread, up to `wait_ms`; false if it was still blocked in a callback by then.
  bool stop(int wait_ms);

  // A stream named `name` is complete in the spool. Duplicate reports of a known name are
  // dropped.
  void streamArrived(const std::string& name);
  // Delivers every waiting stream to `callback`, in arrival order.
  void consumeLatent(CallbackRegistry::Callback callback);

  size_t latentCount() const;
  uint64_t deliveredCount() const { return delivered_.load(std::memory_order_relaxed); }
  // Blocks until the queue is empty and no delivery runs (for tests and orderly shutdown).
  void waitIdle();

 private:
  struct Arrival {
    std::string name;
  };
  struct Consume {
    CallbackRegistry::Callback callback;
  };
  using Job = std::variant<Arrival, Consume>;

  void run();
  void handleArrival(const std::string& name);
  void handleConsume(const CallbackRegistry::Callback& callback);
  // Delivers `name` to `callback`; true when delivered. Drops `callback` from the registry
  // when its process is gone.
  bool deliverTo(const std::string& name, int fd, const CallbackRegistry::Callback& callback);
  // The file of a delivered stream leaves the spool, and its name becomes free again.
  void retire(const std::string& name, int fd);
  // The stream's file, or an empty holder when it is gone or not a plain file (then dropped,
  // and logged once).
  UniqueFd openStream(const std::string& name);

  const int spool_fd_;
  CallbackRegistry& registry_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> delivered_{0};

  mutable std::mutex mutex_;
  std::condition_variable wake_;     // a job was queued, or stop
  std::condition_variable idle_;     // the queue ran empty
  std::deque<Job> queue_;            // guarded by mutex_
  std::deque<std::string> latent_;   // guarded by mutex_; waiting streams, oldest first
  std::set<std::string> known_;      // guarded by mutex_; names queued, waiting or in delivery
  bool busy_ = false;                // guarded by mutex_; a job is being handled
  bool finished_ = false;            // guarded by mutex_; the thread has left run()
  std::thread thread_;
};

}  // namespace facedebugd
