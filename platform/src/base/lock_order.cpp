// The per-thread record of held lock levels, and the check of each new lock against it.
#include "base/lock_order.h"

#include <cstdio>
#include <cstdlib>

namespace binder_host {
namespace {

// Deep enough for every nesting the order allows (one lock per level).
constexpr int kMaxHeld = 16;

struct HeldLevels {
  LockLevel levels[kMaxHeld];
  int count = 0;
};

thread_local HeldLevels t_held;

[[noreturn]] void orderBroken(LockLevel held, LockLevel taken) noexcept {
  std::fprintf(stderr, "binder: lock order broken: %s taken while %s is held\n",
               lockLevelName(taken), lockLevelName(held));
  std::abort();
}

}  // namespace

const char* lockLevelName(LockLevel level) noexcept {
  switch (level) {
    case LockLevel::kPublished: return "kPublished";
    case LockLevel::kSocketWrite: return "kSocketWrite";
    case LockLevel::kSocketState: return "kSocketState";
    case LockLevel::kSegmentTable: return "kSegmentTable";
    case LockLevel::kObject: return "kObject";
    case LockLevel::kTimerOwner: return "kTimerOwner";
    case LockLevel::kPoolWatches: return "kPoolWatches";
    case LockLevel::kPool: return "kPool";
  }
  return "an unknown level";
}

namespace internal {

void noteAcquiring(LockLevel level) noexcept {
  HeldLevels& held = t_held;
  // The last taken is the latest held: every earlier one is of an earlier level.
  if (held.count > 0 && held.levels[held.count - 1] >= level) {
    orderBroken(held.levels[held.count - 1], level);
  }
  if (held.count == kMaxHeld) orderBroken(held.levels[held.count - 1], level);
  held.levels[held.count++] = level;
}

void noteReleased(LockLevel level) noexcept {
  HeldLevels& held = t_held;
  // Usually the innermost; a scope may release an outer lock first.
  for (int i = held.count - 1; i >= 0; --i) {
    if (held.levels[i] != level) continue;
    for (int j = i; j + 1 < held.count; ++j) held.levels[j] = held.levels[j + 1];
    --held.count;
    return;
  }
}

int heldLockCount() noexcept { return t_held.count; }

void noteNoLockHeld(const char* callee) noexcept {
  const HeldLevels& held = t_held;
  if (held.count == 0) return;
  std::fprintf(stderr, "binder: %s called with %s held\n", callee,
               lockLevelName(held.levels[held.count - 1]));
  std::abort();
}

}  // namespace internal
}  // namespace binder_host
