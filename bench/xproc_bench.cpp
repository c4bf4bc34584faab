// The round trip between two processes pinned to two fixed CPUs:
//   BM_RawSocketPingPong  a request of the smallest call's size and a reply of its reply's size
//                         over a Unix socket between the same two processes: the floor;
//   BM_SmallestCall       IDebugManager::getUserOverrides of an absent blob, through a proxy,
//                         with its heap allocations per call in this process (allocs_per_call)
//                         and in the server (server_allocs_per_call).
// The ratio to read: SmallestCall / RawSocketPingPong.
#include "bench_support.h"

namespace {

using namespace bench;

// The smallest call's frames: a 64-byte header, an 8-byte table, then the request parcel (the
// 35-character token as a string, 40 bytes, and the user id) or the reply parcel (the status
// header and an absent blob's length).
constexpr PingPongShape kSmallestCall{64 + 8 + 40 + 4, 64 + 8 + 8 + 4};

void BM_RawSocketPingPong(benchmark::State& state) {
  std::vector<char> request(kSmallestCall.request);
  std::vector<char> reply(kSmallestCall.reply);
  for (auto _ : state) {
    if (write(server().ping, request.data(), request.size()) !=
            static_cast<ssize_t>(request.size()) ||
        !readAll(server().ping, reply.data(), reply.size())) {
      return state.SkipWithError("raw peer gone");
    }
  }
}
BENCHMARK(BM_RawSocketPingPong)->UseRealTime();

void BM_SmallestCall(benchmark::State& state) {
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
