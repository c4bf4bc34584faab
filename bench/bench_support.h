// What the benchmark programs share: the serving objects, the raw baselines' handler and
// peers, CPU pinning and placement, and the counters read from /proc and from the server.
//
// A program that measures between two processes calls startServer() first thing in main(),
// before it touches the platform, so that the forked server starts from nothing. The server
// serves kManager (a BenchManager), kCallback (a BenchCallback) and kRaw (a raw binder with
// rawTransact), and answers the raw socket peers.
#pragma once

#include <aidl/com/orvane/face/debug/IDebugManager.h>
#include <aidl/com/orvane/face/debug/IStreamCallback.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <ndk/binder_parcel_utils.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "allocation_counter.h"

namespace bench {

using ::aidl::com::orvane::face::debug::BnDebugManager;
using ::aidl::com::orvane::face::debug::BnStreamCallback;
using ::aidl::com::orvane::face::debug::IDebugManager;
using ::aidl::com::orvane::face::debug::IStreamCallback;
using ::aidl::com::orvane::face::debug::Status;
using Blob = std::vector<uint8_t>;
using NullableBlob = std::optional<Blob>;

inline constexpr char kManager[] = "bench.IDebugManager/default";
inline constexpr char kCallback[] = "bench.IStreamCallback/default";
inline constexpr char kRaw[] = "bench.raw/default";
inline constexpr int32_t kMiB = 1 << 20;

inline ndk::ScopedStatus ok() { return ndk::ScopedStatus(AStatus_newOk()); }

// getCombinedOverrides(n) answers a blob of n MiB (built once per size, then copied as a real
// implementation would copy its stored blob); getUserOverrides answers an absent blob.
class BenchManager : public BnDebugManager {
 public:
  ndk::ScopedStatus setOverrides(const Blob&, bool* r) override { return yes(r); }
  ndk::ScopedStatus getOverrides(NullableBlob* r) override {
    r->reset();
    return ok();
  }
  ndk::ScopedStatus clearOverrides(bool* r) override { return yes(r); }
  ndk::ScopedStatus setUserOverrides(int32_t, const Blob&, bool* r) override { return yes(r); }
  ndk::ScopedStatus getUserOverrides(int32_t, NullableBlob* r) override {
    r->reset();
    return ok();
  }
  ndk::ScopedStatus clearUserOverrides(int32_t, bool* r) override { return yes(r); }
  ndk::ScopedStatus setCombinedOverrides(int32_t, const Blob&, bool* r) override {
    return yes(r);
  }
  ndk::ScopedStatus getCombinedOverrides(int32_t mib, NullableBlob* r) override {
    if (mib < 0 || mib > 64) {
      r->reset();
      return ok();
    }
    const Blob* blob = nullptr;
    {
      std::lock_guard lock(mutex_);
      Blob& stored = blobs_[mib];
      if (stored.size() != static_cast<size_t>(mib) * kMiB) stored.assign(size_t(mib) * kMiB, 0x5a);
      blob = &stored;
    }
    *r = *blob;
    return ok();
  }
  // Drops the stored blobs, so that a memory figure sees only what the platform keeps.
  ndk::ScopedStatus clearCombinedOverrides(int32_t, bool* r) override {
    std::lock_guard lock(mutex_);
    blobs_.clear();
    return yes(r);
  }

 private:
  static ndk::ScopedStatus yes(bool* r) {
    *r = true;
    return ok();
  }
  std::mutex mutex_;
  std::map<int32_t, Blob> blobs_;
};

class BenchCallback : public BnStreamCallback {
 public:
  ndk::ScopedStatus onData(const ndk::ScopedFileDescriptor&) override { return ok(); }
  ndk::ScopedStatus onComplete() override { return ok(); }
  ndk::ScopedStatus onStop(Status) override { return ok(); }
  ndk::ScopedStatus onStart() override { return ok(); }
};

// The raw baseline: a binder of a class of its own whose handler reads and writes the same
// bytes as the generated code does for each shape, with no interface library in between.
// The descriptor has the manager's length, so the interface token is the same size.
enum RawCode : transaction_code_t {
  kRawOneWay = 1,
  kRawAbsent = 2,
  kRawBool = 3,
  kRawBlob = 4,
  kRawDescriptor = 5,  // onData's bytes: a descriptor in, a status out; the handler closes it
};

inline const std::string& rawDescriptor() {
  static const std::string d(std::strlen(IDebugManager::descriptor), 'r');
  return d;
}

inline binder_status_t rawTransact(AIBinder*, transaction_code_t code, const AParcel* in,
                                   AParcel* out) {
  int32_t value = 0;
  switch (code) {
    case kRawOneWay:
      return STATUS_OK;
    case kRawAbsent:
      if (auto rc = AParcel_readInt32(in, &value); rc != STATUS_OK) return rc;
      if (auto rc = AParcel_writeStatusHeader(out, ok().get()); rc != STATUS_OK) return rc;
      return AParcel_writeByteArray(out, nullptr, -1);
    case kRawBool:
      if (auto rc = AParcel_writeStatusHeader(out, ok().get()); rc != STATUS_OK) return rc;
      return AParcel_writeBool(out, true);
    case kRawBlob: {
      thread_local Blob blob;
      if (auto rc = AParcel_readByteArray(in, &blob, ndk::AParcel_stdVectorAllocator<signed char>);
          rc != STATUS_OK) {
        return rc;
      }
      if (auto rc = AParcel_writeStatusHeader(out, ok().get()); rc != STATUS_OK) return rc;
      return AParcel_writeBool(out, true);
    }
    case kRawDescriptor: {
      int fd = -1;
      if (auto rc = AParcel_readParcelFileDescriptor(in, &fd); rc != STATUS_OK) return rc;
      if (fd >= 0) close(fd);
      return AParcel_writeStatusHeader(out, ok().get());
    }
  }
  return STATUS_UNKNOWN_TRANSACTION;
}

inline AIBinder_Class* rawClass() {
  static AIBinder_Class* clazz = AIBinder_Class_define(
      rawDescriptor().c_str(), [](void*) -> void* { return nullptr; }, [](void*) {}, rawTransact);
  return clazz;
}

// A new raw binder, owned by the caller.
inline ndk::SpAIBinder newRawBinder() { return ndk::SpAIBinder(AIBinder_new(rawClass(), nullptr)); }

// One raw transaction: the request parcel with the token and `write`'s bytes, the reply
// read by `read`. False on any failure.
template <typename Write, typename Read>
bool rawCall(AIBinder* binder, RawCode code, binder_flags_t flags, Write write, Read read) {
  AParcel* in = nullptr;
  if (AIBinder_prepareTransaction(binder, &in) != STATUS_OK) return false;
  if (write(in) != STATUS_OK) {
    AParcel_delete(in);
    return false;
  }
  AParcel* out = nullptr;
  const binder_status_t rc = AIBinder_transact(binder, code, &in, &out, flags);
  bool good = rc == STATUS_OK;
  if (good && out != nullptr) good = read(out) == STATUS_OK;
  AParcel_delete(out);
  return good;
}

inline binder_status_t readOkHeader(const AParcel* out) {
  AStatus* status = nullptr;
  binder_status_t rc = AParcel_readStatusHeader(out, &status);
  if (rc == STATUS_OK && !AStatus_isOk(status)) rc = STATUS_FAILED_TRANSACTION;
  AStatus_delete(status);
  return rc;
}

// The CPUs this program was allowed when it started (taskset decides), in order; the first
// call (startServer makes it before anything is pinned) fixes them for the program and for the
// server it forks.
inline const std::vector<size_t>& startingCpus() {
  static const std::vector<size_t> cpus = [] {
    std::vector<size_t> out;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
      for (size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) out.push_back(cpu);
      }
    }
    return out;
  }();
  return cpus;
}

inline int usableCpus() { return std::max<int>(1, static_cast<int>(startingCpus().size())); }

// The `which`-th starting CPU (wrapping round when there are fewer), or every starting CPU
// for -1.
inline cpu_set_t cpuSetOf(int which) {
  cpu_set_t set;
  CPU_ZERO(&set);
  const std::vector<size_t>& cpus = startingCpus();
  if (cpus.empty()) return set;
  if (which < 0) {
    for (size_t cpu : cpus) CPU_SET(cpu, &set);
  } else {
    CPU_SET(cpus[static_cast<size_t>(which) % cpus.size()], &set);
  }
  return set;
}

// Pins the calling thread (and the threads it starts later) to cpuSetOf(which).
inline void pinTo(int which) {
  const cpu_set_t set = cpuSetOf(which);
  if (CPU_COUNT(&set) > 0) sched_setaffinity(0, sizeof set, &set);
}

// Pins every thread of this process, and through them the threads they start, to
// cpuSetOf(which). False when a thread could not be moved.
inline bool pinProcessTo(int which) {
  const cpu_set_t set = cpuSetOf(which);
  if (CPU_COUNT(&set) == 0) return false;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return false;
  bool all = true;
  while (dirent* entry = readdir(tasks)) {
    const long tid = std::strtol(entry->d_name, nullptr, 10);
    // A thread that ended since the listing is no failure.
    if (tid > 0 && sched_setaffinity(static_cast<pid_t>(tid), sizeof set, &set) != 0 &&
        errno != ESRCH) {
      all = false;
    }
  }
  closedir(tasks);
  return all;
}

// Where the two processes run: both on the first starting CPU (the software cost alone, no
// wake-up of another CPU), this one on the first and the server on the second, or wherever the
// scheduler puts them among the starting CPUs.
enum class Placement : char { kOneCpu = '1', kTwoCpus = '2', kScheduler = 's' };

inline const char* placementName(Placement p) {
  switch (p) {
    case Placement::kOneCpu:
      return "one CPU";
    case Placement::kTwoCpus:
      return "two CPUs";
    case Placement::kScheduler:
      return "scheduler";
  }
  return "?";
}

// This process's and the server's CPUs for `p`, by starting CPU index (-1: all of them).
inline int clientCpuOf(Placement p) { return p == Placement::kScheduler ? -1 : 0; }
inline int serverCpuOf(Placement p) {
  return p == Placement::kScheduler ? -1 : p == Placement::kOneCpu ? 0 : 1;
}

inline bool readAll(int fd, void* buffer, size_t size) {
  auto* at = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = read(fd, at + done, size - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

inline long minorFaultsOfThisProcess() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Field 10 of /proc/PID/stat; -1 when it cannot be read.
inline long minorFaultsOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  size_t at = close + 2;
  for (int field = 3; field < 10; ++field) {
    at = text.find(' ', at);
    if (at == std::string::npos) return -1;
    ++at;
  }
  return std::strtol(text.c_str() + at, nullptr, 10);
}

// Resident bytes of `pid`; -1 when they cannot be read.
inline long residentBytesOf(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  long size = 0;
  long resident = -1;
  if (!(statm >> size >> resident)) return -1;
  return resident * sysconf(_SC_PAGESIZE);
}

// The raw socket baselines, each over a socket pair made before the fork.
// Ping-pong: a request of `request` bytes, a reply of `reply` bytes.
struct PingPongShape {
  uint32_t request = 0;
  uint32_t reply = 0;
};

struct ServerOptions {
  PingPongShape shape;
  // The server on the second CPU and this process on the first; a scale figure leaves both
  // free to use every core.
  bool pinned = true;
};

struct Server {
  pid_t pid = -1;
  int ping = -1;     // this end of the raw ping-pong socket
  int rights = -1;   // this end of the raw SCM_RIGHTS socket
  int control = -1;  // this end of the control socket (see serveControl)
  std::shared_ptr<IDebugManager> manager;
  std::shared_ptr<IStreamCallback> callback;
  ndk::SpAIBinder raw;
};

inline Server& server() {
  static Server s;
  return s;
}

// Sends one byte and one descriptor.
inline bool sendWithFd(int socket, int fd) {
  char byte = 1;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  return sendmsg(socket, &msg, MSG_NOSIGNAL) == 1;
}

// Receives one byte and the descriptor beside it (-1 if none).
inline bool receiveWithFd(int socket, int* fd) {
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (recvmsg(socket, &msg, MSG_CMSG_CLOEXEC) != 1) return false;
  *fd = -1;
  if (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr && c->cmsg_type == SCM_RIGHTS) {
    std::memcpy(fd, CMSG_DATA(c), sizeof *fd);
  }
  return true;
}

// The server's side of the control socket, one request and one answer at a time:
//   'a'        its allocation count, as 8 bytes;
//   'p' WHERE  pins the server's threads for Placement WHERE; answers 1 byte, 1 when it did.
// Nothing here allocates while it answers 'a', so asking does not change the count.
inline void serveControl(int control) {
  char request[2];
  while (readAll(control, request, 1)) {
    if (request[0] == 'a') {
      const uint64_t count = allocationCount();
      if (write(control, &count, sizeof count) != static_cast<ssize_t>(sizeof count)) return;
    } else if (request[0] == 'p' && readAll(control, request + 1, 1)) {
      const char done = pinProcessTo(serverCpuOf(static_cast<Placement>(request[1]))) ? 1 : 0;
      if (write(control, &done, 1) != 1) return;
    } else {
      return;
    }
  }
}

[[noreturn]] inline void serve(int ping, int rights, int control, ServerOptions options) {
  if (options.pinned) pinTo(1);
  const PingPongShape shape = options.shape;
  // Only a program that measures the ping-pong gives it a shape; an empty one would spin.
  if (shape.request > 0) std::thread([ping, shape] {
    std::vector<char> request(shape.request);
    std::vector<char> reply(shape.reply);
    while (readAll(ping, request.data(), request.size())) {
      if (write(ping, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) break;
    }
    _exit(0);
  }).detach();
  std::thread([rights] {
    int fd = -1;
    while (receiveWithFd(rights, &fd)) {
      if (fd >= 0) close(fd);
      const char byte = 1;
      if (write(rights, &byte, 1) != 1) break;
    }
  }).detach();
  std::thread([control] { serveControl(control); }).detach();
  auto manager = ndk::SharedRefBase::create<BenchManager>();
  auto callback = ndk::SharedRefBase::create<BenchCallback>();
  ndk::SpAIBinder raw = newRawBinder();
  if (AServiceManager_addService(manager->asBinder().get(), kManager) != EX_NONE ||
      AServiceManager_addService(callback->asBinder().get(), kCallback) != EX_NONE ||
      AServiceManager_addService(raw.get(), kRaw) != EX_NONE) {
    _exit(1);
  }
  ABinderProcess_joinThreadPool();
  _exit(0);
}

// A private service directory, so that a run never meets another run's service.
inline std::string& serviceDirectory() {
  static std::string directory;
  return directory;
}

inline void useOwnServiceDirectory() {
  if (!serviceDirectory().empty()) return;
  char directory[] = "/tmp/facedebug-bench-XXXXXX";
  if (mkdtemp(directory) == nullptr) return;
  serviceDirectory() = directory;
  setenv("BINDER_SERVICE_DIR", (serviceDirectory() + "/services").c_str(), 1);
}

// Forks the server and connects to its three services; false when it did not come up.
inline bool startServer(ServerOptions options) {
  startingCpus();
  useOwnServiceDirectory();
  int ping[2];
  int rights[2];
  int control[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ping) != 0 ||
      socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, rights) != 0 ||
      socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) {
    return false;
  }
  Server& s = server();
  s.pid = fork();
  if (s.pid == 0) {
    close(ping[0]);
    close(rights[0]);
    close(control[0]);
    serve(ping[1], rights[1], control[1], options);
  }
  close(ping[1]);
  close(rights[1]);
  close(control[1]);
  s.ping = ping[0];
  s.rights = rights[0];
  s.control = control[0];
  if (options.pinned) pinTo(0);
  s.manager = IDebugManager::fromBinder(ndk::SpAIBinder(AServiceManager_waitForService(kManager)));
  s.callback =
      IStreamCallback::fromBinder(ndk::SpAIBinder(AServiceManager_waitForService(kCallback)));
  s.raw = ndk::SpAIBinder(AServiceManager_waitForService(kRaw));
  if (s.raw.get() != nullptr) AIBinder_associateClass(s.raw.get(), rawClass());
  return s.manager != nullptr && s.callback != nullptr && s.raw.get() != nullptr;
}

// The server's allocation count; nullopt when it cannot be asked (or nothing is counted).
inline std::optional<uint64_t> serverAllocationCount() {
  if (!allocationsCounted()) return std::nullopt;
  uint64_t count = 0;
  if (write(server().control, "a", 1) != 1 || !readAll(server().control, &count, sizeof count)) {
    return std::nullopt;
  }
  return count;
}

// Pins this process and the server for `p`; false when either could not be moved.
inline bool place(Placement p) {
  const char request[2] = {'p', static_cast<char>(p)};
  char done = 0;
  if (write(server().control, request, 2) != 2 || !readAll(server().control, &done, 1)) {
    return false;
  }
  return pinProcessTo(clientCpuOf(p)) && done == 1;
}

// Allocations per iteration of a benchmark's loop, in this process and in the server, as the
// counters allocs_per_call and server_allocs_per_call. Construct it just before the loop and
// call report() after; nothing is reported where allocations are not counted.
class AllocationsPerCall {
 public:
  AllocationsPerCall() : client_(allocationCount()), server_(serverAllocationCount()) {}

  void report(benchmark::State& state) const {
    if (!allocationsCounted() || state.iterations() == 0) return;
    const auto calls = static_cast<double>(state.iterations());
    state.counters["allocs_per_call"] = static_cast<double>(allocationCount() - client_) / calls;
    const std::optional<uint64_t> now = serverAllocationCount();
    if (server_ && now) {
      state.counters["server_allocs_per_call"] = static_cast<double>(*now - *server_) / calls;
    }
  }

 private:
  uint64_t client_;
  std::optional<uint64_t> server_;
};

inline void stopServer() {
  Server& s = server();
  s.manager.reset();
  s.callback.reset();
  s.raw = ndk::SpAIBinder();
  if (s.pid > 0) {
    kill(s.pid, SIGKILL);
    waitpid(s.pid, nullptr, 0);
  }
  if (!serviceDirectory().empty()) {
    const std::string cleanup = "rm -rf '" + serviceDirectory() + "'";
    if (system(cleanup.c_str()) != 0) std::fprintf(stderr, "bench: cannot remove the directory\n");
  }
}

// main() of a program whose benchmarks need the server.
inline int runWithServer(int argc, char** argv, ServerOptions options = {}) {
  benchmark::Initialize(&argc, argv);
  int rc = 1;
  if (startServer(options)) {
    benchmark::RunSpecifiedBenchmarks();
    rc = 0;
  } else {
    std::fprintf(stderr, "bench: the server did not start\n");
  }
  benchmark::Shutdown();
  stopServer();
  return rc;
}

}  // namespace bench
