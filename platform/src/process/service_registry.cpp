#include "process/service_registry.h"

#include <unistd.h>

namespace binder_host {

ServiceRegistry& ServiceRegistry::instance() {
  // Never destroyed: the services live until the process ends.
  static ServiceRegistry* registry = new ServiceRegistry;
  return *registry;
}

bool ServiceRegistry::add(const std::string& name, AIBinder* binder, bool shared) {
  MutexLock lock(mutex_);
  return services_.emplace(name, Entry{StrongRef::retain(binder), shared}).second;
}

StrongRef ServiceRegistry::find(const std::string& name) const {
  MutexLock lock(mutex_);
  auto found = services_.find(name);
  if (found == services_.end()) return {};
  return StrongRef::retain(found->second.binder.get());
}

StrongRef ServiceRegistry::findFor(const std::string& name, uid_t uid) const {
  MutexLock lock(mutex_);
  auto found = services_.find(name);
  if (found == services_.end()) return {};
  // A link to a shared service must not become a way around another service's owner-only
  // socket.
  if (!found->second.shared && uid != ::geteuid() && uid != 0) return {};
  return StrongRef::retain(found->second.binder.get());
}

void ServiceRegistry::remove(const std::string& name) {
  StrongRef dropped;
  MutexLock lock(mutex_);
  auto found = services_.find(name);
  if (found == services_.end()) return;
  dropped = std::move(found->second.binder);
  services_.erase(found);
}

}  // namespace binder_host
