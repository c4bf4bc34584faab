// Scale: the smallest two-way call (getUserOverrides of an absent blob) against one service,
// from 1, 2, 4 and 8 threads of one client process, and from as many client processes. The
// server and the clients are not pinned here, so that they may use every core.
//   BM_Threads/threads:N    items_per_second is the calls per second of all threads; the time
//                           is the latency of one call
//   BM_Processes/N          calls_per_second and latency_us, summed and averaged over the
//                           processes, each calling for half a second
//   BM_EightThreadsBesideOne  8 threads of this process calling at once, side by side with one
//                           thread alone, in alternating batches (as side_by_side.h does):
//                           the counters one_per_second and eight_per_second (medians of the
//                           batches' rates) and ratio (the median of eight / one over pairs of
//                           batches that ran next to each other)
#include <fcntl.h>

#include <condition_variable>

#include "client_processes.h"
#include "side_by_side.h"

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

// Threads that make `calls` calls each when asked, all at once, with the asking thread as one of
// them; they wait in between.
class CallingThreads {
 public:
  using Call = bool (*)();

  CallingThreads(int count, Call call) : call_(call) {
    for (int i = 1; i < count; ++i) threads_.emplace_back([this] { work(); });
  }
  CallingThreads(const CallingThreads&) = delete;
  CallingThreads& operator=(const CallingThreads&) = delete;
  ~CallingThreads() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // Each thread, this one too, makes `calls` calls; false when any failed.
  bool runAll(int64_t calls) {
    {
      std::lock_guard lock(mutex_);
      calls_ = calls;
      pending_ = threads_.size();
      ++round_;
    }
    wake_.notify_all();
    bool good = run(calls);
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return pending_ == 0; });
    good = good && !failed_;
    failed_ = false;
    return good;
  }

  bool run(int64_t calls) const {
    for (int64_t i = 0; i < calls; ++i) {
      if (!call_()) return false;
    }
    return true;
  }

 private:
  void work() {
    uint64_t seen = 0;
    for (;;) {
      int64_t calls = 0;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || round_ != seen; });
        if (stop_) return;
        seen = round_;
        calls = calls_;
      }
      const bool good = run(calls);
      std::lock_guard lock(mutex_);
      if (!good) failed_ = true;
      if (--pending_ == 0) done_.notify_one();
    }
  }

  const Call call_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  uint64_t round_ = 0;   // guarded by mutex_
  int64_t calls_ = 0;    // guarded by mutex_
  size_t pending_ = 0;   // guarded by mutex_
  bool failed_ = false;  // guarded by mutex_
  bool stop_ = false;    // guarded by mutex_
};

bool smallestCall() {
  thread_local NullableBlob result;
  const bool good = server().manager->getUserOverrides(7, &result).isOk();
  benchmark::DoNotOptimize(result);
  return good;
}

// Calls per thread per batch: enough that starting the threads is a small part of a batch.
constexpr int64_t kCallsPerThread = 32;
constexpr int kThreads = 8;

void BM_EightThreadsBesideOne(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  CallingThreads threads(kThreads, smallestCall);
  auto rate = [](int64_t calls, Clock::time_point start) {
    return static_cast<double>(calls) / std::chrono::duration<double>(Clock::now() - start).count();
  };
  std::vector<double> one;
  std::vector<double> eight;
  std::vector<double> ratios;
  bool one_first = true;
  for (auto _ : state) {
    double r1 = 0;
    double r8 = 0;
    for (int side = 0; side < 2; ++side) {
      const Clock::time_point start = Clock::now();
      if ((side == 0) == one_first) {
        if (!threads.run(kCallsPerThread * kThreads)) return state.SkipWithError("call failed");
        r1 = rate(kCallsPerThread * kThreads, start);
      } else {
        if (!threads.runAll(kCallsPerThread)) return state.SkipWithError("call failed");
        r8 = rate(kCallsPerThread * kThreads, start);
      }
    }
    one_first = !one_first;
    one.push_back(r1);
    eight.push_back(r8);
    ratios.push_back(r8 / r1);
  }
  state.counters["one_per_second"] = medianOf(one);
  state.counters["eight_per_second"] = medianOf(eight);
  state.counters["ratio"] = medianOf(ratios);
}
BENCHMARK(BM_EightThreadsBesideOne)->UseRealTime();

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
