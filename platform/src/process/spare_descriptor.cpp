#include "process/spare_descriptor.h"

#include <fcntl.h>
#include <sys/socket.h>

namespace binder_host {

SpareDescriptor& SpareDescriptor::instance() {
  static SpareDescriptor* spare = new SpareDescriptor;
  return *spare;
}

void SpareDescriptor::reserve() {
  MutexLock lock(mutex_);
  if (!spare_.valid()) spare_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

bool SpareDescriptor::acceptAndClose(int listener) {
  MutexLock lock(mutex_);
  if (!spare_.valid()) return false;
  spare_.reset();
  // Another thread may take the freed slot first; then this accept fails as before.
  UniqueFd turned_away(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  const bool accepted = turned_away.valid();
  turned_away.reset();
  spare_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  return accepted;
}

}  // namespace binder_host
