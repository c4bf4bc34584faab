// CallbackRegistry: callbacks by binder, with death links that forget exited clients.
#include "facedebugd/callback_registry.h"

#include <algorithm>

#include "common/log.h"

namespace facedebugd {

using facedebug_tools::logInfo;

CallbackRegistry::CallbackRegistry() : recipient_(AIBinder_DeathRecipient_new(&onBinderDied)) {}

CallbackRegistry::~CallbackRegistry() {
  // No notice fires after this, so the cookies are ours to free.
  AIBinder_DeathRecipient_delete(recipient_);
  for (DeathCookie* cookie : cookies_) delete cookie;
}

bool CallbackRegistry::add(Callback callback, pid_t owner_pid) {
  ndk::SpAIBinder binder = callback->asBinder();
  std::unique_lock<std::mutex> lock(mutex_);
  for (const auto& [entry, cookie] : entries_) {
    if (entry.binder == binder.get()) return false;
  }
  auto* cookie = new DeathCookie{this, next_id_++};
  cookies_.insert(cookie);
  entries_.push_back({Entry{cookie->id, std::move(callback), binder.get(), owner_pid}, cookie});
  // Linked under the lock, so a notice for this binder finds the entry in place.
  const binder_status_t rc = AIBinder_linkToDeath(binder.get(), recipient_, cookie);
  if (rc == STATUS_DEAD_OBJECT) {
    entries_.pop_back();
    cookies_.erase(cookie);
    delete cookie;
    return false;
  }
  // STATUS_INVALID_OPERATION: a callback of this very process, which cannot die apart from it.
  return true;
}

size_t CallbackRegistry::removeOwnedBy(pid_t owner_pid) {
  std::vector<std::pair<Entry, DeathCookie*>> removed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto keep = std::stable_partition(entries_.begin(), entries_.end(), [&](const auto& item) {
      return item.first.owner_pid != owner_pid;
    });
    removed.assign(std::make_move_iterator(keep), std::make_move_iterator(entries_.end()));
    entries_.erase(keep, entries_.end());
  }
  const size_t count = removed.size();
  unlink(std::move(removed));
  return count;
}

bool CallbackRegistry::remove(const AIBinder* binder) {
  std::vector<std::pair<Entry, DeathCookie*>> removed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const auto& item) { return item.first.binder == binder; });
    if (it == entries_.end()) return false;
    removed.push_back(std::move(*it));
    entries_.erase(it);
  }
  unlink(std::move(removed));
  return true;
}

void CallbackRegistry::unlink(std::vector<std::pair<Entry, DeathCookie*>> removed) {
  for (auto& [entry, cookie] : removed) {
    // Once unlinked, no notice will come to free the cookie; a dead binder's notice is still
    // on its way (or done) and frees it itself.
    if (AIBinder_unlinkToDeath(entry.binder, recipient_, cookie) == STATUS_OK) {
      std::lock_guard<std::mutex> lock(mutex_);
      cookies_.erase(cookie);
      delete cookie;
    }
  }
}

std::vector<CallbackRegistry::Entry> CallbackRegistry::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Entry> entries;
  entries.reserve(entries_.size());
  for (const auto& [entry, cookie] : entries_) entries.push_back(entry);
  return entries;
}

size_t CallbackRegistry::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

void CallbackRegistry::onBinderDied(void* cookie) {
  auto* death = static_cast<DeathCookie*>(cookie);
  death->registry->forget(death);
}

void CallbackRegistry::forget(DeathCookie* cookie) {
  Callback dropped;  // released outside the lock: dropping a proxy calls into the platform
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const auto& item) { return item.second == cookie; });
    if (it != entries_.end()) {
      logInfo("callback of pid %d died; forgotten", static_cast<int>(it->first.owner_pid));
      dropped = std::move(it->first.callback);
      entries_.erase(it);
    }
    cookies_.erase(cookie);
    delete cookie;
  }
}

}  // namespace facedebugd
