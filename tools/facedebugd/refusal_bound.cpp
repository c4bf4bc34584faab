// RefusalBound: a window of refusals per calling process, and the cut past its limit.
#include "facedebugd/refusal_bound.h"

#include <android/binder_ibinder.h>
#include <binder_host/peers.h>

#include "common/log.h"

namespace facedebugd {

// The window is fixed: a pid's first refusal opens it and later ones do not move it. With a limit
// of 32, refusals 1 to 32 return false and the 33rd returns true.
bool RefusalBound::exceeded(pid_t pid, Clock::time_point now, int* count) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = windows_.find(pid);
  if (it == windows_.end()) {
    // Runs before the insert, so the table never holds more than tracked_ entries as long as
    // tracked_ is at least 1.
    makeRoom(now);
    it = windows_.emplace(pid, Window{now, 0}).first;
  } else if (now - it->second.start >= window_) {
    it->second = Window{now, 0};
  }
  *count = ++it->second.refusals;
  if (*count <= limit_) return false;
  // The count has already been copied out, since erasing ends the entry's life.
  windows_.erase(it);
  return true;
}

void RefusalBound::makeRoom(Clock::time_point now) {
  if (windows_.size() < tracked_) return;
  for (auto it = windows_.begin(); it != windows_.end();) {
    it = now - it->second.start >= window_ ? windows_.erase(it) : std::next(it);
  }
  // The empty check matters when tracked_ is 0: without it, the last erase would be given end().
  if (windows_.size() < tracked_ || windows_.empty()) return;
  auto oldest = windows_.begin();
  for (auto it = windows_.begin(); it != windows_.end(); ++it) {
    if (it->second.start < oldest->second.start) oldest = it;
  }
  windows_.erase(oldest);
}

void cutOffIfRepeated(RefusalBound& bound, const char* interface_name) {
  const pid_t pid = AIBinder_getCallingPid();
  int count = 0;
  if (!bound.exceeded(pid, RefusalBound::Clock::now(), &count)) return;
  // Outside a served call (a caller in this process) there is no connection to close.
  if (ABinderHost_disconnectCallingPeer() != STATUS_OK) return;
  facedebug_tools::logWarning("%s: disconnecting pid %d uid %u after %d refused calls",
                              interface_name, static_cast<int>(pid),
                              static_cast<unsigned>(AIBinder_getCallingUid()), count);
}

}  // namespace facedebugd
