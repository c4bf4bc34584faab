#include "session/object_tables.h"

#include <memory>

#include "session/remote_binder.h"
#include "session/session.h"

namespace binder_host {

std::optional<uint64_t> ExportTable::exportBinder(AIBinder* binder) {
  MutexLock lock(mutex_);
  if (closed_) return std::nullopt;
  if (auto found = by_binder_.find(binder); found != by_binder_.end()) {
    ++by_id_.at(found->second).sends;
    return found->second;
  }
  const uint64_t id = next_id_++;
  // The caller holds `binder`, so this reference is never the last one and dropping it on the
  // failure path below cannot call out under the lock.
  auto entry = by_id_.emplace(id, Entry{StrongRef::retain(binder), 1}).first;
  try {
    by_binder_.emplace(binder, id);
  } catch (...) {
    by_id_.erase(entry);
    throw;
  }
  return id;
}

bool ExportTable::exportAgain(uint64_t id) {
  MutexLock lock(mutex_);
  auto found = by_id_.find(id);
  if (closed_ || found == by_id_.end()) return false;
  ++found->second.sends;
  return true;
}

StrongRef ExportTable::find(uint64_t id) const {
  MutexLock lock(mutex_);
  auto found = by_id_.find(id);
  if (found == by_id_.end()) return {};
  return StrongRef::retain(found->second.binder.get());
}

std::optional<uint64_t> ExportTable::idOf(const AIBinder* binder) const {
  MutexLock lock(mutex_);
  auto found = by_binder_.find(binder);
  if (found == by_binder_.end()) return std::nullopt;
  return found->second;
}

Fault ExportTable::dropSends(uint64_t id, uint64_t count, StrongRef* released) noexcept {
  MutexLock lock(mutex_);
  // After close every entry is gone, and a release that crossed the close is no fault.
  if (closed_) return Fault::kNone;
  if (count == 0) return Fault::kZeroRelease;
  auto found = by_id_.find(id);
  if (found == by_id_.end()) return Fault::kUnknownObject;
  if (count > found->second.sends) return Fault::kOverRelease;
  found->second.sends -= count;
  if (found->second.sends != 0) return Fault::kNone;
  *released = std::move(found->second.binder);
  by_binder_.erase(released->get());
  by_id_.erase(found);
  return Fault::kNone;
}

std::vector<StrongRef> ExportTable::close() {
  std::vector<StrongRef> held;
  MutexLock lock(mutex_);
  closed_ = true;
  held.reserve(by_id_.size());
  for (auto& [id, entry] : by_id_) held.push_back(std::move(entry.binder));
  by_id_.clear();
  by_binder_.clear();
  return held;
}

size_t ExportTable::sizeForTesting() const {
  MutexLock lock(mutex_);
  return by_id_.size();
}

StrongRef ImportTable::import(Session& session, const ObjectRef& ref) {
  MutexLock lock(mutex_);
  if (closed_) return {};
  auto found = by_id_.find(ref.id);
  if (found != by_id_.end() && tryIncStrong(found->second)) {
    ++received_.at(found->second);
    return StrongRef::adopt(found->second);
  }
  // None yet, or the one in the table is on its way out (its strong count already reached
  // zero): it will release its own sends, and this one starts counting afresh.
  auto binder = std::make_unique<RemoteBinder>(session.shared_from_this(), ref.id,
                                               ref.descriptor, ref.vintf_stable);
  received_.emplace(binder.get(), 1);
  try {
    by_id_.insert_or_assign(ref.id, binder.get());
  } catch (...) {
    received_.erase(binder.get());
    throw;
  }
  return StrongRef::adopt(binder.release());
}

StrongRef ImportTable::find(uint64_t id) {
  MutexLock lock(mutex_);
  auto found = by_id_.find(id);
  if (found == by_id_.end() || !tryIncStrong(found->second)) return {};
  return StrongRef::adopt(found->second);
}

uint64_t ImportTable::forget(RemoteBinder* binder) noexcept {
  MutexLock lock(mutex_);
  if (closed_) return 0;
  auto found = by_id_.find(binder->remote_id);
  if (found != by_id_.end() && found->second == binder) by_id_.erase(found);
  auto count = received_.find(binder);
  if (count == received_.end()) return 0;
  const uint64_t received = count->second;
  received_.erase(count);
  return received;
}

std::vector<StrongRef> ImportTable::close() {
  std::vector<StrongRef> alive;
  MutexLock lock(mutex_);
  closed_ = true;
  alive.reserve(by_id_.size());
  for (auto& [id, binder] : by_id_) {
    // A binder still in the table has not run forget() yet, so its memory is still there
    // even when its strong count has reached zero; such a one has no one left to notify.
    if (tryIncStrong(binder)) alive.push_back(StrongRef::adopt(binder));
  }
  by_id_.clear();
  received_.clear();
  return alive;
}

size_t ImportTable::sizeForTesting() {
  MutexLock lock(mutex_);
  return by_id_.size();
}

}  // namespace binder_host
