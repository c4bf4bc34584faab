// The library's overhead: each shape of call through a proxy and a stub, side by side
// (side_by_side.h) with a raw platform transaction that carries the same bytes to a raw
// handler, on the loopback session (one process) and between two processes pinned to two CPUs.
// Shapes:
//   OneWay   IStreamCallback::onStart                  (no argument, no reply)
//   Absent   IDebugManager::getUserOverrides(7)        (two-way, no result: an absent blob)
//   Bool     IDebugManager::clearOverrides             (two-way, a boolean)
//   Blob4K   IDebugManager::setOverrides of 4 KiB      (two-way, a blob in, a boolean out)
//   OnData   IStreamCallback::onData                   (two-way, a lent descriptor in)
// BM_<shape>/xproc:0 is the loopback, xproc:1 two processes; the figure is the counter ratio
// (library / raw).
#include <binder_host/loopback.h>

#include "bench_support.h"
#include "side_by_side.h"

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

binder_status_t readOkBool(const AParcel* out, bool* result) {
  if (auto rc = readOkHeader(out); rc != STATUS_OK) return rc;
  return AParcel_readBool(out, result);
}

// Calls per batch by road: a loopback call takes a microsecond or two, a call between two
// processes tens of them.
int64_t batchOf(const benchmark::State& state) { return state.range(0) == 0 ? 128 : 16; }

auto noArguments = [](AParcel*) { return STATUS_OK; };

// One-way calls return once sent; without a pause for the receiver to catch up, a batch would
// measure how far ahead of it the sender can queue. After each batch a two-way call on the same
// binder (which runs after the one-way calls queued for it) waits, untimed.
void BM_OneWay(benchmark::State& state) {
  Road& road = roadOf(state);
  const ndk::ScopedFileDescriptor fd(dup(STDERR_FILENO));
  bool result = false;
  sideBySide(
      state, batchOf(state), [&] { return road.callback->onStart().isOk(); },
      [&] {
        return rawCall(road.raw.get(), kRawOneWay, kVendor | FLAG_ONEWAY, noArguments, noArguments);
      },
      [&] { return road.callback->onData(fd).isOk(); },
      [&] {
        return rawCall(road.raw.get(), kRawBool, kVendor, noArguments,
                       [&](const AParcel* out) { return readOkBool(out, &result); });
      });
}

void BM_Absent(benchmark::State& state) {
  Road& road = roadOf(state);
  NullableBlob result;
  sideBySide(
      state, batchOf(state),
      [&] {
        const bool good = road.manager->getUserOverrides(7, &result).isOk();
        benchmark::DoNotOptimize(result);
        return good;
      },
      [&] {
        const bool good = rawCall(
            road.raw.get(), kRawAbsent, kVendor,
            [](AParcel* in) { return AParcel_writeInt32(in, 7); },
            [&](const AParcel* out) {
              if (auto rc = readOkHeader(out); rc != STATUS_OK) return rc;
              return AParcel_readByteArray(out, &result,
                                           ndk::AParcel_nullableStdVectorAllocator<signed char>);
            });
        benchmark::DoNotOptimize(result);
        return good;
      });
}

void BM_Bool(benchmark::State& state) {
  Road& road = roadOf(state);
  bool result = false;
  sideBySide(
      state, batchOf(state),
      [&] {
        const bool good = road.manager->clearOverrides(&result).isOk();
        benchmark::DoNotOptimize(result);
        return good;
      },
      [&] {
        const bool good = rawCall(road.raw.get(), kRawBool, kVendor, noArguments,
                                  [&](const AParcel* out) { return readOkBool(out, &result); });
        benchmark::DoNotOptimize(result);
        return good;
      });
}

void BM_Blob4K(benchmark::State& state) {
  Road& road = roadOf(state);
  bool result = false;
  auto write = [](AParcel* in) {
    return AParcel_writeByteArray(in, reinterpret_cast<const int8_t*>(blob4k().data()),
                                  static_cast<int32_t>(blob4k().size()));
  };
  sideBySide(
      state, batchOf(state),
      [&] {
        const bool good = road.manager->setOverrides(blob4k(), &result).isOk();
        benchmark::DoNotOptimize(result);
        return good;
      },
      [&] {
        const bool good = rawCall(road.raw.get(), kRawBlob, kVendor, write,
                                  [&](const AParcel* out) { return readOkBool(out, &result); });
        benchmark::DoNotOptimize(result);
        return good;
      });
}

// The library lends the descriptor and checks it around the implementation's call; the raw
// handler takes what the platform gives it and closes it.
void BM_OnData(benchmark::State& state) {
  Road& road = roadOf(state);
  const ndk::ScopedFileDescriptor fd(dup(STDERR_FILENO));
  sideBySide(
      state, batchOf(state), [&] { return road.callback->onData(fd).isOk(); },
      [&] {
        return rawCall(
            road.raw.get(), kRawDescriptor, kVendor,
            [&](AParcel* in) { return AParcel_writeParcelFileDescriptor(in, fd.get()); },
            readOkHeader);
      });
}

// Argument 0: the loopback session; 1: between two processes.
#define ROADS ArgName("xproc")->Arg(0)->Arg(1)->UseRealTime()
BENCHMARK(BM_OneWay)->ROADS;
BENCHMARK(BM_Absent)->ROADS;
BENCHMARK(BM_Bool)->ROADS;
BENCHMARK(BM_Blob4K)->ROADS;
BENCHMARK(BM_OnData)->ROADS;

}  // namespace

int main(int argc, char** argv) { return bench::runWithServer(argc, argv); }
