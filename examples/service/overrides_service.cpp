// A minimal service in a process of its own: keeps override blobs in memory, publishes its
// IDebugManager under an instance name and serves calls until it is stopped (SIGTERM, ^C).
//
//   example_service [INSTANCE]    # default com.orvane.face.debug.IDebugManager/default
//
// It prints one line when it is published and one line per call, naming the caller's pid and
// uid. Run examples/client/overrides_client.cpp against it, with the same BINDER_SERVICE_DIR.
#include <aidl/com/orvane/face/debug/IDebugManager.h>
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace {

using ::aidl::com::orvane::face::debug::BnDebugManager;
using Blob = std::vector<uint8_t>;
using NullableBlob = std::optional<Blob>;

constexpr char kDefaultInstance[] = "com.orvane.face.debug.IDebugManager/default";

// Calls arrive on the thread pool, several at a time, so the sets sit behind one lock.
class MemoryManager : public BnDebugManager {
 public:
  ndk::ScopedStatus setOverrides(const Blob& overrides, bool* result) override {
    log("setOverrides", overrides.size());
    std::lock_guard lock(mutex_);
    global_ = overrides;
    *result = true;
    return ok();
  }
  ndk::ScopedStatus getOverrides(NullableBlob* result) override {
    log("getOverrides");
    std::lock_guard lock(mutex_);
    *result = global_;
    return ok();
  }
  ndk::ScopedStatus clearOverrides(bool* result) override {
    log("clearOverrides");
    std::lock_guard lock(mutex_);
    *result = global_.has_value();
    global_.reset();
    return ok();
  }
  ndk::ScopedStatus setUserOverrides(int32_t userId, const Blob& overrides, bool* result) override {
    log("setUserOverrides", overrides.size());
    return set(user_, userId, overrides, result);
  }
  ndk::ScopedStatus getUserOverrides(int32_t userId, NullableBlob* result) override {
    log("getUserOverrides");
    return get(user_, userId, result);
  }
  ndk::ScopedStatus clearUserOverrides(int32_t userId, bool* result) override {
    log("clearUserOverrides");
    return clear(user_, userId, result);
  }
  ndk::ScopedStatus setCombinedOverrides(int32_t userId, const Blob& overrides,
                                         bool* result) override {
    log("setCombinedOverrides", overrides.size());
    return set(combined_, userId, overrides, result);
  }
  ndk::ScopedStatus getCombinedOverrides(int32_t userId, NullableBlob* result) override {
    log("getCombinedOverrides");
    return get(combined_, userId, result);
  }
  ndk::ScopedStatus clearCombinedOverrides(int32_t userId, bool* result) override {
    log("clearCombinedOverrides");
    return clear(combined_, userId, result);
  }

 private:
  using Sets = std::map<int32_t, Blob>;

  static ndk::ScopedStatus ok() { return ndk::ScopedStatus(AStatus_newOk()); }

  // The caller is the process on the other end of the connection, as the kernel reported it.
  static void log(const char* method, std::optional<size_t> bytes = std::nullopt) {
    if (bytes) {
      std::printf("%s (%zu bytes) from pid %d uid %u\n", method, *bytes,
                  static_cast<int>(AIBinder_getCallingPid()),
                  static_cast<unsigned>(AIBinder_getCallingUid()));
    } else {
      std::printf("%s from pid %d uid %u\n", method, static_cast<int>(AIBinder_getCallingPid()),
                  static_cast<unsigned>(AIBinder_getCallingUid()));
    }
  }

  ndk::ScopedStatus set(Sets& sets, int32_t userId, const Blob& overrides, bool* result) {
    std::lock_guard lock(mutex_);
    sets[userId] = overrides;
    *result = true;
    return ok();
  }
  ndk::ScopedStatus get(const Sets& sets, int32_t userId, NullableBlob* result) {
    std::lock_guard lock(mutex_);
    auto it = sets.find(userId);
    *result = it == sets.end() ? std::nullopt : NullableBlob(it->second);
    return ok();
  }
  ndk::ScopedStatus clear(Sets& sets, int32_t userId, bool* result) {
    std::lock_guard lock(mutex_);
    *result = sets.erase(userId) != 0;
    return ok();
  }

  std::mutex mutex_;
  NullableBlob global_;  // guarded by mutex_
  Sets user_;            // guarded by mutex_
  Sets combined_;        // guarded by mutex_
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: %s [INSTANCE]\n", argv[0]);
    return 2;
  }
  const char* instance = argc == 2 ? argv[1] : kDefaultInstance;
  // Line by line, so that each line reaches a log file as it happens.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  std::shared_ptr<MemoryManager> manager = ndk::SharedRefBase::create<MemoryManager>();
  // The platform keeps a strong reference to the published binder, so the object lives as
  // long as the process.
  binder_exception_t published = AServiceManager_addService(manager->asBinder().get(), instance);
  if (published != EX_NONE) {
    // EX_ILLEGAL_STATE: another live process serves the name; the platform logged the reason
    // of any other failure.
    std::fprintf(stderr, "cannot publish %s: exception %d%s\n", instance,
                 static_cast<int>(published),
                 published == EX_ILLEGAL_STATE ? " (a live process serves this name)" : "");
    return 1;
  }
  std::printf("serving %s (pid %d)\n", instance, static_cast<int>(getpid()));
  ABinderProcess_joinThreadPool();  // serves until the process ends
  return 0;
}
