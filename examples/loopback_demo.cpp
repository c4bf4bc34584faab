// Serves the three interfaces and drives them through proxies on the in-process loopback
// session, where every call crosses the same marshalling boundary as between two processes:
// sets, reads and clears overrides, then registers a stream callback and has the host deliver
// a short stream of two data descriptors to it.
//
// Prints what happens and exits non-zero if anything does not arrive as sent.
#include <aidl/com/orvane/face/debug/IDebugHost.h>
#include <aidl/com/orvane/face/debug/IDebugManager.h>
#include <aidl/com/orvane/face/debug/IStreamCallback.h>
#include <binder_host/loopback.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace ::aidl::com::orvane::face::debug;
using Blob = std::vector<uint8_t>;
using NullableBlob = std::optional<Blob>;

// Raised only by expect and turned into the exit code by main, so a failed check shows up there
// even though the run carries on after it.
int g_failures = 0;

// Counts a failure instead of stopping, so one run reports every check that goes wrong, not just
// the first.
void expect(bool condition, const char* what) {
  std::printf("  %s %s\n", condition ? "ok  " : "FAIL", what);
  if (!condition) ++g_failures;
}

bool isOk(const ndk::ScopedStatus& status) { return AStatus_isOk(status.get()); }

// Tells an absent blob from an empty one: nullopt gives "absent", an empty vector "[]", and {0xaa,
// 0xbb} gives "[aa bb]".
std::string show(const NullableBlob& blob) {
  if (!blob) return "absent";
  std::string text = "[";
  for (size_t i = 0; i < blob->size(); ++i) {
    // Room to spare: the longest piece is a space, two hex digits and the terminator, 4 bytes.
    char byte[8];
    std::snprintf(byte, sizeof byte, "%s%02x", i == 0 ? "" : " ", (*blob)[i]);
    text += byte;
  }
  return text + "]";
}

// The returned SpAIBinder takes over the reference it is given and releases it when destroyed.
// Going through the remote end matters: fromBinder on the local binder would hand back the served
// object itself, and no call would be marshalled.
ndk::SpAIBinder remoteOf(const ndk::SpAIBinder& local) {
  return ndk::SpAIBinder(ABinderLoopback_remoteOf(local.get()));
}

// Keeps the overrides in memory: one global set, and per user id a user and a combined set.
class DemoManager : public BnDebugManager {
 public:
  ndk::ScopedStatus setOverrides(const Blob& overrides, bool* result) override {
    global_ = overrides;
    return done(result);
  }
  ndk::ScopedStatus getOverrides(NullableBlob* result) override {
    *result = global_;
    return ok();
  }
  // Reports true even when no global set was stored, unlike the two per-user clears, which report
  // whether there was an entry to remove.
  ndk::ScopedStatus clearOverrides(bool* result) override {
    global_.reset();
    return done(result);
  }
  ndk::ScopedStatus setUserOverrides(int32_t userId, const Blob& overrides, bool* result) override {
    // Inserts the user's entry or replaces the earlier one whole; blobs are not merged.
    user_[userId] = overrides;
    return done(result);
  }
  ndk::ScopedStatus getUserOverrides(int32_t userId, NullableBlob* result) override {
    *result = find(user_, userId);
    return ok();
  }
  // erase returns the number of entries removed, 0 or 1, so clearing user 10 after a set yields
  // true and clearing again yields false. The status is OK both times.
  ndk::ScopedStatus clearUserOverrides(int32_t userId, bool* result) override {
    *result = user_.erase(userId) != 0;
    return ok();
  }
  ndk::ScopedStatus setCombinedOverrides(int32_t userId, const Blob& overrides,
                                         bool* result) override {
    combined_[userId] = overrides;
    return done(result);
  }
  ndk::ScopedStatus getCombinedOverrides(int32_t userId, NullableBlob* result) override {
    *result = find(combined_, userId);
    return ok();
  }
  ndk::ScopedStatus clearCombinedOverrides(int32_t userId, bool* result) override {
    *result = combined_.erase(userId) != 0;
    return ok();
  }

 private:
  static ndk::ScopedStatus ok() { return ndk::ScopedStatus(AStatus_newOk()); }
  static ndk::ScopedStatus done(bool* result) {
    *result = true;
    return ok();
  }
  // Returns a copy, so the result stays valid after the entry is replaced or erased. An unknown
  // user id gives nullopt, while a stored empty blob comes back present and empty.
  static NullableBlob find(const std::map<int32_t, Blob>& sets, int32_t userId) {
    auto it = sets.find(userId);
    return it == sets.end() ? std::nullopt : NullableBlob(it->second);
  }

  // nullopt until the first set and again after a clear; an empty blob counts as set.
  NullableBlob global_;
  // Kept apart from combined_, so clearing a user's own set leaves the combined set under the same
  // id untouched.
  std::map<int32_t, Blob> user_;
  std::map<int32_t, Blob> combined_;
};

// Holds the streams that are waiting and hands them to the callback that asks for them.
class DemoHost : public BnDebugHost {
 public:
  explicit DemoHost(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}

  ndk::ScopedStatus registerCallback(const std::shared_ptr<IStreamCallback>& callback) override {
    std::printf("  host: callback registered (%s)\n", callback && callback->isRemote()
                                                          ? "a proxy for the client's object"
                                                          : "local or null");
    registered_ = callback;  // a copy of its own keeps the client's object alive
    return ok();
  }
  ndk::ScopedStatus unregister() override {
    std::printf("  host: callback unregistered\n");
    // Drops only the host's reference; the object lives on while the client still holds its own.
    registered_.reset();
    return ok();
  }
  // Sends onStart, one onData per chunk, then onComplete, to the callback passed in rather than to
  // registered_. The chunks are dropped only once onComplete was accepted: any earlier return
  // leaves them for a later call, which begins again at the first. A null callback consumes
  // nothing and still returns OK.
  ndk::ScopedStatus consumeLatentStreams(
      const std::shared_ptr<IStreamCallback>& callback) override {
    if (callback == nullptr) return ok();
    // One-way: OK once the platform took it; the callback's own answer never comes back.
    if (ndk::ScopedStatus started = callback->onStart(); !started.isOk()) return started;
    for (const std::string& chunk : chunks_) {
      int fds[2];
      if (pipe(fds) != 0) return ndk::ScopedStatus(AStatus_fromStatus(STATUS_UNKNOWN_ERROR));
      // Both ends get an owner at once, so every way out of the loop body, early returns included,
      // closes them.
      ndk::ScopedFileDescriptor read_end(fds[0]);
      ndk::ScopedFileDescriptor write_end(fds[1]);
      // The whole chunk is written before anyone reads, so it has to fit in the pipe's buffer or
      // this write would block. The demo's chunks are 7 bytes each.
      if (write(write_end.get(), chunk.data(), chunk.size()) !=
          static_cast<ssize_t>(chunk.size())) {
        return ndk::ScopedStatus(AStatus_fromStatus(STATUS_UNKNOWN_ERROR));
      }
      // The reader runs until end of file, which a pipe reports only when no write end is open;
      // without this close, onData would wait forever.
      write_end.reset();
      ndk::ScopedStatus delivered = callback->onData(read_end);  // read_end stays ours
      // A refused descriptor is only printed; the remaining chunks and onComplete still follow.
      std::printf("  host: data descriptor delivered: %s\n", isOk(delivered) ? "ok" : "refused");
    }
    if (ndk::ScopedStatus completed = callback->onComplete(); !completed.isOk()) return completed;
    chunks_.clear();
    return ok();
  }

 private:
  static ndk::ScopedStatus ok() { return ndk::ScopedStatus(AStatus_newOk()); }
  // Streams still to be delivered, in order; empty after a completed delivery, so a further call
  // sends just onStart and onComplete.
  std::vector<std::string> chunks_;
  std::shared_ptr<IStreamCallback> registered_;
};

// Prints the stream as it arrives and keeps the data it read.
class PrintingCallback : public BnStreamCallback {
 public:
  std::vector<std::string> received;
  bool started = false;
  bool completed = false;

  ndk::ScopedStatus onData(const ndk::ScopedFileDescriptor& fd) override {
    // The descriptor is lent for this call only: read it now.
    std::string data;
    char buffer[256];
    ssize_t n = 0;
    // Gathers pieces of up to 256 bytes until read returns 0 at end of file, so a longer stream
    // still ends up as one string.
    while ((n = read(fd.get(), buffer, sizeof buffer)) > 0)
      data.append(buffer, static_cast<size_t>(n));
    std::printf("  callback: onData(fd %d) read \"%s\"\n", fd.get(), data.c_str());
    // One entry per onData call, which lets driveStream check number, order and content in a
    // single comparison.
    received.push_back(data);
    return ndk::ScopedStatus(AStatus_newOk());
  }
  ndk::ScopedStatus onComplete() override {
    std::printf("  callback: onComplete\n");
    completed = true;
    return ndk::ScopedStatus(AStatus_newOk());
  }
  ndk::ScopedStatus onStop(Status status) override {
    std::printf("  callback: onStop(%d)\n", static_cast<int>(status));
    return ndk::ScopedStatus(AStatus_newOk());
  }
  ndk::ScopedStatus onStart() override {
    std::printf("  callback: onStart\n");
    started = true;
    return ndk::ScopedStatus(AStatus_newOk());
  }
};

void driveManager() {
  std::printf("IDebugManager\n");
  auto served = ndk::SharedRefBase::create<DemoManager>();
  std::shared_ptr<IDebugManager> manager = IDebugManager::fromBinder(remoteOf(served->asBinder()));
  expect(manager != nullptr && manager->isRemote(), "a proxy for the served manager");

  int32_t version = 0;
  std::string hash;
  // Compares what the served object answers with the constants compiled into this client.
  expect(isOk(manager->getInterfaceVersion(&version)) && version == IDebugManager::version,
         "remote version 4");
  expect(isOk(manager->getInterfaceHash(&hash)) && hash == IDebugManager::hash,
         "remote hash matches");

  bool done = false;
  NullableBlob blob;
  expect(isOk(manager->setOverrides({0x01, 0x02, 0x03}, &done)) && done, "setOverrides");
  expect(isOk(manager->getOverrides(&blob)) && blob == Blob{0x01, 0x02, 0x03}, "getOverrides");
  std::printf("  global overrides: %s\n", show(blob).c_str());

  expect(isOk(manager->setUserOverrides(10, {0xaa, 0xbb}, &done)) && done, "setUserOverrides");
  expect(isOk(manager->getUserOverrides(10, &blob)) && blob == Blob{0xaa, 0xbb},
         "getUserOverrides");
  std::printf("  user 10 overrides: %s\n", show(blob).c_str());
  expect(isOk(manager->clearUserOverrides(10, &done)) && done, "clearUserOverrides");
  // blob still holds {0xaa, 0xbb} from the earlier read, so this passes only if the absent result
  // overwrites it.
  expect(isOk(manager->getUserOverrides(10, &blob)) && !blob, "user 10 overrides now absent");
  std::printf("  user 10 overrides after clearing: %s\n", show(blob).c_str());

  expect(isOk(manager->setCombinedOverrides(10, {}, &done)) && done, "setCombinedOverrides");
  // An absent optional never equals a Blob, not even an empty one, so this fails if the empty blob
  // turned into absent on the way.
  expect(isOk(manager->getCombinedOverrides(10, &blob)) && blob == Blob{},
         "an empty blob stays present");
  std::printf("  combined overrides of user 10: %s\n", show(blob).c_str());
  expect(isOk(manager->clearOverrides(&done)) && done, "clearOverrides");
}

void driveStream() {
  std::printf("IDebugHost and IStreamCallback\n");
  auto served =
      ndk::SharedRefBase::create<DemoHost>(std::vector<std::string>{"frame-1", "frame-2"});
  std::shared_ptr<IDebugHost> host = IDebugHost::fromBinder(remoteOf(served->asBinder()));
  expect(host != nullptr && host->isRemote(), "a proxy for the served host");

  auto receiver = ndk::SharedRefBase::create<PrintingCallback>();
  expect(isOk(host->registerCallback(receiver)), "registerCallback");
  expect(isOk(host->consumeLatentStreams(receiver)), "consumeLatentStreams");
  // Read straight after the call with no waiting, so these checks depend on the callbacks having
  // run by the time consumeLatentStreams returns.
  expect(receiver->started && receiver->completed, "stream started and completed");
  expect(receiver->received == std::vector<std::string>{"frame-1", "frame-2"},
         "both data descriptors read");
  expect(isOk(host->unregister()), "unregister");
}

}  // namespace

int main() {
  driveManager();
  driveStream();
  std::printf("%s\n", g_failures == 0 ? "all calls arrived as sent" : "some calls went wrong");
  return g_failures == 0 ? 0 : 1;
}
