// A link between two sessions of this process that serves each call on the calling thread, so
// that tests in one process cross the same codec and translation as two processes do, and stay
// deterministic.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "transport/link.h"

namespace binder_host {

class LoopbackLink final : public Link, public std::enable_shared_from_this<LoopbackLink> {
 public:
  // Whether each end knows the other lives in this process: it then sends the other end's own
  // objects back as that end's exports rather than forwarding them.
  enum class Peers { kInProcess, kApart };
  // Attaches a pair of links to `a` and `b`, joining them.
  static void join(const std::shared_ptr<LinkDelegate>& a,
                   const std::shared_ptr<LinkDelegate>& b, Peers peers = Peers::kInProcess);

  [[nodiscard]] binder_status_t call(Frame&& request, std::unique_ptr<IncomingCall>* reply) override;
  [[nodiscard]] binder_status_t send(Frame&& frame) override;
  void close(Fault fault) noexcept override;
  Credentials peer() const override;

 private:
  explicit LoopbackLink(std::weak_ptr<LinkDelegate> delegate) : delegate_(std::move(delegate)) {}
  // Through the codec to the other end.
  [[nodiscard]] binder_status_t deliver(Frame frame);
  // A frame from the other end.
  void receive(Frame frame);
  void fail(Fault fault) noexcept;

  const std::weak_ptr<LinkDelegate> delegate_;
  std::weak_ptr<LoopbackLink> peer_;  // set once by join()
  Mutex mutex_{LockLevel::kObject};
  std::condition_variable replied_;
  bool failed_ BINDER_GUARDED_BY(mutex_) = false;
  // The entry of `tag` in pending_, or its end.
  std::vector<std::pair<uint64_t, std::unique_ptr<IncomingCall>>>::iterator findPending(
      uint64_t tag) BINDER_REQUIRES(mutex_);

  // Replies by reply_tag; an entry is null until its reply arrives. Few at once (one per
  // waiting thread), and a vector keeps its storage from call to call.
  std::vector<std::pair<uint64_t, std::unique_ptr<IncomingCall>>> pending_
      BINDER_GUARDED_BY(mutex_);
};

}  // namespace binder_host
