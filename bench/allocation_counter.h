// Counts the heap allocations of this process, so that a benchmark can report allocations per
// call beside its time. Linking allocation_counter.cpp into a program replaces malloc and its
// relatives (operator new ends in malloc, so every C++ allocation is counted too) with thin
// wrappers over glibc's own allocator that add one to a process-wide counter.
//
//   const uint64_t before = bench::allocationCount();
//   for (auto _ : state) call();
//   state.counters["allocs_per_call"] =
//       double(bench::allocationCount() - before) / double(state.iterations());
//
// The count covers every thread of the process (the platform's reader and pool threads too),
// so read it only while nothing else in the process is at work. A sanitizer brings its own
// allocator; in such a build nothing is replaced and allocationsCounted() is false.
#pragma once

#include <cstdint>

namespace bench {

// True when this program's allocations are counted.
bool allocationsCounted();

// Allocations made by every thread of this process since it started (a forked child goes on
// from its parent's count). Zero when allocationsCounted() is false.
uint64_t allocationCount();

}  // namespace bench
