// StreamHost: the delivery queue, the latent streams and the spool's files.
#include "facedebugd/stream_host.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/log.h"
#include "facedebugd/stream_delivery.h"

namespace facedebugd {

using facedebug_tools::logError;
using facedebug_tools::logInfo;
using facedebug_tools::logWarning;

StreamHost::StreamHost(std::string spool_directory, CallbackRegistry& registry)
    : spool_(std::move(spool_directory)), registry_(registry) {}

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

int StreamHost::openStream(const std::string& name) {
  const std::string path = spool_ + "/" + name;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    logWarning("stream %s: cannot open %s: %s; dropped", name.c_str(), path.c_str(),
               strerror(errno));
    std::lock_guard<std::mutex> lock(mutex_);
    known_.erase(name);
  }
  return fd;
}

void StreamHost::retire(const std::string& name) {
  const std::string path = spool_ + "/" + name;
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    logError("stream %s delivered, but unlink %s failed: %s", name.c_str(), path.c_str(),
             strerror(errno));
  }
  delivered_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(mutex_);
  known_.erase(name);
}

bool StreamHost::deliverTo(const std::string& name, int fd,
                           const CallbackRegistry::Callback& callback) {
  // Each callback reads the file from its start.
  if (lseek(fd, 0, SEEK_SET) < 0) {
    logError("stream %s: lseek: %s", name.c_str(), strerror(errno));
    return false;
  }
  const DeliveryResult result = deliverStream(*callback, fd, stopping_);
  switch (result.outcome) {
    case DeliveryOutcome::kDelivered:
      logInfo("stream %s delivered", name.c_str());
      return true;
    case DeliveryOutcome::kDead:
      logInfo("stream %s: callback gone (%s); forgetting it", name.c_str(), result.reason.c_str());
      registry_.remove(callback->asBinder().get());
      return false;
    case DeliveryOutcome::kFailed:
      logWarning("stream %s: delivery failed: %s", name.c_str(), result.reason.c_str());
      return false;
    case DeliveryOutcome::kCancelled:
      logInfo("stream %s: delivery cancelled by shutdown; left in the spool", name.c_str());
      return false;
  }
  return false;
}

void StreamHost::handleArrival(const std::string& name) {
  const std::vector<CallbackRegistry::Entry> callbacks = registry_.snapshot();
  if (callbacks.empty()) {
    logInfo("stream %s waits: no callback registered", name.c_str());
    std::lock_guard<std::mutex> lock(mutex_);
    latent_.push_back(name);
    return;
  }
  const int fd = openStream(name);
  if (fd < 0) return;
  bool delivered = false;
  for (const CallbackRegistry::Entry& entry : callbacks) {
    if (stopping_.load()) break;
    delivered = deliverTo(name, fd, entry.callback) || delivered;
  }
  close(fd);
  if (delivered) {
    retire(name);
  } else if (!stopping_.load()) {
    logInfo("stream %s waits: no callback took it", name.c_str());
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
    const int fd = openStream(name);
    if (fd < 0) {
      waiting.pop_front();
      continue;
    }
    const bool delivered = deliverTo(name, fd, callback);
    close(fd);
    if (!delivered) break;  // the rest keep waiting, in order
    waiting.pop_front();
    retire(name);
  }
  if (!waiting.empty()) {
    // Put back in front of anything that arrived meanwhile: arrival order holds.
    std::lock_guard<std::mutex> lock(mutex_);
    latent_.insert(latent_.begin(), waiting.begin(), waiting.end());
  }
}

}  // namespace facedebugd
