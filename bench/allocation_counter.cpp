// The counting allocator: glibc lets a program supply malloc, free, calloc and realloc (and the
// aligned forms) and routes its own allocations through them too; each wrapper here counts and
// then calls glibc's allocator under its internal name, so no lookup or recursion is involved.
#include "allocation_counter.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BENCH_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define BENCH_SANITIZED 1
#endif
#endif

namespace {

// One counter per slot, each on its own cache line, and each thread adding to its own slot:
// threads that allocate at once (a benchmark with eight calling threads) do not contend for
// one line, so counting does not slow what it counts. Relaxed: the count orders nothing; a
// reader looks at it between calls, after the calls' own synchronisation.
constexpr unsigned kSlots = 64;
struct alignas(64) Slot {
  std::atomic<uint64_t> count{0};
};
Slot slots[kSlots];

#ifndef BENCH_SANITIZED
std::atomic<unsigned> next_slot{0};

inline void count() {
  // The program's own thread-local storage: taking a slot allocates nothing.
  static thread_local const unsigned slot =
      next_slot.fetch_add(1, std::memory_order_relaxed) % kSlots;
  slots[slot].count.fetch_add(1, std::memory_order_relaxed);
}
#endif

}  // namespace

namespace bench {

#ifdef BENCH_SANITIZED
bool allocationsCounted() { return false; }
#else
bool allocationsCounted() { return true; }
#endif

uint64_t allocationCount() {
  uint64_t sum = 0;
  for (const Slot& slot : slots) sum += slot.count.load(std::memory_order_relaxed);
  return sum;
}

}  // namespace bench

#ifndef BENCH_SANITIZED
extern "C" {

// glibc's allocator under the names it exports for wrappers like these.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* memory, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);
void __libc_free(void* memory);

void* malloc(size_t size) noexcept {
  count();
  return __libc_malloc(size);
}

void* calloc(size_t count_of, size_t size) noexcept {
  count();
  return __libc_calloc(count_of, size);
}

// A resize may move the block: one allocation, as a vector's growth is.
void* realloc(void* memory, size_t size) noexcept {
  count();
  return __libc_realloc(memory, size);
}

void free(void* memory) noexcept { __libc_free(memory); }

void* memalign(size_t alignment, size_t size) noexcept {
  count();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) noexcept {
  count();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
  // As glibc checks: a power of two, and a multiple of a pointer's size.
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  count();
  void* memory = __libc_memalign(alignment, size);
  if (memory == nullptr) return ENOMEM;
  *out = memory;
  return 0;
}

void* valloc(size_t size) noexcept {
  count();
  return __libc_valloc(size);
}

void* pvalloc(size_t size) noexcept {
  count();
  return __libc_pvalloc(size);
}

}  // extern "C"
#endif
