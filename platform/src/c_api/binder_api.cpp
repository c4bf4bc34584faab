// Binder objects: making them, their reference counts, user data, class and stability, and
// weak references.
#include <android/binder_ibinder.h>
#include <android/binder_stability.h>
#include <binder_host/binder_host.h>

#include <new>

#include "binder/binder.h"
#include "base/binder_ref.h"
#include "testing/observation.h"

// Handle for a weak reference. It keeps the binder's memory but not its life, so the strong count
// can still be read after the last strong reference has gone.
struct AIBinder_Weak {
  AIBinder* binder;  // holds one weak count
};

using binder_host::Call;
using binder_host::observeCall;

extern "C" {

// The binder starts with a strong count of 1, which belongs to the caller and is given back with
// AIBinder_decStrong.
AIBinder* AIBinder_new(const AIBinder_Class* clazz, void* args) {
  observeCall(Call::AIBinder_new, clazz == nullptr);
  if (clazz == nullptr) return nullptr;
  void* user_data = clazz->on_create != nullptr ? clazz->on_create(args) : args;
  auto* binder = new (std::nothrow) binder_host::LocalBinder(clazz, user_data);
  // Without a binder, no last release will ever run onDestroy, so the user data is given back
  // here.
  if (binder == nullptr && clazz->on_destroy != nullptr) clazz->on_destroy(user_data);
  return binder;
}

bool AIBinder_isRemote(const AIBinder* binder) {
  observeCall(Call::AIBinder_isRemote, binder == nullptr);
  return binder != nullptr && binder->isRemote();
}

void AIBinder_incStrong(AIBinder* binder) {
  observeCall(Call::AIBinder_incStrong, binder == nullptr);
  binder_host::incStrong(binder);
}

void AIBinder_decStrong(AIBinder* binder) {
  observeCall(Call::AIBinder_decStrong, binder == nullptr);
  binder_host::decStrong(binder);
}

int32_t AIBinder_debugGetRefCount(AIBinder* binder) {
  observeCall(Call::AIBinder_debugGetRefCount, binder == nullptr);
  // A snapshot: another thread may change the count before the caller looks at it.
  return binder == nullptr ? -1 : binder->strong.load(std::memory_order_relaxed);
}

void* AIBinder_getUserData(AIBinder* binder) {
  observeCall(Call::AIBinder_getUserData, binder == nullptr);
  auto* local = binder_host::asLocal(binder);
  return local != nullptr ? local->user_data : nullptr;
}

const AIBinder_Class* AIBinder_getClass(AIBinder* binder) {
  observeCall(Call::AIBinder_getClass, binder == nullptr);
  // A remote binder has no class until AIBinder_associateClass sets one.
  return binder == nullptr ? nullptr : binder->clazz.load(std::memory_order_acquire);
}

void AIBinder_markVintfStability(AIBinder* binder) {
  observeCall(Call::AIBinder_markVintfStability, binder == nullptr);
  if (binder != nullptr) binder->vintf_stable.store(true, std::memory_order_release);
}

AIBinder_Weak* AIBinder_Weak_new(AIBinder* binder) {
  observeCall(Call::AIBinder_Weak_new, binder == nullptr);
  if (binder == nullptr) return nullptr;
  auto* weak = new (std::nothrow) AIBinder_Weak{binder};
  // Counted only once the handle exists, so a failed allocation has nothing to undo.
  if (weak != nullptr) binder_host::incWeak(binder);
  return weak;
}

void AIBinder_Weak_delete(AIBinder_Weak* weakBinder) {
  observeCall(Call::AIBinder_Weak_delete, weakBinder == nullptr);
  if (weakBinder == nullptr) return;
  // Frees the binder if this was the last weak count and no strong reference is left.
  binder_host::decWeak(weakBinder->binder);
  delete weakBinder;
}

AIBinder* AIBinder_Weak_promote(AIBinder_Weak* weakBinder) {
  observeCall(Call::AIBinder_Weak_promote, weakBinder == nullptr);
  if (weakBinder == nullptr) return nullptr;
  // On success the caller owns one more strong reference: a count of 2 becomes 3. A count of 0
  // stays 0 and gives null, as the binder has already died.
  return binder_host::tryIncStrong(weakBinder->binder) ? weakBinder->binder : nullptr;
}

}  // extern "C"
