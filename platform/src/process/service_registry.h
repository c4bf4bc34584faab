// The services this process publishes, by instance name, for lookups from other processes.
// Each entry holds a strong reference until the process ends, as on a device.
#pragma once

#include <sys/types.h>

#include <string>
#include <unordered_map>

#include "base/binder_ref.h"
#include "base/mutex.h"

namespace binder_host {

class ServiceRegistry {
 public:
  static ServiceRegistry& instance();
  // False when the name is taken in this process. `shared`: its socket lets other users in.
  [[nodiscard]] bool add(const std::string& name, AIBinder* binder, bool shared = false);
  [[nodiscard]] StrongRef find(const std::string& name) const;
  // The service `name` for a peer of user `uid` that asks over a link it already has: only
  // what that peer could reach through the service's own socket. Null when it could not.
  [[nodiscard]] StrongRef findFor(const std::string& name, uid_t uid) const;
  // Undoes add() when publishing fails.
  void remove(const std::string& name);

 private:
  mutable Mutex mutex_{LockLevel::kObject};
  struct Entry {
    StrongRef binder;
    bool shared = false;
  };
  std::unordered_map<std::string, Entry> services_ BINDER_GUARDED_BY(mutex_);
};

}  // namespace binder_host
