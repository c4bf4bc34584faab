// RefusalLog: how many refusals a service writes to the log.
//
// A caller who is not allowed can call as fast as it likes, and each refusal is worth a log
// line only while someone could read them: the first `burst` refusals of each `window` are
// logged, and the first one logged after some were left out says how many. A caller that goes
// on is cut off after RefusalBound::kLimit refusals within RefusalBound::kWindow
// (refusal_bound.h).
//
// Example:
//   uint64_t left_out = 0;
//   if (refusals_.admit(std::chrono::steady_clock::now(), &left_out)) {
//     logWarning("... refused ...%s", RefusalLog::leftOutNote(left_out).c_str());
//   }
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace facedebugd {

class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kBurst = 20;
  static constexpr std::chrono::seconds kWindow{10};

  explicit RefusalLog(int burst = kBurst, Clock::duration window = kWindow)
      : burst_(burst), window_(window) {}

  // Whether the refusal at `now` is logged; when it is, `*left_out` is how many were not
  // logged before it (and the count starts again).
  bool admit(Clock::time_point now, uint64_t* left_out);
  // "" for none, else " (N earlier refusals not logged)".
  static std::string leftOutNote(uint64_t left_out);

 private:
  const int burst_;
  const Clock::duration window_;
  std::mutex mutex_;
  Clock::time_point window_start_{};  // guarded by mutex_
  int logged_ = 0;                    // guarded by mutex_; in this window
  uint64_t left_out_ = 0;             // guarded by mutex_; since the last line
};

}  // namespace facedebugd
