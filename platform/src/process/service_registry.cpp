#include "process/service_registry.h"

namespace binder_host {

ServiceRegistry& ServiceRegistry::instance() {
  // Never destroyed: the services live until the process ends.
  static ServiceRegistry* registry = new ServiceRegistry;
  return *registry;
}

bool ServiceRegistry::add(const std::string& name, AIBinder* binder) {
  std::lock_guard lock(mutex_);
  return services_.emplace(name, StrongRef::retain(binder)).second;
}

StrongRef ServiceRegistry::find(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto found = services_.find(name);
  if (found == services_.end()) return {};
  return StrongRef::retain(found->second.get());
}

void ServiceRegistry::remove(const std::string& name) {
  StrongRef dropped;
  std::lock_guard lock(mutex_);
  auto found = services_.find(name);
  if (found == services_.end()) return;
  dropped = std::move(found->second);
  services_.erase(found);
}

}  // namespace binder_host
