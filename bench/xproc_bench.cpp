// What a call costs between two processes, each figure beside its baseline from the same run,
// with the two processes pinned to two fixed CPUs (the first two this process may use):
//   BM_RawSocketPingPong   a request of the smallest call's size and a reply of its reply's
//                          size over a Unix socket between the same two processes: the floor;
//   BM_SmallestCall        IDebugManager::getUserOverrides of an absent blob, through a proxy;
//   BM_Memcpy16MiB         one memcpy of 16 MiB in this process;
//   BM_GetOverrides16MiB   IDebugManager::getOverrides of a 16 MiB blob.
// The ratios to read: SmallestCall / RawSocketPingPong, and Memcpy16MiB / GetOverrides16MiB
// (as throughput).
#include <aidl/com/orvane/face/debug/IDebugManager.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using ::aidl::com::orvane::face::debug::BnDebugManager;
using ::aidl::com::orvane::face::debug::IDebugManager;
using Blob = std::vector<uint8_t>;
using NullableBlob = std::optional<Blob>;

constexpr char kName[] = "bench.IDebugManager/default";
// The smallest call's frames: a 64-byte header, an 8-byte table, then the request parcel
// (the 35-character token as a string, 40 bytes, and the user id) or the reply parcel (the
// status header and an absent blob's length).
constexpr size_t kRequestBytes = 64 + 8 + 40 + 4;
constexpr size_t kReplyBytes = 64 + 8 + 8 + 4;
constexpr size_t kBulk = 16u << 20;

ndk::ScopedStatus ok() { return ndk::ScopedStatus(AStatus_newOk()); }

class BenchManager : public BnDebugManager {
 public:
  BenchManager() : blob_(kBulk, 0x5a) {}
  ndk::ScopedStatus setOverrides(const Blob&, bool* r) override { return yes(r); }
  ndk::ScopedStatus getOverrides(NullableBlob* r) override {
    *r = blob_;
    return ok();
  }
  ndk::ScopedStatus clearOverrides(bool* r) override { return yes(r); }
  ndk::ScopedStatus setUserOverrides(int32_t, const Blob&, bool* r) override { return yes(r); }
  ndk::ScopedStatus getUserOverrides(int32_t, NullableBlob* r) override {
    r->reset();
    return ok();
  }
  ndk::ScopedStatus clearUserOverrides(int32_t, bool* r) override { return yes(r); }
  ndk::ScopedStatus setCombinedOverrides(int32_t, const Blob&, bool* r) override { return yes(r); }
  ndk::ScopedStatus getCombinedOverrides(int32_t, NullableBlob* r) override {
    r->reset();
    return ok();
  }
  ndk::ScopedStatus clearCombinedOverrides(int32_t, bool* r) override { return yes(r); }

 private:
  static ndk::ScopedStatus yes(bool* r) {
    *r = true;
    return ok();
  }
  const Blob blob_;
};

int g_raw = -1;  // this process's end of the raw ping-pong socket
std::shared_ptr<IDebugManager> g_manager;

void pinTo(int which) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  int seen = 0;
  for (size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    if (seen++ == which) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      sched_setaffinity(0, sizeof one, &one);
      return;
    }
  }
}

bool readAll(int fd, char* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = read(fd, buffer + done, size - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

[[noreturn]] void serve(int raw) {
  pinTo(1);
  std::thread([raw] {
    char request[kRequestBytes];
    char reply[kReplyBytes] = {};
    while (readAll(raw, request, sizeof request)) {
      if (write(raw, reply, sizeof reply) != static_cast<ssize_t>(sizeof reply)) break;
    }
    _exit(0);
  }).detach();
  auto manager = ndk::SharedRefBase::create<BenchManager>();
  if (AServiceManager_addService(manager->asBinder().get(), kName) != EX_NONE) _exit(1);
  ABinderProcess_joinThreadPool();
  _exit(0);
}

void BM_RawSocketPingPong(benchmark::State& state) {
  char request[kRequestBytes] = {};
  char reply[kReplyBytes];
  for (auto _ : state) {
    if (write(g_raw, request, sizeof request) != static_cast<ssize_t>(sizeof request) ||
        !readAll(g_raw, reply, sizeof reply)) {
      state.SkipWithError("raw peer gone");
      break;
    }
  }
}
BENCHMARK(BM_RawSocketPingPong)->UseRealTime();

void BM_SmallestCall(benchmark::State& state) {
  NullableBlob result;
  for (auto _ : state) {
    if (!g_manager->getUserOverrides(7, &result).isOk()) {
      state.SkipWithError("call failed");
      break;
    }
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_SmallestCall)->UseRealTime();

void BM_Memcpy16MiB(benchmark::State& state) {
  std::vector<uint8_t> from(kBulk, 1);
  std::vector<uint8_t> to(kBulk);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), kBulk);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBulk));
}
BENCHMARK(BM_Memcpy16MiB)->UseRealTime();

void BM_GetOverrides16MiB(benchmark::State& state) {
  NullableBlob result;
  for (auto _ : state) {
    if (!g_manager->getOverrides(&result).isOk() || !result || result->size() != kBulk) {
      state.SkipWithError("call failed");
      break;
    }
    benchmark::DoNotOptimize(result->data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBulk));
}
BENCHMARK(BM_GetOverrides16MiB)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // A private service directory, so the benchmark never meets another run's service.
  char directory[] = "/tmp/xproc-bench-XXXXXX";
  if (mkdtemp(directory) == nullptr) return 1;
  const std::string services = std::string(directory) + "/services";
  setenv("BINDER_SERVICE_DIR", services.c_str(), 1);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 1;
  // Forked before this process touches the platform, so the server starts from nothing.
  const pid_t server = fork();
  if (server == 0) {
    close(pair[0]);
    serve(pair[1]);
  }
  close(pair[1]);
  g_raw = pair[0];
  pinTo(0);
  g_manager = IDebugManager::fromBinder(ndk::SpAIBinder(AServiceManager_waitForService(kName)));
  int rc = 1;
  if (g_manager != nullptr) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rc = 0;
  } else {
    std::fprintf(stderr, "xproc_bench: the server did not start\n");
  }
  g_manager.reset();
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
  std::string cleanup = std::string("rm -rf ") + directory;
  rc |= system(cleanup.c_str()) != 0;
  return rc;
}
