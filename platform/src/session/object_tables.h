// The two tables of objects that the ends of a link have sent each other, named by who chose
// the ids: an ExportTable holds the ids this end chose for the binders it sent; an ImportTable
// the ids the other end chose, one RemoteBinder per remote object.
#pragma once

#include <android/binder_ibinder.h>

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/binder_ref.h"
#include "base/mutex.h"
#include "transport/fault.h"
#include "transport/frame.h"

namespace binder_host {

class RemoteBinder;
class Session;

// Each entry holds one strong reference until the other end has released every send of it.
// Thread-safe.
class ExportTable {
 public:
  // Counts one more send of `binder` and returns its id (the same id while the entry lives);
  // nullopt once closed.
  [[nodiscard]] std::optional<uint64_t> exportBinder(AIBinder* binder);
  // Counts one more send of the entry `id`; false when there is none.
  [[nodiscard]] bool exportAgain(uint64_t id);
  // A new reference to the binder exported as `id`; empty when there is none.
  [[nodiscard]] StrongRef find(uint64_t id) const;
  // The id under which `binder` is exported, if it is.
  [[nodiscard]] std::optional<uint64_t> idOf(const AIBinder* binder) const;
  // Drops `count` sends of `id`. Once no send is left, *released gets the entry's reference,
  // for the caller to drop after the lock is gone (dropping it may run onDestroy). A release
  // of zero sends, of more than were made, or of an unknown id is a faulty peer.
  [[nodiscard]] Fault dropSends(uint64_t id, uint64_t count, StrongRef* released) noexcept;
  // Empties the table for good and returns its references, for the caller to drop.
  [[nodiscard]] std::vector<StrongRef> close();
  size_t sizeForTesting() const;

 private:
  struct Entry {
    StrongRef binder;
    uint64_t sends = 0;
  };
  mutable Mutex mutex_{LockLevel::kObject};
  uint64_t next_id_ BINDER_GUARDED_BY(mutex_) = 1;
  bool closed_ BINDER_GUARDED_BY(mutex_) = false;
  std::unordered_map<uint64_t, Entry> by_id_ BINDER_GUARDED_BY(mutex_);
  std::unordered_map<const AIBinder*, uint64_t> by_binder_ BINDER_GUARDED_BY(mutex_);
};

// Holds no reference: a RemoteBinder leaves the table when its last strong reference goes.
// Thread-safe.
class ImportTable {
 public:
  // A strong reference to the RemoteBinder of `ref.id`, counting one more received send; makes
  // a new one when none is alive. Empty once closed.
  [[nodiscard]] StrongRef import(Session& session, const ObjectRef& ref);
  // A strong reference to the live import `id`, if any.
  [[nodiscard]] StrongRef find(uint64_t id);
  // Called once `binder` has lost its last strong reference: removes it (if the table still
  // points at it) and returns how many sends it received, to be released at the other end; 0
  // once closed.
  [[nodiscard]] uint64_t forget(RemoteBinder* binder) noexcept;
  // Empties the table for good. Returns references to the imports still alive, for the caller
  // to mark dead and drop.
  [[nodiscard]] std::vector<StrongRef> close();
  size_t sizeForTesting();

 private:
  Mutex mutex_{LockLevel::kObject};
  bool closed_ BINDER_GUARDED_BY(mutex_) = false;
  std::unordered_map<uint64_t, RemoteBinder*> by_id_ BINDER_GUARDED_BY(mutex_);
  // How many sends of each import not yet forgotten this end has received, to be released at
  // the other end when it goes. By binder, not by id: one on its way out keeps its own count
  // while a new one takes its id.
  std::unordered_map<const RemoteBinder*, uint64_t> received_ BINDER_GUARDED_BY(mutex_);
};

}  // namespace binder_host
