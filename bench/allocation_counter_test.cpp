// The counting allocator counts one for every way of allocating, none for freeing, and loses
// no count when threads allocate at once.
#include "allocation_counter.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace {

class AllocationCounterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bench::allocationsCounted()) GTEST_SKIP() << "a sanitizer's allocator: nothing counted";
  }
};

// Each case allocates exactly once and frees what it got.
struct OneAllocation {
  const char* name;
  void (*run)();
};

// Volatile, so that the compiler cannot pair an allocation with its free and drop both.
void* volatile kept = nullptr;

const OneAllocation kOneAllocation[] = {
    {"malloc", [] { kept = malloc(24); free(kept); }},
    {"calloc", [] { kept = calloc(3, 8); free(kept); }},
    {"realloc of nothing", [] { kept = realloc(nullptr, 24); free(kept); }},
    {"aligned_alloc", [] { kept = aligned_alloc(64, 128); free(kept); }},
    {"memalign", [] { kept = memalign(64, 24); free(kept); }},
    {"posix_memalign",
     [] {
       void* p = nullptr;
       if (posix_memalign(&p, 64, 24) == 0) kept = p;
       free(p);
     }},
    {"valloc", [] { kept = valloc(24); free(kept); }},
    {"new",
     [] {
       int* p = new int(7);
       kept = p;
       delete p;
     }},
    {"make_unique of an array", [] { kept = std::make_unique<char[]>(1000).get(); }},
    {"a vector's one buffer", [] { kept = std::vector<int>(100).data(); }},
};

TEST_F(AllocationCounterTest, EveryWayOfAllocatingCountsOnceAndFreeingCountsNothing) {
  for (const OneAllocation& c : kOneAllocation) {
    SCOPED_TRACE(c.name);
    const uint64_t before = bench::allocationCount();
    c.run();
    EXPECT_EQ(bench::allocationCount() - before, 1u);
  }
}

TEST_F(AllocationCounterTest, ARefusedAlignmentAllocatesNothing) {
  const uint64_t before = bench::allocationCount();
  void* p = nullptr;
  EXPECT_EQ(posix_memalign(&p, 24, 8), EINVAL);  // not a power of two
  EXPECT_EQ(posix_memalign(&p, 2, 8), EINVAL);   // smaller than a pointer
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(bench::allocationCount() - before, 0u);
}

TEST_F(AllocationCounterTest, ThreadsAllocatingAtOnceLoseNoCount) {
  constexpr int kThreads = 8;
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  const uint64_t before = bench::allocationCount();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kEach; ++i) {
        void* volatile mine = malloc(16);
        free(mine);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const uint64_t counted = bench::allocationCount() - before;
  // Starting a thread allocates a little of its own.
  EXPECT_GE(counted, uint64_t{kThreads} * kEach);
  EXPECT_LE(counted, uint64_t{kThreads} * kEach + 10 * kThreads);
}

}  // namespace
