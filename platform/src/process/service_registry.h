// The services this process publishes, by instance name, for lookups from other processes.
// Each entry holds a strong reference until the process ends, as on a device.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

#include "binder/binder_ref.h"

namespace binder_host {

class ServiceRegistry {
 public:
  static ServiceRegistry& instance();
  // False when the name is taken in this process.
  [[nodiscard]] bool add(const std::string& name, AIBinder* binder);
  [[nodiscard]] StrongRef find(const std::string& name) const;
  // Undoes add() when publishing fails.
  void remove(const std::string& name);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, StrongRef> services_;  // guarded by mutex_
};

}  // namespace binder_host
