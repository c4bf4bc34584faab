// The library's overhead: each shape of call through a proxy and a stub, beside a raw
// platform transaction that carries the same bytes to a raw handler, on the loopback session
// (one process) and between two processes pinned to two CPUs. Shapes:
//   OneWay   IStreamCallback::onStart                  (no argument, no reply)
//   Absent   IDebugManager::getUserOverrides(7)        (two-way, no result: an absent blob)
//   Bool     IDebugManager::clearOverrides             (two-way, a boolean)
//   Blob4K   IDebugManager::setOverrides of 4 KiB      (two-way, a blob in, a boolean out)
// Each BM_Lib_* stands beside the BM_Raw_* of the same shape and road: the ratio is the figure.
#include <binder_host/loopback.h>

#include "bench_support.h"

namespace {

using namespace bench;

constexpr binder_flags_t kVendor = 0x10000000;

struct Road {
  std::shared_ptr<IDebugManager> manager;
  std::shared_ptr<IStreamCallback> callback;
  ndk::SpAIBinder raw;
};

Road& loopback() {
  static Road road = [] {
    Road r;
    static auto manager = ndk::SharedRefBase::create<BenchManager>();
    static auto callback = ndk::SharedRefBase::create<BenchCallback>();
    static ndk::SpAIBinder raw = newRawBinder();
    r.manager = IDebugManager::fromBinder(
        ndk::SpAIBinder(ABinderLoopback_remoteOf(manager->asBinder().get())));
    r.callback = IStreamCallback::fromBinder(
        ndk::SpAIBinder(ABinderLoopback_remoteOf(callback->asBinder().get())));
    r.raw = ndk::SpAIBinder(ABinderLoopback_remoteOf(raw.get()));
    AIBinder_associateClass(r.raw.get(), rawClass());
    return r;
  }();
  return road;
}

Road& twoProcesses() {
  static Road road{server().manager, server().callback, server().raw};
  return road;
}

Road& roadOf(const benchmark::State& state) {
  return state.range(0) == 0 ? loopback() : twoProcesses();
}

const Blob& blob4k() {
  static const Blob blob(4096, 0x5a);
  return blob;
}

void fail(benchmark::State& state) { state.SkipWithError("call failed"); }

binder_status_t readOkBool(const AParcel* out, bool* result) {
  if (auto rc = readOkHeader(out); rc != STATUS_OK) return rc;
  return AParcel_readBool(out, result);
}

// One-way calls return once sent; without a pause for the receiver to catch up, a run would
// measure how far ahead of it the sender can queue. Every kOneWayBatch calls, a two-way call
// on the same binder (which runs after the one-way calls queued for it) waits, untimed.
constexpr int64_t kOneWayBatch = 64;

void BM_Lib_OneWay(benchmark::State& state) {
  Road& road = roadOf(state);
  const ndk::ScopedFileDescriptor fd(dup(STDERR_FILENO));
  int64_t sent = 0;
  for (auto _ : state) {
    if (!road.callback->onStart().isOk()) return fail(state);
    if (++sent % kOneWayBatch == 0) {
      state.PauseTiming();
      if (!road.callback->onData(fd).isOk()) return fail(state);
      state.ResumeTiming();
    }
  }
}

void BM_Raw_OneWay(benchmark::State& state) {
  Road& road = roadOf(state);
  auto none = [](AParcel*) { return STATUS_OK; };
  bool result = false;
  int64_t sent = 0;
  for (auto _ : state) {
    if (!rawCall(road.raw.get(), kRawOneWay, kVendor | FLAG_ONEWAY, none, none)) {
      return fail(state);
    }
    if (++sent % kOneWayBatch == 0) {
      state.PauseTiming();
      if (!rawCall(road.raw.get(), kRawBool, kVendor, none,
                   [&](const AParcel* out) { return readOkBool(out, &result); })) {
        return fail(state);
      }
      state.ResumeTiming();
    }
  }
}

void BM_Lib_Absent(benchmark::State& state) {
  Road& road = roadOf(state);
  NullableBlob result;
  for (auto _ : state) {
    if (!road.manager->getUserOverrides(7, &result).isOk()) return fail(state);
    benchmark::DoNotOptimize(result);
  }
}

void BM_Raw_Absent(benchmark::State& state) {
  Road& road = roadOf(state);
  NullableBlob result;
  for (auto _ : state) {
    const bool good = rawCall(
        road.raw.get(), kRawAbsent, kVendor, [](AParcel* in) { return AParcel_writeInt32(in, 7); },
        [&](const AParcel* out) {
          if (auto rc = readOkHeader(out); rc != STATUS_OK) return rc;
          return AParcel_readByteArray(out, &result,
                                       ndk::AParcel_nullableStdVectorAllocator<signed char>);
        });
    if (!good) return fail(state);
    benchmark::DoNotOptimize(result);
  }
}

void BM_Lib_Bool(benchmark::State& state) {
  Road& road = roadOf(state);
  bool result = false;
  for (auto _ : state) {
    if (!road.manager->clearOverrides(&result).isOk()) return fail(state);
    benchmark::DoNotOptimize(result);
  }
}

void BM_Raw_Bool(benchmark::State& state) {
  Road& road = roadOf(state);
  bool result = false;
  for (auto _ : state) {
    if (!rawCall(road.raw.get(), kRawBool, kVendor, [](AParcel*) { return STATUS_OK; },
                 [&](const AParcel* out) { return readOkBool(out, &result); })) {
      return fail(state);
    }
    benchmark::DoNotOptimize(result);
  }
}

void BM_Lib_Blob4K(benchmark::State& state) {
  Road& road = roadOf(state);
  bool result = false;
  for (auto _ : state) {
    if (!road.manager->setOverrides(blob4k(), &result).isOk()) return fail(state);
    benchmark::DoNotOptimize(result);
  }
}

void BM_Raw_Blob4K(benchmark::State& state) {
  Road& road = roadOf(state);
  bool result = false;
  auto write = [](AParcel* in) {
    return AParcel_writeByteArray(in, reinterpret_cast<const int8_t*>(blob4k().data()),
                                  static_cast<int32_t>(blob4k().size()));
  };
  for (auto _ : state) {
    if (!rawCall(road.raw.get(), kRawBlob, kVendor, write,
                 [&](const AParcel* out) { return readOkBool(out, &result); })) {
      return fail(state);
    }
    benchmark::DoNotOptimize(result);
  }
}

// Argument 0: the loopback session; 1: between two processes.
#define ROADS ArgName("xproc")->Arg(0)->Arg(1)->UseRealTime()
BENCHMARK(BM_Raw_OneWay)->ROADS;
BENCHMARK(BM_Lib_OneWay)->ROADS;
BENCHMARK(BM_Raw_Absent)->ROADS;
BENCHMARK(BM_Lib_Absent)->ROADS;
BENCHMARK(BM_Raw_Bool)->ROADS;
BENCHMARK(BM_Lib_Bool)->ROADS;
BENCHMARK(BM_Raw_Blob4K)->ROADS;
BENCHMARK(BM_Lib_Blob4K)->ROADS;

}  // namespace

int main(int argc, char** argv) { return bench::runWithServer(argc, argv); }
