// Bulk: IDebugManager::getCombinedOverrides of 1, 16 and 64 MiB, on the loopback session and
// between two processes, beside one memcpy of the same size in the same run. Each call
// reports its page faults (this process's, and the server's between two processes); the
// implementation copies its stored blob into the result, as a real one would.
#include <binder_host/loopback.h>

#include "bench_support.h"

namespace {

using namespace bench;

std::shared_ptr<IDebugManager> managerOf(const benchmark::State& state) {
  if (state.range(1) == 1) return server().manager;
  static auto local = ndk::SharedRefBase::create<BenchManager>();
  static std::shared_ptr<IDebugManager> remote = IDebugManager::fromBinder(
      ndk::SpAIBinder(ABinderLoopback_remoteOf(local->asBinder().get())));
  return remote;
}

void BM_Memcpy(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0)) * kMiB;
  Blob from(size, 1);
  Blob to(size);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), size);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_Memcpy)->ArgName("MiB")->Arg(1)->Arg(16)->Arg(64)->UseRealTime();

void BM_Bulk(benchmark::State& state) {
  const auto mib = static_cast<int32_t>(state.range(0));
  const size_t size = static_cast<size_t>(mib) * kMiB;
  std::shared_ptr<IDebugManager> manager = managerOf(state);
  const bool xproc = state.range(1) == 1;
  NullableBlob result;
  // One call first, so that the figures show a repeated call, not the first one.
  if (!manager->getCombinedOverrides(mib, &result).isOk()) return state.SkipWithError("failed");
  const long faults = minorFaultsOfThisProcess();
  const long server_faults = xproc ? minorFaultsOf(server().pid) : 0;
  for (auto _ : state) {
    if (!manager->getCombinedOverrides(mib, &result).isOk() || !result || result->size() != size) {
      return state.SkipWithError("call failed");
    }
    benchmark::DoNotOptimize(result->data());
  }
  const auto calls = static_cast<double>(state.iterations());
  state.counters["faults"] = static_cast<double>(minorFaultsOfThisProcess() - faults) / calls;
  if (xproc) {
    state.counters["server_faults"] =
        static_cast<double>(minorFaultsOf(server().pid) - server_faults) / calls;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_Bulk)
    ->ArgNames({"MiB", "xproc"})
    ->ArgsProduct({{1, 16, 64}, {0, 1}})
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench::runWithServer(argc, argv); }
