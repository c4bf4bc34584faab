// Memory: the service's resident bytes idle (after one call), right after 64 MiB transfers,
// a moment later (when what the platform recycles has had time to go back, and the
// implementation has dropped its own blobs), and with 100 connected client processes.
#include <fcntl.h>

#include "client_processes.h"

namespace {

using namespace bench;

constexpr int kClients = 100;

void BM_ServiceMemory(benchmark::State& state) {
  const pid_t pid = server().pid;
  NullableBlob result;
  bool done = false;
  for (auto _ : state) {
    if (!server().manager->getUserOverrides(7, &result).isOk()) {
      return state.SkipWithError("call failed");
    }
    const double idle = static_cast<double>(residentBytesOf(pid));
    for (int i = 0; i < 4; ++i) {
      if (!server().manager->getCombinedOverrides(64, &result).isOk()) {
        return state.SkipWithError("call failed");
      }
    }
    result.reset();
    bool cleared = false;
    if (!server().manager->clearCombinedOverrides(0, &cleared).isOk()) {
      return state.SkipWithError("call failed");
    }
    const double after_bulk = static_cast<double>(residentBytesOf(pid));
    // Longer than the platform keeps an unused buffer.
    usleep(1500 * 1000);
    const double settled = static_cast<double>(residentBytesOf(pid));
    std::vector<Child> children(kClients);
    for (Child& child : children) {
      if (!spawnClient("hold", &child)) return state.SkipWithError("no client process");
    }
    const double with_clients = static_cast<double>(residentBytesOf(pid));
    for (Child& child : children) endClient(child);
    state.counters["idle_MiB"] = idle / kMiB;
    state.counters["clients100_MiB"] = with_clients / kMiB;
    state.counters["after_bulk_MiB"] = after_bulk / kMiB;
    state.counters["settled_MiB"] = settled / kMiB;
    state.counters["settled_over_idle"] = settled / idle;
    done = true;
  }
  if (!done) state.SkipWithError("no run");
}
BENCHMARK(BM_ServiceMemory)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench::mainWithClients(argc, argv); }
