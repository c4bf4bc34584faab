// The smallest two-way call between two processes, IDebugManager::getUserOverrides of an absent
// blob through a proxy, beside a raw Unix-socket ping-pong of the same bytes between the same
// two processes (the floor), the two measured side by side (side_by_side.h), for each placement:
//   BM_SmallestCallBesidePingPong/placement:0  both processes on one CPU: the software cost,
//                                              with no wake-up of another CPU
//   BM_SmallestCallBesidePingPong/placement:1  this process on one CPU, the server on another
//   BM_SmallestCallBesidePingPong/placement:2  wherever the scheduler puts them
// (CPUs among those the program may use: taskset decides.) The figure is the counter ratio.
//   BM_SmallestCall  the call alone on two CPUs, with its heap allocations per call in this
//                    process (allocs_per_call) and in the server (server_allocs_per_call).
#include "bench_support.h"
#include "side_by_side.h"

namespace {

using namespace bench;

// The smallest call's frames: a 64-byte header, an 8-byte table, then the request parcel (the
// 35-character token as a string, 40 bytes, and the user id) or the reply parcel (the status
// header and an absent blob's length).
constexpr PingPongShape kSmallestCall{64 + 8 + 40 + 4, 64 + 8 + 8 + 4};

constexpr Placement kPlacements[] = {Placement::kOneCpu, Placement::kTwoCpus,
                                     Placement::kScheduler};

// Long enough that reading the clock is no part of the figure, short enough that a pair of
// batches sees the same machine.
constexpr int64_t kBatch = 32;

void BM_SmallestCallBesidePingPong(benchmark::State& state) {
  const Placement placement = kPlacements[state.range(0)];
  if (!place(placement)) return state.SkipWithError("cannot pin the processes");
  state.SetLabel(placementName(placement));
  std::vector<char> request(kSmallestCall.request);
  std::vector<char> reply(kSmallestCall.reply);
  NullableBlob result;
  sideBySide(
      state, kBatch,
      [&] {
        const bool good = server().manager->getUserOverrides(7, &result).isOk();
        benchmark::DoNotOptimize(result);
        return good;
      },
      [&] {
        return write(server().ping, request.data(), request.size()) ==
                   static_cast<ssize_t>(request.size()) &&
               readAll(server().ping, reply.data(), reply.size());
      });
}
BENCHMARK(BM_SmallestCallBesidePingPong)->ArgName("placement")->DenseRange(0, 2)->UseRealTime();

void BM_SmallestCall(benchmark::State& state) {
  if (!place(Placement::kTwoCpus)) return state.SkipWithError("cannot pin the processes");
  NullableBlob result;
  const AllocationsPerCall allocations;
  for (auto _ : state) {
    if (!server().manager->getUserOverrides(7, &result).isOk()) {
      return state.SkipWithError("call failed");
    }
    benchmark::DoNotOptimize(result);
  }
  allocations.report(state);
}
BENCHMARK(BM_SmallestCall)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench::runWithServer(argc, argv, {kSmallestCall, true}); }
