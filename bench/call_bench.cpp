// What one IDebugManager call costs, by road:
//   BM_DirectCall        the implementation called in place: the floor;
//   BM_BlobCopies        the two plain copies of the blob that any transport must make (request
//                        in, reply out): the baseline for the blob sizes;
//   BM_LocalProxyCall    a proxy on the local binder: parcels, token check and the handler,
//                        with no session between;
//   BM_LoopbackProxyCall a proxy on a loopback remote binder: the same plus the marshalling
//                        boundary (bytes copied into the other end's parcels, tables built).
// Each runs with blobs of 0 to 64 KiB. The fixed cost per call shows at the small sizes; at
// 4 KiB and above the figures also depend on where the buffers happen to lie, since some
// processors copy much slower between buffers a near multiple of 4 KiB apart.
#include <aidl/com/orvane/face/debug/IDebugManager.h>
#include <benchmark/benchmark.h>
#include <binder_host/binder_host.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace {

using ::aidl::com::orvane::face::debug::BnDebugManager;
using ::aidl::com::orvane::face::debug::BpDebugManager;
using ::aidl::com::orvane::face::debug::IDebugManager;
using Blob = std::vector<uint8_t>;
using NullableBlob = std::optional<Blob>;

// Echoes the last blob it was given, so a set and a get carry the blob both ways.
class EchoManager : public BnDebugManager {
 public:
  ndk::ScopedStatus setOverrides(const Blob& overrides, bool* result) override {
    blob_ = overrides;
    *result = true;
    return ok();
  }
  ndk::ScopedStatus getOverrides(NullableBlob* result) override {
    *result = blob_;
    return ok();
  }
  ndk::ScopedStatus clearOverrides(bool* result) override { return unused(result); }
  ndk::ScopedStatus setUserOverrides(int32_t, const Blob&, bool* result) override {
    return unused(result);
  }
  ndk::ScopedStatus getUserOverrides(int32_t, NullableBlob*) override { return ok(); }
  ndk::ScopedStatus clearUserOverrides(int32_t, bool* result) override { return unused(result); }
  ndk::ScopedStatus setCombinedOverrides(int32_t, const Blob&, bool* result) override {
    return unused(result);
  }
  ndk::ScopedStatus getCombinedOverrides(int32_t, NullableBlob*) override { return ok(); }
  ndk::ScopedStatus clearCombinedOverrides(int32_t, bool* result) override {
    return unused(result);
  }

 private:
  static ndk::ScopedStatus ok() { return ndk::ScopedStatus(AStatus_newOk()); }
  static ndk::ScopedStatus unused(bool* result) {
    *result = false;
    return ok();
  }
  Blob blob_;
};

// One set and one get: the blob goes out and comes back.
void roundTrip(IDebugManager& manager, const Blob& blob, benchmark::State& state) {
  bool stored = false;
  NullableBlob back;
  for (auto _ : state) {
    ndk::ScopedStatus set = manager.setOverrides(blob, &stored);
    ndk::ScopedStatus get = manager.getOverrides(&back);
    benchmark::DoNotOptimize(back);
    if (!AStatus_isOk(set.get()) || !AStatus_isOk(get.get())) state.SkipWithError("call failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(blob.size()) * 2);
}

Blob blobOf(const benchmark::State& state) {
  return Blob(static_cast<size_t>(state.range(0)), 0x5a);
}

void BM_DirectCall(benchmark::State& state) {
  auto manager = ndk::SharedRefBase::create<EchoManager>();
  roundTrip(*manager, blobOf(state), state);
}

void BM_BlobCopies(benchmark::State& state) {
  const Blob blob = blobOf(state);
  // Request and reply bytes live in one arena, a few cache lines apart beyond the blob: copies
  // between buffers whose distance is a near multiple of 4 KiB run several times slower on
  // some processors, which would make the baseline measure that instead.
  constexpr size_t kGap = 320;
  Blob arena(2 * (blob.size() + kGap));
  uint8_t* request = arena.data();
  uint8_t* reply = arena.data() + blob.size() + kGap;
  for (auto _ : state) {
    if (!blob.empty()) {
      std::memcpy(request, blob.data(), blob.size());
      std::memcpy(reply, request, blob.size());
    }
    benchmark::DoNotOptimize(reply);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(blob.size()) * 2);
}

void BM_LocalProxyCall(benchmark::State& state) {
  auto manager = ndk::SharedRefBase::create<EchoManager>();
  // fromBinder would hand back the object itself; a proxy made directly goes through the
  // platform's local transaction path.
  auto proxy = ndk::SharedRefBase::create<BpDebugManager>(manager->asBinder());
  roundTrip(*proxy, blobOf(state), state);
}

void BM_LoopbackProxyCall(benchmark::State& state) {
  auto manager = ndk::SharedRefBase::create<EchoManager>();
  ndk::SpAIBinder local = manager->asBinder();
  ndk::SpAIBinder remote(ABinderLoopback_remoteOf(local.get()));
  std::shared_ptr<IDebugManager> proxy = IDebugManager::fromBinder(remote);
  if (proxy == nullptr) {
    state.SkipWithError("no proxy");
    return;
  }
  roundTrip(*proxy, blobOf(state), state);
}

#define BLOB_SIZES RangeMultiplier(16)->Range(0, 64 << 10)
BENCHMARK(BM_DirectCall)->BLOB_SIZES;
BENCHMARK(BM_BlobCopies)->BLOB_SIZES;
BENCHMARK(BM_LocalProxyCall)->BLOB_SIZES;
BENCHMARK(BM_LoopbackProxyCall)->BLOB_SIZES;

}  // namespace
