// A version-5 IDebugManager service, for the versioning tests: publishes it under its usual
// name, prints "ready" and then "hash H" (its interface hash), and serves until killed.
#include <aidl/com/orvane/face/debug/IDebugManager.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace {

using ::aidl::com::orvane::face::debug::BnDebugManager;
using ::aidl::com::orvane::face::debug::IDebugManager;
using Blob = std::vector<uint8_t>;
using Maybe = std::optional<Blob>;

static_assert(IDebugManager::version == 5, "built from the version-5 definition");

// Hands a newly allocated OK status to the returned holder, which then owns it.
ndk::ScopedStatus ok() { return ndk::ScopedStatus(AStatus_newOk()); }

// Blobs by family (0 global, 1 per user, 2 combined) and user id.
class Manager : public BnDebugManager {
 public:
  // The global family has no user, so its id is fixed at 0. The first half of the key keeps {0, 0}
  // apart from user 0's own blob at {1, 0}.
  ndk::ScopedStatus setOverrides(const Blob& b, bool* r) override { return set({0, 0}, b, r); }
  ndk::ScopedStatus getOverrides(Maybe* r) override { return get({0, 0}, r); }
  ndk::ScopedStatus clearOverrides(bool* r) override { return clear({0, 0}, r); }
  ndk::ScopedStatus setUserOverrides(int32_t u, const Blob& b, bool* r) override {
    return set({1, u}, b, r);
  }
  ndk::ScopedStatus getUserOverrides(int32_t u, Maybe* r) override { return get({1, u}, r); }
  ndk::ScopedStatus clearUserOverrides(int32_t u, bool* r) override { return clear({1, u}, r); }
  ndk::ScopedStatus setCombinedOverrides(int32_t u, const Blob& b, bool* r) override {
    return set({2, u}, b, r);
  }
  ndk::ScopedStatus getCombinedOverrides(int32_t u, Maybe* r) override { return get({2, u}, r); }
  ndk::ScopedStatus clearCombinedOverrides(int32_t u, bool* r) override {
    return clear({2, u}, r);
  }
  // Counts the entries of all families together: a global blob plus a user and a combined one for
  // user 11 give 3.
  ndk::ScopedStatus countOverrides(int32_t* r) override {
    std::lock_guard lock(mutex_);
    *r = static_cast<int32_t>(blobs_.size());
    return ok();
  }

 private:
  using Key = std::pair<int, int32_t>;
  // Replaces whatever the key held before, so storing twice under one key still counts as one
  // entry. An empty blob is stored too and stays distinct from an absent one.
  ndk::ScopedStatus set(Key key, const Blob& b, bool* r) {
    std::lock_guard lock(mutex_);
    blobs_[key] = b;
    *r = true;
    return ok();
  }
  // Uses find because operator[] would insert an empty blob for an unknown key, which a later get,
  // clear or count would then see. The blob is copied out while the lock is held.
  ndk::ScopedStatus get(Key key, Maybe* r) {
    std::lock_guard lock(mutex_);
    auto it = blobs_.find(key);
    *r = it == blobs_.end() ? Maybe() : Maybe(it->second);
    return ok();
  }
  // Erasing by key from a map removes 0 or 1 entries, so the first clear answers true and a
  // repeated one false.
  ndk::ScopedStatus clear(Key key, bool* r) {
    std::lock_guard lock(mutex_);
    *r = blobs_.erase(key) == 1;
    return ok();
  }
  // Calls may arrive on several binder threads at once, so each access to the map happens under
  // this lock.
  std::mutex mutex_;
  std::map<Key, Blob> blobs_;  // guarded by mutex_
};

}  // namespace

int main() {
  auto manager = ndk::SharedRefBase::create<Manager>();
  if (AServiceManager_addService(manager->asBinder().get(),
                                 "com.orvane.face.debug.IDebugManager/default") != EX_NONE) {
    std::fprintf(stderr, "v5_service: cannot publish\n");
    return 1;
  }
  // Printed only after publishing succeeded, because a reader takes "ready" to mean that the name
  // can be looked up.
  std::printf("ready\nhash %s\n", IDebugManager::hash.c_str());
  // Output to a pipe is buffered in full, and the next call does not return while the service
  // runs. Without the flush a waiting test would never see the lines.
  std::fflush(stdout);
  ABinderProcess_joinThreadPool();
  return 0;
}
