// RefusalBound: how many refusals a calling process gets before it is cut off.
//
// A caller that is not allowed learns so from its first refusal; one that keeps calling is
// either broken or hostile, and each of its calls still costs a thread and a check. More than
// kLimit refusals of one process within kWindow, and the call that goes past is the last on
// its connection (the platform keeps one connection per calling process). The log's own bound
// is RefusalLog::kBurst lines per RefusalLog::kWindow, lower, so the lines before the cut are
// all seen.
//
// Example (inside a handler, once the call is refused):
//   cutOffIfRepeated(bound_, "IDebugManager");
//
// Thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <unordered_map>

namespace facedebugd {

class RefusalBound {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kLimit = 32;
  static constexpr std::chrono::seconds kWindow{10};
  // Processes followed at once; past it, those whose window has ended are forgotten first,
  // then the one followed longest, so that many callers cannot grow the table.
  static constexpr size_t kTracked = 1024;

  explicit RefusalBound(int limit = kLimit, Clock::duration window = kWindow,
                        size_t tracked = kTracked)
      : limit_(limit), window_(window), tracked_(tracked) {}

  // Counts a refusal of `pid` at `now`. True when it is more than the limit within the
  // window: the caller is to be cut off, and `pid` starts again from none (a process of that
  // number is a new connection). `*count` is the refusals counted in the window, this one too.
  bool exceeded(pid_t pid, Clock::time_point now, int* count);

 private:
  struct Window {
    Clock::time_point start;
    int refusals = 0;
  };
  void makeRoom(Clock::time_point now);  // needs mutex_

  const int limit_;
  const Clock::duration window_;
  const size_t tracked_;
  std::mutex mutex_;
  std::unordered_map<pid_t, Window> windows_;  // guarded by mutex_
};

// Counts a refusal of the caller of the call served on this thread; past the bound, logs it
// once ("disconnecting pid P uid U after N refused calls", naming `interface_name`) and asks
// the platform to close the caller's connection once this call is answered.
void cutOffIfRepeated(RefusalBound& bound, const char* interface_name);

}  // namespace facedebugd
