// Reference counting of binder objects, and the local binder's end.
#include "binder/binder.h"

#include <cstdio>
#include <cstdlib>

#include "base/binder_ref.h"
#include "base/lock_order.h"

namespace binder_host {

void LocalBinder::onLastStrongRef() noexcept {
  const AIBinder_Class* cls = clazz.load(std::memory_order_relaxed);
  expectNoLockHeld("a class's onDestroy");
  if (cls->on_destroy != nullptr) cls->on_destroy(user_data);
}

void incStrong(AIBinder* binder) noexcept {
  if (binder == nullptr) return;
  binder->strong.fetch_add(1, std::memory_order_relaxed);
}

namespace {

// A release with no reference left to release: a holder that adopted a reference it did not
// own (two ndk::SpAIBinder made from one pointer) or a raw extra AIBinder_decStrong. Going on
// would destroy the binder twice, so stop here and name it. The memory is still there as long
// as a weak reference (a stub's, a session's) holds it, which is when this can be seen at all.
[[noreturn]] void overReleased(AIBinder* binder, int32_t count) noexcept {
  const AIBinder_Class* cls = binder->clazz.load(std::memory_order_relaxed);
  std::fprintf(stderr,
               "AIBinder_decStrong: binder %p (%s) released more often than it was referenced "
               "(strong count %d before this release)\n",
               static_cast<void*>(binder), cls != nullptr ? cls->descriptor.c_str() : "no class",
               count);
  std::abort();
}

}  // namespace

void decStrong(AIBinder* binder) noexcept {
  if (binder == nullptr) return;
  const int32_t before = binder->strong.fetch_sub(1, std::memory_order_acq_rel);
  if (before <= 0) overReleased(binder, before);
  if (before == 1) {
    binder->onLastStrongRef();
    decWeak(binder);
  }
}

bool tryIncStrong(AIBinder* binder) noexcept {
  int32_t count = binder->strong.load(std::memory_order_relaxed);
  while (count > 0) {
    if (binder->strong.compare_exchange_weak(count, count + 1, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

void incWeak(AIBinder* binder) noexcept { binder->weak.fetch_add(1, std::memory_order_relaxed); }

void decWeak(AIBinder* binder) noexcept {
  if (binder->weak.fetch_sub(1, std::memory_order_acq_rel) == 1) delete binder;
}

}  // namespace binder_host
