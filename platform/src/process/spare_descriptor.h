// One descriptor the process keeps free for its listeners. With the descriptor table full,
// accept() fails with EMFILE and leaves the connection pending, so the listener would be
// reported ready again at once, for ever; closing the spare makes room to accept the pending
// connection and close it, and the backlog drains instead.
//
// Example (a listener's accept loop, on EMFILE or ENFILE):
//   if (SpareDescriptor::instance().acceptAndClose(listener_fd)) continue;  // turned one away
//
// Thread-safe. Never destroyed.
#pragma once

#include "base/mutex.h"
#include "base/unique_fd.h"

namespace binder_host {

class SpareDescriptor {
 public:
  static SpareDescriptor& instance();

  // Takes the spare now, while the table has room. Idempotent.
  void reserve();
  // Accepts one pending connection of `listener` in the spare's place and closes it, then
  // takes the spare again. False when no spare was held or the accept failed.
  bool acceptAndClose(int listener);

 private:
  Mutex mutex_{LockLevel::kObject};
  UniqueFd spare_ BINDER_GUARDED_BY(mutex_);
};

}  // namespace binder_host
