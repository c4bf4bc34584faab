// Marks memory that the platform keeps for reuse as off limits under AddressSanitizer, so that
// a use of an object or buffer after it was given up is still reported although its memory was
// never freed. No-ops in other builds.
//
// Example:
//   poisonBytes(block, size);    // kept: any access is reported
//   unpoisonBytes(block, size);  // handed out again
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define BINDER_POISONS_KEPT_MEMORY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BINDER_POISONS_KEPT_MEMORY 1
#endif
#endif
#if defined(BINDER_POISONS_KEPT_MEMORY)
#include <sanitizer/asan_interface.h>
#endif

namespace binder_host {

inline void poisonBytes([[maybe_unused]] const void* at, [[maybe_unused]] size_t size) noexcept {
#if defined(BINDER_POISONS_KEPT_MEMORY)
  ASAN_POISON_MEMORY_REGION(at, size);
#endif
}

inline void unpoisonBytes([[maybe_unused]] const void* at, [[maybe_unused]] size_t size) noexcept {
#if defined(BINDER_POISONS_KEPT_MEMORY)
  ASAN_UNPOISON_MEMORY_REGION(at, size);
#endif
}

}  // namespace binder_host
