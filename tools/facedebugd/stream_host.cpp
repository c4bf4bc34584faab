// StreamHost: the delivery queue, the latent streams and the spool's files.
#include "facedebugd/stream_host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/log.h"
#include "facedebugd/printable_name.h"
#include "facedebugd/stream_delivery.h"

namespace facedebugd {

using facedebug_tools::logError;
using facedebug_tools::logInfo;
using facedebug_tools::logWarning;

StreamHost::StreamHost(int spool_fd, CallbackRegistry& registry)
    : spool_fd_(spool_fd), registry_(registry) {}

StreamHost::~StreamHost() { stop(5000); }

void StreamHost::start() { thread_ = std::thread([this] { run(); }); }

bool StreamHost::stop(int wait_ms) {
  if (!thread_.joinable()) return true;
  stopping_.store(true);
  std::unique_lock<std::mutex> lock(mutex_);
  queue_.clear();
  wake_.notify_all();
  if (!idle_.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] { return finished_; })) {
    // Blocked in a callback that does not return; the process is about to end anyway.
    lock.unlock();
    thread_.detach();
    return false;
  }
  lock.unlock();
  thread_.join();
  return true;
}

void StreamHost::streamArrived(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_.load() || !known_.insert(name).second) return;
  queue_.push_back(Arrival{name});
  wake_.notify_one();
}

void StreamHost::consumeLatent(CallbackRegistry::Callback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_.load()) return;
  queue_.push_back(Consume{std::move(callback)});
  wake_.notify_one();
}

size_t StreamHost::latentCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return latent_.size();
}

void StreamHost::waitIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [&] { return (queue_.empty() && !busy_) || finished_; });
}

void StreamHost::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_.load() || !queue_.empty(); });
    if (stopping_.load()) break;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    if (auto* arrival = std::get_if<Arrival>(&job)) {
      handleArrival(arrival->name);
    } else {
      handleConsume(std::get<Consume>(job).callback);
    }
    job = Job{};  // drop the callback reference outside the lock
    lock.lock();
    busy_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
  finished_ = true;
  idle_.notify_all();
}

UniqueFd StreamHost::openStream(const std::string& name) {
  const std::string shown = printableName(name);
  // Without blocking, so that a FIFO put under the name cannot hold the delivery thread in
  // open(); without following, so that a link cannot lend out a file outside the spool.
  UniqueFd fd(openat(spool_fd_, name.c_str(),
                     O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  const char* refused = nullptr;
  struct stat info {};
  if (!fd.valid()) {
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
  if (!fd.valid()) {
    std::lock_guard<std::mutex> lock(mutex_);
    known_.erase(name);
  }
  return fd;
}

void StreamHost::retire(const std::string& name, int fd) {
  const std::string shown = printableName(name);
  // Only the file that was delivered: a new one renamed over the name since is a new stream.
  struct stat delivered {};
  struct stat current {};
  const bool same = fstat(fd, &delivered) == 0 &&
                    fstatat(spool_fd_, name.c_str(), &current, AT_SYMLINK_NOFOLLOW) == 0 &&
                    delivered.st_dev == current.st_dev && delivered.st_ino == current.st_ino;
  if (same && unlinkat(spool_fd_, name.c_str(), 0) != 0 && errno != ENOENT) {
    logError("stream %s delivered, but unlink failed: %s", shown.c_str(), strerror(errno));
  }
  delivered_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(mutex_);
  known_.erase(name);
}

bool StreamHost::deliverTo(const std::string& raw_name, int fd,
                           const CallbackRegistry::Callback& callback) {
  const std::string shown = printableName(raw_name);
  const char* name = shown.c_str();
  // Each callback reads the file from its start.
  if (lseek(fd, 0, SEEK_SET) < 0) {
    logError("stream %s: lseek: %s", name, strerror(errno));
    return false;
  }
  const DeliveryResult result = deliverStream(*callback, fd, stopping_);
  switch (result.outcome) {
    case DeliveryOutcome::kDelivered:
      logInfo("stream %s delivered", name);
      return true;
    case DeliveryOutcome::kDead:
      logInfo("stream %s: callback gone (%s); forgetting it", name, result.reason.c_str());
      registry_.remove(callback->asBinder().get());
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

void StreamHost::handleArrival(const std::string& name) {
  const std::vector<CallbackRegistry::Entry> callbacks = registry_.snapshot();
  if (callbacks.empty()) {
    logInfo("stream %s waits: no callback registered", printableName(name).c_str());
    std::lock_guard<std::mutex> lock(mutex_);
    latent_.push_back(name);
    return;
  }
  const UniqueFd fd = openStream(name);
  if (!fd.valid()) return;
  bool delivered = false;
  for (const CallbackRegistry::Entry& entry : callbacks) {
    if (stopping_.load()) break;
    delivered = deliverTo(name, fd.get(), entry.callback) || delivered;
  }
  if (delivered) {
    retire(name, fd.get());
  } else if (!stopping_.load()) {
    logInfo("stream %s waits: no callback took it", printableName(name).c_str());
    std::lock_guard<std::mutex> lock(mutex_);
    latent_.push_back(name);
  }
}

void StreamHost::handleConsume(const CallbackRegistry::Callback& callback) {
  std::deque<std::string> waiting;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting.swap(latent_);
  }
  logInfo("consumeLatentStreams: %zu waiting", waiting.size());
  while (!waiting.empty() && !stopping_.load()) {
    const std::string name = waiting.front();
    const UniqueFd fd = openStream(name);
    if (!fd.valid()) {
      waiting.pop_front();  // never retried: it would block every later stream
      continue;
    }
    const bool delivered = deliverTo(name, fd.get(), callback);
    if (!delivered) break;  // the rest keep waiting, in order
    waiting.pop_front();
    retire(name, fd.get());
  }
  if (!waiting.empty()) {
    // Put back in front of anything that arrived meanwhile: arrival order holds.
    std::lock_guard<std::mutex> lock(mutex_);
    latent_.insert(latent_.begin(), waiting.begin(), waiting.end());
  }
}

}  // namespace facedebugd
