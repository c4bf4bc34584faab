/*
 * Brings the death of a remote binder to the callbacks linked to it. DeathLinks keeps pairs of
 * recipient and cookie until takeForDeath() hands them over and closes the list; deliverDeath()
 * posts them to a pool thread, which calls fire() for each in turn. RecipientState's own lock
 * settles the race between fire() and markDeleted(): a notice is either counted before the
 * deletion, and waited for, or not run.
 */
#include "binder/death_recipient.h"

#include <algorithm>

#include "runtime/thread_pool.h"

namespace binder_host {

void RecipientState::fire(void* cookie) noexcept {
  {
    MutexLock lock(mutex_);
    if (deleted_) return;
    ++firing_;
    firing_threads_.push_back(std::this_thread::get_id());
  }
  expectNoLockHeld("a death recipient");
  on_died_(cookie);
  MutexLock lock(mutex_);
  --firing_;
  firing_threads_.erase(
      std::find(firing_threads_.begin(), firing_threads_.end(), std::this_thread::get_id()));
  if (firing_ == 0) idle_.notify_all();
}

void RecipientState::markDeleted() noexcept {
  MutexLock lock(mutex_);
  deleted_ = true;
  const bool from_inside = std::find(firing_threads_.begin(), firing_threads_.end(),
                                     std::this_thread::get_id()) != firing_threads_.end();
  // A callback that deletes its own recipient is still counted in firing_, so waiting here would
  // never end.
  if (from_inside) return;
  while (firing_ != 0) lock.wait(idle_);
}

binder_status_t DeathLinks::link(std::shared_ptr<RecipientState> recipient, void* cookie) {
  MutexLock lock(mutex_);
  if (dead_) return STATUS_DEAD_OBJECT;
  links_.push_back({std::move(recipient), cookie});
  return STATUS_OK;
}

binder_status_t DeathLinks::unlink(const RecipientState* recipient, void* cookie) {
  MutexLock lock(mutex_);
  if (dead_) return STATUS_DEAD_OBJECT;
  auto found = std::find_if(links_.begin(), links_.end(), [&](const DeathLink& link) {
    return link.recipient.get() == recipient && link.cookie == cookie;
  });
  if (found == links_.end()) return STATUS_NAME_NOT_FOUND;
  // A pair linked twice has two entries, and each unlink removes one.
  links_.erase(found);
  return STATUS_OK;
}

std::vector<DeathLink> DeathLinks::takeForDeath() {
  MutexLock lock(mutex_);
  if (dead_) return {};
  dead_ = true;
  return std::move(links_);
}

void deliverDeath(std::vector<DeathLink> links) {
  if (links.empty()) return;
  ThreadPool::instance().post([links = std::move(links)] {
    for (const DeathLink& link : links) link.recipient->fire(link.cookie);
  });
}

}  // namespace binder_host
