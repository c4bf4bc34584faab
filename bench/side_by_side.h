// A figure and its baseline measured side by side in one benchmark: batches of `batch` calls of
// each, alternating A B, B A, A B, ... (each benchmark iteration runs one pair), each batch timed
// on its own, so that the drift of a shared machine (a neighbour's load, a frequency change)
// falls on both sides alike instead of on whichever ran second.
//
//   void BM_Call(benchmark::State& state) {
//     sideBySide(state, 64, [] { return libraryCall(); }, [] { return rawCall(); });
//   }
//
// Reports the counters measured_us and baseline_us (the median per-call time of each side's
// batches) and ratio (the median, over the pairs of batches that ran next to each other, of
// measured / baseline). Where allocations are counted (allocation_counter.h), also
// measured_allocs and baseline_allocs: this process's allocations per call while each side's
// batches were timed (what a one-way call's receiver allocates after its batch is not among
// them). A call that returns false ends the benchmark with an error.
//
// `settle`, when given for a side, runs after each of its batches, untimed: a one-way call
// returns once sent, and its side waits there for the receiver to catch up. A few pairs of
// batches run untimed before the first.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "allocation_counter.h"

namespace bench {

inline constexpr int kWarmUpPairs = 4;

struct NoSettle {
  bool operator()() const { return true; }
};

inline double medianOf(std::vector<double> values) {
  if (values.empty()) return 0;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

// Times one batch; adds the allocations made while it was timed to `*allocations`.
template <typename Call, typename Settle>
bool timedBatch(int64_t batch, Call& call, Settle& settle, double* ns_per_call,
                uint64_t* allocations) {
  using Clock = std::chrono::steady_clock;
  const uint64_t allocations_before = allocationCount();
  const Clock::time_point start = Clock::now();
  for (int64_t i = 0; i < batch; ++i) {
    if (!call()) return false;
  }
  const Clock::time_point end = Clock::now();
  *allocations += allocationCount() - allocations_before;
  *ns_per_call =
      std::chrono::duration<double, std::nano>(end - start).count() / static_cast<double>(batch);
  return settle();
}

template <typename Measured, typename Baseline, typename SettleMeasured = NoSettle,
          typename SettleBaseline = NoSettle>
void sideBySide(benchmark::State& state, int64_t batch, Measured measured, Baseline baseline,
                SettleMeasured settle_measured = {}, SettleBaseline settle_baseline = {}) {
  std::vector<double> measured_ns;
  std::vector<double> baseline_ns;
  std::vector<double> ratios;
  // Room for every iteration up front, so that the loop itself allocates nothing.
  const auto most = static_cast<size_t>(state.max_iterations);
  measured_ns.reserve(most);
  baseline_ns.reserve(most);
  ratios.reserve(most);
  // Untimed first: the first calls after a change of placement find cold caches and may
  // start the platform's threads, which is no part of either side's figure.
  for (int i = 0; i < kWarmUpPairs; ++i) {
    double ignored_ns = 0;
    uint64_t ignored_allocations = 0;
    if (!timedBatch(batch, measured, settle_measured, &ignored_ns, &ignored_allocations) ||
        !timedBatch(batch, baseline, settle_baseline, &ignored_ns, &ignored_allocations)) {
      return state.SkipWithError("call failed");
    }
  }
  uint64_t measured_allocations = 0;
  uint64_t baseline_allocations = 0;
  bool measured_first = true;
  for (auto _ : state) {
    double m = 0;
    double b = 0;
    const bool good =
        measured_first
            ? timedBatch(batch, measured, settle_measured, &m, &measured_allocations) &&
                  timedBatch(batch, baseline, settle_baseline, &b, &baseline_allocations)
            : timedBatch(batch, baseline, settle_baseline, &b, &baseline_allocations) &&
                  timedBatch(batch, measured, settle_measured, &m, &measured_allocations);
    if (!good) return state.SkipWithError("call failed");
    measured_first = !measured_first;
    measured_ns.push_back(m);
    baseline_ns.push_back(b);
    if (b > 0) ratios.push_back(m / b);
  }
  state.counters["measured_us"] = medianOf(measured_ns) / 1e3;
  state.counters["baseline_us"] = medianOf(baseline_ns) / 1e3;
  state.counters["ratio"] = medianOf(ratios);
  if (allocationsCounted() && state.iterations() > 0) {
    const double calls = static_cast<double>(state.iterations()) * static_cast<double>(batch);
    state.counters["measured_allocs"] = static_cast<double>(measured_allocations) / calls;
    state.counters["baseline_allocs"] = static_cast<double>(baseline_allocations) / calls;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batch);
}

}  // namespace bench
