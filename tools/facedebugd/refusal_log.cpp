// RefusalLog: a fixed window of log lines for refusals.
#include "facedebugd/refusal_log.h"

namespace facedebugd {

bool RefusalLog::admit(Clock::time_point now, uint64_t* left_out) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A zero logged_ opens the first window whatever the clock reads.
  if (logged_ == 0 || now - window_start_ >= window_) {
    window_start_ = now;
    logged_ = 0;
  }
  if (logged_ >= burst_) {
    // This count outlives the window: with a burst of 20, 25 refusals in one window leave out 5,
    // which the next window's first line reports.
    ++left_out_;
    return false;
  }
  ++logged_;
  *left_out = left_out_;
  left_out_ = 0;
  return true;
}

std::string RefusalLog::leftOutNote(uint64_t left_out) {
  if (left_out == 0) return {};
  return " (" + std::to_string(left_out) + " earlier refusal" + (left_out == 1 ? "" : "s") +
         " not logged)";
}

}  // namespace facedebugd
