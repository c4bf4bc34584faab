// Death recipients and the links from remote binders to them.
//
// A recipient may be deleted while linked, and while a notice for it is on its way on a pool
// thread: deletion waits for a notice that is running (unless called from inside it) and stops
// every later one, so a deleted recipient never fires.
#pragma once

#include <android/binder_ibinder.h>

#include <condition_variable>
#include <memory>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace binder_host {

class RecipientState {
 public:
  explicit RecipientState(AIBinder_DeathRecipient_onBinderDied on_died) : on_died_(on_died) {}
  // Calls the callback with `cookie` unless the recipient was deleted.
  void fire(void* cookie) noexcept;
  // No notice runs once this returns (but one that called it).
  void markDeleted() noexcept;

 private:
  const AIBinder_DeathRecipient_onBinderDied on_died_;
  Mutex mutex_{LockLevel::kObject};
  std::condition_variable idle_;
  bool deleted_ BINDER_GUARDED_BY(mutex_) = false;
  int firing_ BINDER_GUARDED_BY(mutex_) = 0;
  std::vector<std::thread::id> firing_threads_ BINDER_GUARDED_BY(mutex_);
};

struct DeathLink {
  std::shared_ptr<RecipientState> recipient;
  void* cookie = nullptr;
};

// The recipients linked to one remote binder.
class DeathLinks {
 public:
  [[nodiscard]] binder_status_t link(std::shared_ptr<RecipientState> recipient, void* cookie);
  [[nodiscard]] binder_status_t unlink(const RecipientState* recipient, void* cookie);
  // The binder has died: returns every link, once; later links get STATUS_DEAD_OBJECT.
  [[nodiscard]] std::vector<DeathLink> takeForDeath();

 private:
  Mutex mutex_{LockLevel::kObject};
  bool dead_ BINDER_GUARDED_BY(mutex_) = false;
  std::vector<DeathLink> links_ BINDER_GUARDED_BY(mutex_);
};

// Delivers the notices on pool threads.
void deliverDeath(std::vector<DeathLink> links);

}  // namespace binder_host

struct AIBinder_DeathRecipient {
  std::shared_ptr<binder_host::RecipientState> state;
};
