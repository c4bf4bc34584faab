// StreamHost: the job queue, the lanes that deliver, the watchdog, the latent streams and the
// spool's files.
#include "facedebugd/stream_host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/log.h"
#include "facedebugd/printable_name.h"
#include "facedebugd/stream_delivery.h"

namespace facedebugd {

using facedebug_tools::logError;
using facedebug_tools::logInfo;
using facedebug_tools::logWarning;
using Clock = std::chrono::steady_clock;

namespace {

// How often the job thread samples the deliveries' progress.
constexpr std::chrono::milliseconds kWatchTick{250};
// How long a lane's thread waits for the next stream before it ends.
constexpr std::chrono::seconds kLaneLinger{2};

// A description of the stream's file of the lane's own, so that lanes reading the same
// stream at once do not move each other's offset. Through /proc, the open file itself, not
// whatever now carries its name.
ndk::ScopedFileDescriptor reopen(int fd) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  ndk::ScopedFileDescriptor own(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat original {};
  struct stat reopened {};
  if (!(own.get() >= 0) || fstat(fd, &original) != 0 || fstat(own.get(), &reopened) != 0 ||
      original.st_dev != reopened.st_dev || original.st_ino != reopened.st_ino ||
      fcntl(own.get(), F_SETFL, O_RDONLY) != 0) {
    return ndk::ScopedFileDescriptor();
  }
  return own;
}

}  // namespace

StreamHost::StreamHost(int spool_fd, CallbackRegistry& registry, DeliveryLimits limits)
    : spool_fd_(spool_fd), registry_(registry), limits_(limits) {}

StreamHost::~StreamHost() {
  stop(0);
  // Lane threads use this object until their call returns.
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [&] { return running_.empty(); });
}

void StreamHost::start() { thread_ = std::thread([this] { run(); }); }

bool StreamHost::stop(int wait_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_.store(true);
  queue_.clear();
  for (const std::shared_ptr<Lane>& lane : running_) {
    lane->cancel.store(true);
    lane->work.notify_all();
  }
  wake_.notify_all();
  lock.unlock();
  if (thread_.joinable()) thread_.join();
  lock.lock();
  const auto until = Clock::now() + std::chrono::milliseconds(wait_ms);
  bool ended = false;
  for (;;) {
    bool waiting = false;
    for (const std::shared_ptr<Lane>& lane : running_) waiting = waiting || !lane->abandoned;
    if (!waiting) {
      ended = true;
      break;
    }
    if (Clock::now() >= until || allStalledLocked(limits_.stop_stall)) break;
    idle_.wait_for(lock, std::chrono::milliseconds(50));
  }
  lock.unlock();
  flushNotes();
  return ended;
}

void StreamHost::streamArrived(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_.load() || !known_.insert(name).second) return;
  queue_.push_back(Arrival{name});
  wake_.notify_one();
}

void StreamHost::consumeLatent(CallbackRegistry::Callback callback, pid_t pid) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_.load()) return;
  queue_.push_back(Consume{std::move(callback), pid});
  wake_.notify_one();
}

size_t StreamHost::latentCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return latent_.size();
}

void StreamHost::waitIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [&] { return (queue_.empty() && !busy_ && in_delivery_ == 0) || finished_; });
}

void StreamHost::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    const auto woken = [&] { return stopping_.load() || !queue_.empty(); };
    // The watchdog ticks only while some lane runs: an idle service sleeps.
    if (running_.empty()) {
      wake_.wait(lock, woken);
    } else {
      wake_.wait_for(lock, std::min(kWatchTick, limits_.stall / 4), woken);
    }
    if (stopping_.load()) break;
    if (std::vector<CallbackRegistry::Callback> stalled = abandonStalledLocked(limits_.stall);
        !stalled.empty()) {
      lock.unlock();
      for (const CallbackRegistry::Callback& callback : stalled) {
        registry_.remove(callback->asBinder().get());
      }
      stalled.clear();  // the references go outside the lock
      flushNotes();
      lock.lock();
      continue;
    }
    if (queue_.empty()) continue;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    if (auto* arrival = std::get_if<Arrival>(&job)) {
      handleArrival(arrival->name);
    } else {
      handleConsume(std::get<Consume>(job));
    }
    job = Job{};  // drop the callback reference outside the lock
    flushNotes();
    lock.lock();
    busy_ = false;
    idle_.notify_all();
  }
  finished_ = true;
  idle_.notify_all();
}

std::vector<CallbackRegistry::Callback> StreamHost::abandonStalledLocked(
    std::chrono::milliseconds limit) {
  std::vector<CallbackRegistry::Callback> stalled;
  const auto now = Clock::now();
  std::vector<std::shared_ptr<Lane>> given_up;
  for (const std::shared_ptr<Lane>& lane : running_) {
    if (lane->abandoned || lane->current == nullptr) continue;
    if (const off_t offset = lseek(lane->reading->get(), 0, SEEK_CUR); offset != lane->offset) {
      lane->offset = offset;
      lane->progress = now;
    } else if (now - lane->progress >= limit) {
      given_up.push_back(lane);
    }
  }
  for (const std::shared_ptr<Lane>& lane : given_up) {
    lane->abandoned = true;
    lane->cancel.store(true);
    const Delivery& current = *lane->current;
    noteLocked(NoteLevel::kWarning,
               "stream " + printableName(current.stream->name) + ": the callback made no "
               "progress for " + std::to_string(limit.count()) + " ms (read nothing more, did "
               "not answer); the callback is dropped");
    stalled.push_back(current.callback);
    settleLocked(current.stream, false);
    for (const Delivery& queued : lane->queue) settleLocked(queued.stream, false);
    lane->queue.clear();
    if (auto it = lanes_.find(lane->key); it != lanes_.end() && it->second == lane) {
      lanes_.erase(it);
    }
  }
  return stalled;
}

bool StreamHost::allStalledLocked(std::chrono::milliseconds limit) {
  const auto now = Clock::now();
  for (const std::shared_ptr<Lane>& lane : running_) {
    if (lane->abandoned) continue;
    if (lane->current == nullptr) return false;  // between deliveries: about to leave
    if (const off_t offset = lseek(lane->reading->get(), 0, SEEK_CUR); offset != lane->offset) {
      lane->offset = offset;
      lane->progress = now;
      return false;
    }
    if (now - lane->progress < limit) return false;
  }
  return true;
}

void StreamHost::enqueueLocked(uint64_t key, bool drain, Delivery delivery) {
  std::shared_ptr<Lane>& lane = lanes_[key];
  if (lane == nullptr) {
    lane = std::make_shared<Lane>();
    lane->key = key;
    lane->drain = drain;
  }
  lane->queue.push_back(std::move(delivery));
  lane->work.notify_one();
  if (!lane->running) {
    lane->running = true;
    running_.insert(lane);
    // Detached: the host's destructor waits until running_ is empty instead.
    std::thread([this, lane] { runLane(lane); }).detach();
  }
}

void StreamHost::runLane(const std::shared_ptr<Lane>& lane) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto more = [&] { return !lane->queue.empty() || lane->abandoned || stopping_.load(); };
  for (;;) {
    // A thread per burst, not per stream: with hundreds of listeners, each stream would
    // otherwise start and end hundreds of threads.
    lane->work.wait_for(lock, kLaneLinger, more);
    if (lane->queue.empty() || lane->abandoned || stopping_.load()) break;
    auto delivery = std::make_shared<Delivery>(std::move(lane->queue.front()));
    lane->queue.pop_front();
    lock.unlock();
    const bool delivered = deliver(*lane, *delivery);
    lock.lock();
    lane->current.reset();
    lane->reading.reset();
    if (lane->abandoned) {  // the watchdog settled everything of this lane
      lock.unlock();
      delivery.reset();
      lock.lock();
      break;
    }
    settleLocked(delivery->stream, delivered);
    if (!delivered && lane->drain && !delivery->stream->dropped) {
      // The rest of this drain keep waiting, in order; a later drain's streams still go.
      while (!lane->queue.empty() && lane->queue.front().callback == delivery->callback) {
        settleLocked(lane->queue.front().stream, false);
        lane->queue.pop_front();
      }
    }
    lock.unlock();
    delivery.reset();  // the callback's reference goes outside the lock
    flushNotes();
    lock.lock();
  }
  // Out of lanes_ first, so that nothing more is queued to a lane whose thread is leaving.
  if (auto it = lanes_.find(lane->key); it != lanes_.end() && it->second == lane) {
    lanes_.erase(it);
  }
  std::deque<Delivery> left;
  left.swap(lane->queue);
  for (const Delivery& delivery : left) settleLocked(delivery.stream, false);
  lock.unlock();
  left.clear();  // callback references go outside the lock
  flushNotes();
  lock.lock();
  lane->running = false;
  running_.erase(lane);
  idle_.notify_all();
  // Nothing of the host may be touched from here on: once running_ is empty its destructor
  // may finish.
}

bool StreamHost::deliver(Lane& lane, const Delivery& delivery) {
  Stream& stream = *delivery.stream;
  const std::string shown = printableName(stream.name);
  const char* name = shown.c_str();
  std::shared_ptr<ndk::ScopedFileDescriptor> reading;
  {
    // Found not to be a stream (and logged) once, by whichever lane comes first.
    std::lock_guard<std::mutex> open_lock(stream.open_mutex);
    if (stream.dropped) return false;
    if (!(stream.fd.get() >= 0)) {
      stream.fd = openStream(stream.name);
      struct stat info {};
      std::lock_guard<std::mutex> lock(mutex_);
      if (!(stream.fd.get() >= 0)) {
        stream.dropped = true;
        return false;
      }
      if (fstat(stream.fd.get(), &info) == 0) {
        stream.device = info.st_dev;
        stream.inode = info.st_ino;
      }
    }
    reading = std::make_shared<ndk::ScopedFileDescriptor>(reopen(stream.fd.get()));
    if (reading->get() >= 0) {
      ++stream.readers;
    } else {
      const int error = errno;
      if (stream.readers == 0) stream.fd.reset();
      logError("stream %s: cannot open its file again for this callback: %s", name,
               strerror(error));
      return false;
    }
  }
  // The shared opening closes with the last lane that delivers it now.
  struct Release {
    Stream& stream;
    ~Release() {
      std::lock_guard<std::mutex> open_lock(stream.open_mutex);
      if (--stream.readers == 0) stream.fd.reset();
    }
  } release{stream};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lane.abandoned) return false;
    lane.reading = reading;
    lane.current = std::make_shared<Delivery>(delivery);
    lane.offset = 0;
    lane.progress = Clock::now();
  }
  const DeliveryResult result = deliverStream(*delivery.callback, reading->get(), lane.cancel);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lane.abandoned) return false;  // logged, and dropped, by the watchdog
  }
  switch (result.outcome) {
    case DeliveryOutcome::kDelivered:
      logInfo("stream %s delivered to pid %d", name, static_cast<int>(delivery.recipient_pid));
      return true;
    case DeliveryOutcome::kDead:
      logInfo("stream %s: callback gone (%s); forgetting it", name, result.reason.c_str());
      registry_.remove(delivery.callback->asBinder().get());
      return false;
    case DeliveryOutcome::kFailed:
      logWarning("stream %s: delivery failed: %s", name, result.reason.c_str());
      return false;
    case DeliveryOutcome::kCancelled:
      logInfo("stream %s: delivery cancelled by shutdown; left in the spool", name);
      return false;
  }
  return false;
}

void StreamHost::settleLocked(const std::shared_ptr<Stream>& stream, bool delivered) {
  stream->delivered = stream->delivered || delivered;
  if (--stream->pending > 0) return;
  --in_delivery_;
  idle_.notify_all();
  if (stream->delivered) {
    retireLocked(*stream);
  } else if (stream->dropped) {
    known_.erase(stream->name);
  } else if (!stopping_.load()) {
    noteLocked(NoteLevel::kInfo,
               "stream " + printableName(stream->name) + " waits: no callback took it");
    latent_.emplace(stream->sequence, stream->name);
  }
  // The descriptor closes with the last reference, which a lane still in a call may hold.
}

ndk::ScopedFileDescriptor StreamHost::openStream(const std::string& name) {
  const std::string shown = printableName(name);
  // Without blocking, so that a FIFO put under the name cannot hold the delivery thread in
  // open(); without following, so that a link cannot lend out a file outside the spool.
  ndk::ScopedFileDescriptor fd(openat(spool_fd_, name.c_str(),
                     O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  const char* refused = nullptr;
  struct stat info {};
  if (!(fd.get() >= 0)) {
    logWarning("stream %s: cannot open it: %s; dropped", shown.c_str(), strerror(errno));
  } else if (fstat(fd.get(), &info) != 0) {
    logWarning("stream %s: fstat: %s; dropped", shown.c_str(), strerror(errno));
    fd.reset();
  } else if (!S_ISREG(info.st_mode)) {
    refused = "not a regular file";
  } else if (info.st_nlink != 1) {
    // A second name elsewhere: a hard link to a file that was never handed over (perhaps
    // one the producer could not read itself).
    refused = "a file with more than one link";
  } else if (fcntl(fd.get(), F_SETFL, O_RDONLY) != 0) {
    logWarning("stream %s: fcntl: %s; dropped", shown.c_str(), strerror(errno));
    fd.reset();
  }
  if (refused != nullptr) {
    logWarning("stream %s: %s; dropped", shown.c_str(), refused);
    fd.reset();
  }
  if (!(fd.get() >= 0)) {
    std::lock_guard<std::mutex> lock(mutex_);
    known_.erase(name);
  }
  return fd;
}

void StreamHost::noteLocked(NoteLevel level, std::string text) {
  notes_.emplace_back(level, std::move(text));
}

void StreamHost::flushNotes() {
  std::vector<std::pair<NoteLevel, std::string>> notes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    notes.swap(notes_);
  }
  for (const auto& [level, text] : notes) {
    switch (level) {
      case NoteLevel::kInfo: logInfo("%s", text.c_str()); break;
      case NoteLevel::kWarning: logWarning("%s", text.c_str()); break;
      case NoteLevel::kError: logError("%s", text.c_str()); break;
    }
  }
}

void StreamHost::retireLocked(const Stream& stream) {
  // Only the file that was delivered: a new one renamed over the name since is a new stream.
  struct stat current {};
  const bool same = fstatat(spool_fd_, stream.name.c_str(), &current, AT_SYMLINK_NOFOLLOW) == 0 &&
                    current.st_dev == stream.device && current.st_ino == stream.inode;
  if (same && unlinkat(spool_fd_, stream.name.c_str(), 0) != 0 && errno != ENOENT) {
    noteLocked(NoteLevel::kError, "stream " + printableName(stream.name) +
                                      " delivered, but unlink failed: " + strerror(errno));
  }
  delivered_.fetch_add(1, std::memory_order_relaxed);
  known_.erase(stream.name);
}

void StreamHost::handleArrival(const std::string& name) {
  const std::vector<CallbackRegistry::Entry> callbacks = registry_.snapshot();
  if (callbacks.empty()) {
    logInfo("stream %s waits: no callback registered", printableName(name).c_str());
    std::lock_guard<std::mutex> lock(mutex_);
    latent_.emplace(next_sequence_++, name);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_.load()) return;
  auto stream = std::make_shared<Stream>();
  stream->sequence = next_sequence_++;
  stream->name = name;
  stream->pending = callbacks.size();
  ++in_delivery_;
  for (const CallbackRegistry::Entry& entry : callbacks) {
    enqueueLocked(entry.id, /*drain=*/false, Delivery{stream, entry.callback, entry.owner_pid});
  }
}

void StreamHost::handleConsume(const Consume& consume) {
  std::lock_guard<std::mutex> lock(mutex_);
  noteLocked(NoteLevel::kInfo,
             "consumeLatentStreams: " + std::to_string(latent_.size()) + " waiting");
  if (stopping_.load()) return;
  for (auto& [sequence, name] : latent_) {
    auto stream = std::make_shared<Stream>();
    stream->sequence = sequence;
    stream->name = std::move(name);
    stream->pending = 1;
    ++in_delivery_;
    enqueueLocked(kDrainLane, /*drain=*/true, Delivery{std::move(stream), consume.callback, consume.pid});
  }
  latent_.clear();
}

}  // namespace facedebugd
