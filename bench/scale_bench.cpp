// Scale: the smallest two-way call (getUserOverrides of an absent blob) against one service,
// from 1, 2, 4 and 8 threads of one client process, and from as many client processes. The
// server and the clients are not pinned here, so that they may use every core.
//   BM_Threads/threads:N    items_per_second is the calls per second of all threads; the time
//                           is the latency of one call
//   BM_Processes/N          calls_per_second and latency_us, summed and averaged over the
//                           processes, each calling for half a second
#include <fcntl.h>

#include "client_processes.h"

namespace {

using namespace bench;

void BM_Threads(benchmark::State& state) {
  NullableBlob result;
  for (auto _ : state) {
    if (!server().manager->getUserOverrides(7, &result).isOk()) {
      return state.SkipWithError("call failed");
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Threads)->ThreadRange(1, 8)->UseRealTime();

void BM_Processes(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    std::vector<Child> children(count);
    for (Child& child : children) {
      if (!spawnClient("calls", &child)) return state.SkipWithError("no client process");
    }
    for (Child& child : children) {
      if (write(child.to, "g", 1) != 1) return state.SkipWithError("client gone");
    }
    double calls = 0;
    double latency = 0;
    for (Child& child : children) {
      char line[64] = {};
      size_t got = 0;
      while (got + 1 < sizeof line) {
        const ssize_t n = read(child.from, line + got, 1);
        if (n <= 0 || line[got] == '\n') break;
        got += static_cast<size_t>(n);
      }
      long n = 0;
      long ns = 1;
      if (std::sscanf(line, "%ld %ld", &n, &ns) != 2 || n <= 0) {
        return state.SkipWithError("client failed");
      }
      calls += static_cast<double>(n) * 1e9 / static_cast<double>(ns);
      latency += static_cast<double>(ns) / static_cast<double>(n) / 1e3;
      endClient(child);
    }
    state.counters["calls_per_second"] = calls;
    state.counters["latency_us"] = latency / static_cast<double>(count);
  }
}
BENCHMARK(BM_Processes)->RangeMultiplier(2)->Range(1, 8)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::mainWithClients(argc, argv, {bench::PingPongShape{}, false});
}
