// CallbackRegistry: the stream callbacks that clients registered with facedebugd.
//
// Callbacks are told apart by their binder: every call delivers a new proxy object, so the
// same client callback registered twice is one entry. Each entry remembers the pid that
// registered it (unregister removes a process's own callbacks) and is linked to its binder's
// death, so a client that exits is forgotten without having to unregister.
//
// Thread-safe. Death notices run on binder threads and take the registry's lock.
#pragma once

#include <android/binder_ibinder.h>
#include <sys/types.h>

#include <aidl/com/orvane/face/debug/IStreamCallback.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace facedebugd {

class CallbackRegistry {
 public:
  using Callback = std::shared_ptr<::aidl::com::orvane::face::debug::IStreamCallback>;

  struct Entry {
    uint64_t id;
    Callback callback;
    AIBinder* binder;  // borrowed from `callback`, which keeps it alive
    pid_t owner_pid;
  };

  CallbackRegistry();
  ~CallbackRegistry();
  CallbackRegistry(const CallbackRegistry&) = delete;
  CallbackRegistry& operator=(const CallbackRegistry&) = delete;

  // False when a callback with the same binder is registered already (the new reference is
  // dropped), or when the binder is dead.
  bool add(Callback callback, pid_t owner_pid);
  // Removes every callback that `owner_pid` registered; returns how many.
  size_t removeOwnedBy(pid_t owner_pid);
  // Removes the callback with this binder (after a delivery found it dead); false if absent.
  bool remove(const AIBinder* binder);
  // A copy of the entries, in registration order: delivering to them needs no lock.
  std::vector<Entry> snapshot() const;
  size_t size() const;

 private:
  struct DeathCookie {
    CallbackRegistry* registry;
    uint64_t id;
  };
  static void onBinderDied(void* cookie);
  void forget(DeathCookie* cookie);
  // Unlinks (outside the lock) the death links of removed entries.
  void unlink(std::vector<std::pair<Entry, DeathCookie*>> removed);

  AIBinder_DeathRecipient* recipient_;
  mutable std::mutex mutex_;
  uint64_t next_id_ = 1;                                   // guarded by mutex_
  std::vector<std::pair<Entry, DeathCookie*>> entries_;    // guarded by mutex_
  std::set<DeathCookie*> cookies_;  // guarded by mutex_; every cookie not yet freed
};

}  // namespace facedebugd
