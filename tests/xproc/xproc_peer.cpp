// The other process of the cross-process tests. Roles (argv[1]):
//   raw NAME THREADS       publishes a raw test binder (tests/platform/raw_class.h) under NAME
//                          with a pool of THREADS threads, and serves until killed
//   relay NAME FROM        gets the service FROM, publishes a relay under NAME whose code 1
//                          returns FROM's binder, code 2 never returns and code 3 answers
//                          with the caller's uid and pid
//   debug                  publishes an IDebugManager and an IDebugHost under their names;
//                          a registered callback gets one stream of two descriptors, and the
//                          host prints "died" / "released" as it learns of a client's exit
//   register-and-exit      registers a callback with the debug host, prints "registered", and
//                          exits when its standard input closes
//   stress-client K THREADS ITERATIONS BLOB
//                          calls every method of the debug service from THREADS threads,
//                          ITERATIONS rounds each, with blobs of BLOB bytes and user ids of its
//                          own (from K), while registering and unregistering callbacks; prints
//                          "calling", then "wrong N" (the answers that were not what it sent)
//   stuck NAME OTHER THREADS
//                          publishes under NAME a binder whose one-way code 1 never returns,
//                          and a raw test binder under OTHER
//   flood-oneway NAME COUNT BYTES [PINGERS]
//                          makes COUNT one-way calls of code 1 on NAME, each carrying its
//                          index (Int32, from 0) and a byte array of BYTES bytes, while
//                          PINGERS other threads ping NAME (two-way) over the same connection,
//                          prints "sent N" (the calls the platform accepted) and, with
//                          pingers, " pings P failed F", and waits for its standard input to
//                          close
//   add-twice NAME         calls kAddOne on the raw test binder NAME and prints "first RC",
//                          then, once its standard input closes, again over the same
//                          connection and prints "second RC"
//   call-at-exit NAME      calls kAddOne on the raw test binder NAME and prints "first RC",
//                          starts a thread that waits in a kAwaitSignal call over the same
//                          connection, and returns from main; a static object's destructor
//                          calls kAddOne again as the process exits (its reply read by the
//                          other thread), prints "at exit RC RESULT", then sends kSignal
// Each role prints "ready" once it serves.
#include <aidl/com/orvane/face/debug/IDebugHost.h>
#include <aidl/com/orvane/face/debug/IDebugManager.h>
#include <aidl/com/orvane/face/debug/IStreamCallback.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/raw_class.h"

namespace {

using ::aidl::com::orvane::face::debug::BnDebugHost;
using ::aidl::com::orvane::face::debug::BnDebugManager;
using ::aidl::com::orvane::face::debug::BnStreamCallback;
using ::aidl::com::orvane::face::debug::IDebugHost;
using ::aidl::com::orvane::face::debug::IDebugManager;
using ::aidl::com::orvane::face::debug::IStreamCallback;
using ::aidl::com::orvane::face::debug::Status;

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

ndk::ScopedStatus ok() { return ndk::ScopedStatus(AStatus_newOk()); }

class Manager : public BnDebugManager {
 public:
  using Blob = std::vector<uint8_t>;
  using Maybe = std::optional<Blob>;
  using Slot = std::function<Maybe*()>;
  ndk::ScopedStatus setOverrides(const Blob& b, bool* r) override { return set(global(), b, r); }
  ndk::ScopedStatus getOverrides(Maybe* r) override { return get(global(), r); }
  ndk::ScopedStatus clearOverrides(bool* r) override { return clear(global(), r); }
  ndk::ScopedStatus setUserOverrides(int32_t u, const Blob& b, bool* r) override {
    return set(in(user_, u), b, r);
  }
  ndk::ScopedStatus getUserOverrides(int32_t u, Maybe* r) override { return get(in(user_, u), r); }
  ndk::ScopedStatus clearUserOverrides(int32_t u, bool* r) override {
    return clear(in(user_, u), r);
  }
  ndk::ScopedStatus setCombinedOverrides(int32_t u, const Blob& b, bool* r) override {
    return set(in(combined_, u), b, r);
  }
  ndk::ScopedStatus getCombinedOverrides(int32_t u, Maybe* r) override {
    return get(in(combined_, u), r);
  }
  ndk::ScopedStatus clearCombinedOverrides(int32_t u, bool* r) override {
    return clear(in(combined_, u), r);
  }

 private:
  // Slots are looked up under the lock: the maps change while other threads call.
  Slot global() {
    return [this] { return &global_; };
  }
  static Slot in(std::map<int32_t, Maybe>& map, int32_t u) {
    return [&map, u] { return &map[u]; };
  }
  ndk::ScopedStatus set(const Slot& slot, const Blob& b, bool* r) {
    std::lock_guard lock(mutex_);
    *slot() = b;
    *r = true;
    return ok();
  }
  ndk::ScopedStatus get(const Slot& slot, Maybe* r) {
    std::lock_guard lock(mutex_);
    *r = *slot();
    return ok();
  }
  ndk::ScopedStatus clear(const Slot& slot, bool* r) {
    std::lock_guard lock(mutex_);
    Maybe* s = slot();
    *r = s->has_value();
    s->reset();
    return ok();
  }
  std::mutex mutex_;
  Maybe global_;
  std::map<int32_t, Maybe> user_;
  std::map<int32_t, Maybe> combined_;
};

ndk::ScopedFileDescriptor memfdWith(const std::string& text) {
  int fd = memfd_create("stream", MFD_CLOEXEC);
  if (fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
    lseek(fd, 0, SEEK_SET);
  }
  return ndk::ScopedFileDescriptor(fd);
}

class Host : public BnDebugHost {
 public:
  Host() : recipient_(AIBinder_DeathRecipient_new(&Host::onDied)) {}

  ndk::ScopedStatus registerCallback(const std::shared_ptr<IStreamCallback>& callback) override {
    if (callback == nullptr) return ok();
    AIBinder_linkToDeath(callback->asBinder().get(), recipient_, this);
    {
      std::lock_guard lock(mutex_);
      callbacks_.push_back(callback);
    }
    // Delivered from a thread of the host's own, as a producer would.
    std::thread([callback] {
      (void)callback->onStart();
      (void)callback->onData(memfdWith("first"));
      (void)callback->onData(memfdWith("second"));
      (void)callback->onComplete();
    }).detach();
    return ok();
  }
  ndk::ScopedStatus unregister() override {
    std::lock_guard lock(mutex_);
    callbacks_.clear();
    return ok();
  }
  ndk::ScopedStatus consumeLatentStreams(const std::shared_ptr<IStreamCallback>& cb) override {
    if (cb != nullptr) (void)cb->onStop(Status::kCancelled);
    return ok();
  }

 private:
  static void onDied(void* cookie) {
    auto* host = static_cast<Host*>(cookie);
    say("died");
    std::vector<std::shared_ptr<IStreamCallback>> dropped;
    {
      std::lock_guard lock(host->mutex_);
      dropped.swap(host->callbacks_);
    }
    dropped.clear();
    say("released");
  }
  AIBinder_DeathRecipient* recipient_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<IStreamCallback>> callbacks_;
};

class NullCallback : public BnStreamCallback {
 public:
  ndk::ScopedStatus onData(const ndk::ScopedFileDescriptor&) override { return ok(); }
  ndk::ScopedStatus onComplete() override { return ok(); }
  ndk::ScopedStatus onStop(Status) override { return ok(); }
  ndk::ScopedStatus onStart() override { return ok(); }
};

// The relay: code 1 returns the binder it holds, code 2 blocks forever, code 3 answers with
// the caller's uid and pid.
AIBinder* g_held = nullptr;
void* relayCreate(void* args) { return args; }
void relayDestroy(void*) {}
binder_status_t relayTransact(AIBinder*, transaction_code_t code, const AParcel*, AParcel* out) {
  if (code == 1) return AParcel_writeStrongBinder(out, g_held);
  if (code == 2) {
    for (;;) pause();
  }
  if (code == 3) {
    if (auto rc = AParcel_writeInt32(out, static_cast<int32_t>(AIBinder_getCallingUid())); rc != STATUS_OK) {
      return rc;
    }
    return AParcel_writeInt32(out, static_cast<int32_t>(AIBinder_getCallingPid()));
  }
  return STATUS_UNKNOWN_TRANSACTION;
}

// Checks what the host streams back: every descriptor must read "first" or "second".
class CheckingCallback : public BnStreamCallback {
 public:
  explicit CheckingCallback(std::atomic<int>* wrong) : wrong_(wrong) {}
  ndk::ScopedStatus onData(const ndk::ScopedFileDescriptor& fd) override {
    char buffer[16] = {};
    const ssize_t n = pread(fd.get(), buffer, sizeof buffer - 1, 0);
    const std::string text(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    if (text != "first" && text != "second") ++*wrong_;
    return ok();
  }
  ndk::ScopedStatus onComplete() override { return ok(); }
  ndk::ScopedStatus onStop(Status) override { return ok(); }
  ndk::ScopedStatus onStart() override { return ok(); }

 private:
  std::atomic<int>* wrong_;
};

// One round of every method. The user-id slots are this thread's own, so their answers are
// known; the global slot is shared by every client, so only its shape is checked.
int stressRound(IDebugManager& manager, IDebugHost& host,
                const std::shared_ptr<IStreamCallback>& callback, int32_t user,
                const std::vector<uint8_t>& blob) {
  int wrong = 0;
  bool done = false;
  std::optional<std::vector<uint8_t>> got;
  // Each call runs before its answer is looked at.
  auto check = [&](const std::function<ndk::ScopedStatus()>& call,
                   const std::function<bool()>& expected) {
    if (!call().isOk() || !expected()) ++wrong;
  };
  auto always = [] { return true; };
  check([&] { return manager.setUserOverrides(user, blob, &done); }, [&] { return done; });
  check([&] { return manager.getUserOverrides(user, &got); }, [&] { return got == blob; });
  check([&] { return manager.clearUserOverrides(user, &done); }, [&] { return done; });
  check([&] { return manager.getUserOverrides(user, &got); }, [&] { return !got; });
  check([&] { return manager.setCombinedOverrides(user, blob, &done); }, [&] { return done; });
  check([&] { return manager.getCombinedOverrides(user, &got); }, [&] { return got == blob; });
  check([&] { return manager.clearCombinedOverrides(user, &done); }, [&] { return done; });
  check([&] { return manager.setOverrides(blob, &done); }, [&] { return done; });
  check([&] { return manager.getOverrides(&got); }, always);
  check([&] { return manager.clearOverrides(&done); }, always);
  int32_t version = 0;
  check([&] { return manager.getInterfaceVersion(&version); }, [&] { return version == 4; });
  check([&] { return host.registerCallback(callback); }, always);
  check([&] { return host.consumeLatentStreams(callback); }, always);
  check([&] { return host.unregister(); }, always);
  return wrong;
}

int stressClient(int k, int threads, int iterations, size_t blob_size) {
  ndk::SpAIBinder manager_binder(
      AServiceManager_waitForService("com.orvane.face.debug.IDebugManager/default"));
  ndk::SpAIBinder host_binder(
      AServiceManager_waitForService("com.orvane.face.debug.IDebugHost/default"));
  auto manager = IDebugManager::fromBinder(manager_binder);
  auto host = IDebugHost::fromBinder(host_binder);
  if (manager == nullptr || host == nullptr) return 1;
  std::atomic<int> wrong{0};
  auto callback = ndk::SharedRefBase::create<CheckingCallback>(&wrong);
  say("calling");
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const int32_t user = k * 64 + t;
      std::vector<uint8_t> blob(blob_size);
      for (int i = 0; i < iterations; ++i) {
        for (size_t b = 0; b < blob.size(); b += 97) blob[b] = static_cast<uint8_t>(user + i + b);
        wrong += stressRound(*manager, *host, callback, user, blob);
      }
    });
  }
  for (auto& worker : workers) worker.join();
  std::printf("wrong %d\n", wrong.load());
  std::fflush(stdout);
  return 0;
}

// The stuck binder: one-way code 1 never returns.
void* stuckCreate(void* args) { return args; }
void stuckDestroy(void*) {}
binder_status_t stuckTransact(AIBinder*, transaction_code_t code, const AParcel*, AParcel*) {
  if (code == 1) {
    for (;;) pause();
  }
  return STATUS_UNKNOWN_TRANSACTION;
}
AIBinder_Class* stuckClass() {
  static AIBinder_Class* clazz =
      AIBinder_Class_define("test.xproc.IStuck", stuckCreate, stuckDestroy, stuckTransact);
  return clazz;
}

int floodOneWay(const char* name, int count, size_t bytes, int pingers) {
  AIBinder* binder = AServiceManager_waitForService(name);
  if (binder == nullptr || !AIBinder_associateClass(binder, stuckClass())) return 1;
  const std::vector<uint8_t> payload(bytes, 0x5a);
  std::atomic<bool> flooding{true};
  std::atomic<int> pings{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < pingers; ++t) {
    threads.emplace_back([&] {
      while (flooding.load()) {
        if (AIBinder_ping(binder) == STATUS_OK) {
          ++pings;
        } else {
          ++failed;
        }
      }
    });
  }
  // Every so many calls, until the pingers have answered again: on a loaded machine the calls
  // could otherwise all go before a pinger runs, and nothing would be mixed.
  const auto pingsAnswered = [&] { return pings.load() + failed.load(); };
  const auto awaitPings = [&] {
    const int seen = pingsAnswered();
    while (pingers > 0 && pingsAnswered() < seen + pingers) std::this_thread::yield();
  };
  int sent = 0;
  for (int i = 0; i < count; ++i) {
    if (i % 50 == 0) awaitPings();
    AParcel* in = nullptr;
    if (AIBinder_prepareTransaction(binder, &in) != STATUS_OK) break;
    (void)AParcel_writeInt32(in, i);
    (void)AParcel_writeByteArray(in, reinterpret_cast<const int8_t*>(payload.data()),
                                 static_cast<int32_t>(payload.size()));
    AParcel* out = nullptr;
    const binder_status_t rc = AIBinder_transact(binder, 1, &in, &out, FLAG_ONEWAY);
    AParcel_delete(out);
    if (rc != STATUS_OK) break;
    ++sent;
  }
  flooding = false;
  for (std::thread& thread : threads) thread.join();
  if (pingers > 0) {
    std::printf("sent %d pings %d failed %d\n", sent, pings.load(), failed.load());
  } else {
    std::printf("sent %d\n", sent);
  }
  std::fflush(stdout);
  char byte;
  while (read(0, &byte, 1) > 0) {
  }
  _exit(0);
}

int addTwice(const char* name) {
  raw::Binder binder(AServiceManager_waitForService(name));
  if (binder == nullptr || !AIBinder_associateClass(binder.get(), raw::rawClass())) return 1;
  int32_t result = 0;
  std::printf("first %d\n", raw::addOne(binder.get(), 1, &result));
  std::fflush(stdout);
  char byte;
  while (read(0, &byte, 1) > 0) {
  }
  std::printf("second %d\n", raw::addOne(binder.get(), 2, &result));
  std::fflush(stdout);
  _exit(0);
}

void callWithoutArguments(AIBinder* binder, transaction_code_t code) {
  AParcel* in = nullptr;
  if (AIBinder_prepareTransaction(binder, &in) != STATUS_OK) return;
  AParcel* out = nullptr;
  (void)AIBinder_transact(binder, code, &in, &out, 0);
  AParcel_delete(out);
}

// A two-way call made while the process exits, after this thread's thread-local objects are
// gone (a client that unregisters from a service in a static object's destructor does this),
// while another thread reads the connection, so that this one sleeps until its reply is
// handed to it.
int callAtExit(const char* name) {
  struct CallsAtExit {
    AIBinder* binder = nullptr;
    ~CallsAtExit() {
      int32_t result = 0;
      const binder_status_t rc = raw::addOne(binder, 41, &result);
      std::printf("at exit %d %d\n", rc, result);
      std::fflush(stdout);
      callWithoutArguments(binder, raw::kSignal);
    }
  };
  static CallsAtExit at_exit;
  at_exit.binder = AServiceManager_waitForService(name);  // held until the process ends
  if (at_exit.binder == nullptr || !AIBinder_associateClass(at_exit.binder, raw::rawClass())) {
    return 1;
  }
  int32_t result = 0;
  std::printf("first %d\n", raw::addOne(at_exit.binder, 1, &result));
  std::fflush(stdout);
  static std::atomic<bool> calling{false};
  std::thread([] {
    calling = true;
    callWithoutArguments(at_exit.binder, raw::kAwaitSignal);
  }).detach();
  while (!calling) std::this_thread::yield();
  // Long enough for the thread's request to go out and its wait for the reply to begin.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}

int publish(AIBinder* binder, const char* name) {
  if (AServiceManager_addService(binder, name) != EX_NONE) {
    std::fprintf(stderr, "xproc_peer: cannot publish %s\n", name);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string role = argv[1];
  if (role == "raw" && argc == 4) {
    ABinderProcess_setThreadPoolMaxThreadCount(static_cast<uint32_t>(std::atoi(argv[3])));
    static raw::Served served;
    raw::Binder binder = raw::newBinder(&served);
    if (publish(binder.get(), argv[2]) != 0) return 1;
    say("ready");
    ABinderProcess_joinThreadPool();
  }
  if (role == "relay" && argc == 4) {
    g_held = AServiceManager_waitForService(argv[3]);
    if (g_held == nullptr) return 1;
    static AIBinder_Class* clazz =
        AIBinder_Class_define("test.xproc.IRelay", relayCreate, relayDestroy, relayTransact);
    AIBinder* relay = AIBinder_new(clazz, nullptr);
    if (publish(relay, argv[2]) != 0) return 1;
    say("ready");
    ABinderProcess_joinThreadPool();
  }
  if (role == "debug") {
    auto manager = ndk::SharedRefBase::create<Manager>();
    auto host = ndk::SharedRefBase::create<Host>();
    if (publish(manager->asBinder().get(), "com.orvane.face.debug.IDebugManager/default") != 0 ||
        publish(host->asBinder().get(), "com.orvane.face.debug.IDebugHost/default") != 0) {
      return 1;
    }
    say("ready");
    ABinderProcess_joinThreadPool();
  }
  if (role == "register-and-exit") {
    ndk::SpAIBinder binder(AServiceManager_waitForService("com.orvane.face.debug.IDebugHost/default"));
    auto host = IDebugHost::fromBinder(binder);
    if (host == nullptr) return 1;
    auto callback = ndk::SharedRefBase::create<NullCallback>();
    if (!host->registerCallback(callback).isOk()) return 1;
    say("registered");
    char byte;
    while (read(0, &byte, 1) > 0) {
    }
    _exit(0);
  }
  if (role == "stress-client" && argc == 6) {
    return stressClient(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]),
                        static_cast<size_t>(std::atoll(argv[5])));
  }
  if (role == "stuck" && argc == 5) {
    ABinderProcess_setThreadPoolMaxThreadCount(static_cast<uint32_t>(std::atoi(argv[4])));
    AIBinder* stuck = AIBinder_new(stuckClass(), nullptr);
    static raw::Served served;
    raw::Binder other = raw::newBinder(&served);
    if (publish(stuck, argv[2]) != 0 || publish(other.get(), argv[3]) != 0) return 1;
    say("ready");
    ABinderProcess_joinThreadPool();
  }
  if (role == "add-twice" && argc == 3) return addTwice(argv[2]);
  if (role == "call-at-exit" && argc == 3) return callAtExit(argv[2]);
  if (role == "flood-oneway" && (argc == 5 || argc == 6)) {
    return floodOneWay(argv[2], std::atoi(argv[3]), static_cast<size_t>(std::atoll(argv[4])),
                       argc == 6 ? std::atoi(argv[5]) : 0);
  }
  return 2;
}
