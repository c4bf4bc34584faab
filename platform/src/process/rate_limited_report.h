// A log line that a peer can provoke at any rate (a refused connection, a full descriptor
// table), written at most once per interval with a count of the lines left out meanwhile.
//
// Example:
//   static RateLimitedReport report;
//   uint64_t left_out = 0;
//   if (report.due(&left_out)) log("... (%llu more since)", left_out);
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/mutex.h"

namespace binder_host {

class RateLimitedReport {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kInterval{10};

  // True when the line is to be written now; *left_out gets the number of lines that were not
  // written since the last one that was.
  [[nodiscard]] bool due(uint64_t* left_out) {
    MutexLock lock(mutex_);
    const Clock::time_point now = Clock::now();
    if (written_ && now - last_ < kInterval) {
      ++left_out_;
      return false;
    }
    written_ = true;
    last_ = now;
    *left_out = left_out_;
    left_out_ = 0;
    return true;
  }

 private:
  Mutex mutex_{LockLevel::kObject};
  bool written_ BINDER_GUARDED_BY(mutex_) = false;
  Clock::time_point last_ BINDER_GUARDED_BY(mutex_);
  uint64_t left_out_ BINDER_GUARDED_BY(mutex_) = 0;
};

}  // namespace binder_host
