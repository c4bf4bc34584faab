// A service of your own: serves IDebugManager under "com.orvane.face.debug.IDebugManager/example"
// with the blobs in memory, until SIGTERM or SIGINT. Run it, then examples/client (or
// `facedebug --instance example info`) in another shell with the same BINDER_SERVICE_DIR.
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <signal.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <aidl/com/orvane/face/debug/IDebugManager.h>

using aidl::com::orvane::face::debug::BnDebugManager;
using Blob = std::vector<uint8_t>;

namespace {

// Every method is a lookup in one map: the family (0 global, 1 user, 2 combined) and the
// user id are the key. Calls come in on the binder threads, so the map has a lock.
class InMemoryManager : public BnDebugManager {
 public:
  ndk::ScopedStatus setOverrides(const Blob& blob, bool* result) override { return set({0, 0}, blob, result); }
  ndk::ScopedStatus getOverrides(std::optional<Blob>* result) override { return get({0, 0}, result); }
  ndk::ScopedStatus clearOverrides(bool* result) override { return clear({0, 0}, result); }
  ndk::ScopedStatus setUserOverrides(int32_t user, const Blob& blob, bool* result) override {
    return set({1, user}, blob, result);
  }
  ndk::ScopedStatus getUserOverrides(int32_t user, std::optional<Blob>* result) override {
    return get({1, user}, result);
  }
  ndk::ScopedStatus clearUserOverrides(int32_t user, bool* result) override {
    return clear({1, user}, result);
  }
  ndk::ScopedStatus setCombinedOverrides(int32_t user, const Blob& blob, bool* result) override {
    return set({2, user}, blob, result);
  }
  ndk::ScopedStatus getCombinedOverrides(int32_t user, std::optional<Blob>* result) override {
    return get({2, user}, result);
  }
  ndk::ScopedStatus clearCombinedOverrides(int32_t user, bool* result) override {
    return clear({2, user}, result);
  }

 private:
  using Key = std::pair<int, int32_t>;

  ndk::ScopedStatus set(Key key, const Blob& blob, bool* result) {
    std::lock_guard<std::mutex> lock(mutex_);
    blobs_[key] = blob;
    *result = true;
    return ndk::ScopedStatus::ok();
  }
  ndk::ScopedStatus get(Key key, std::optional<Blob>* result) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = blobs_.find(key);
    *result = found != blobs_.end() ? std::optional<Blob>(found->second) : std::nullopt;
    return ndk::ScopedStatus::ok();
  }
  ndk::ScopedStatus clear(Key key, bool* result) {
    std::lock_guard<std::mutex> lock(mutex_);
    *result = blobs_.erase(key) > 0;
    return ndk::ScopedStatus::ok();
  }

  std::mutex mutex_;
  std::map<Key, Blob> blobs_;  // guarded by mutex_
};

}  // namespace

int main() {
  // Taken in sigwait below, so blocked in every thread the platform starts.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  const char* instance = "com.orvane.face.debug.IDebugManager/example";
  auto manager = ndk::SharedRefBase::create<InMemoryManager>();
  if (binder_exception_t rc = AServiceManager_addService(manager->asBinder().get(), instance);
      rc != EX_NONE) {
    fprintf(stderr, "example_service: cannot publish %s (exception %d)\n", instance, rc);
    return 1;
  }
  ABinderProcess_startThreadPool();
  printf("example_service: serving %s\n", instance);
  fflush(stdout);
  int signal_number = 0;
  sigwait(&stop, &signal_number);
  printf("example_service: stopping\n");
  return 0;
}
