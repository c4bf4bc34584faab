// copyBytes(): memcpy for payload bytes (blobs, strings, grown parcels), without the one case
// where the C library's memcpy is many times slower than it should be.
//
// On CPUs with fast short REP MOVSB (FSRM: recent AMD Zen among them), glibc copies blocks
// from about 2 KiB up to about the size of the L2 cache with REP MOVSB, and REP MOVSB runs 15
// to 25 times slower when the destination lies 1 to 31 bytes past the source modulo the 4 KiB
// page, and still noticeably slower up to 63 (measured on the project's machines: 4 KiB in
// 1.5 us instead of 60 ns; 64 KiB in 23 us instead of 1.4 us). Two heap blocks fall into that
// relation by the luck of the heap's layout, and a call that repeats meets the same layout
// every time, so one unlucky pair slows every call of a run. In that window the bytes are
// copied in 64-byte blocks instead, which runs close to memcpy's usual speed; everywhere else
// this is memcpy.
//
// Example:
//   copyBytes(vector.data(), parcel_bytes, length);
//
// Same contract as memcpy: the ranges do not overlap; `n` may be 0 with any pointers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace binder_host {

namespace copy_bytes_internal {

// Outside these bounds the C library copies with vector loops, which are not affected. The
// upper one is the largest L2 cache of those CPUs.
inline constexpr size_t kMinAffected = 2048;
inline constexpr size_t kMaxAffected = size_t{1} << 20;
inline constexpr uintptr_t kPage = 4096;
inline constexpr uintptr_t kWindow = 64;

inline void copyInBlocks(unsigned char* to, const unsigned char* from, size_t n) {
  constexpr size_t kBlock = 64;
  for (; n >= kBlock; n -= kBlock, to += kBlock, from += kBlock) {
    __builtin_memcpy(to, from, kBlock);
    // Keeps the compiler from turning the loop back into a call of memcpy.
    asm volatile("" ::: "memory");
  }
  std::memcpy(to, from, n);
}

}  // namespace copy_bytes_internal

inline void copyBytes(void* to, const void* from, size_t n) {
  namespace internal = copy_bytes_internal;
  if (n == 0) return;
  const uintptr_t ahead =
      (reinterpret_cast<uintptr_t>(to) - reinterpret_cast<uintptr_t>(from)) & (internal::kPage - 1);
  if (n >= internal::kMinAffected && n < internal::kMaxAffected && ahead != 0 &&
      ahead < internal::kWindow) {
    internal::copyInBlocks(static_cast<unsigned char*>(to), static_cast<const unsigned char*>(from),
                           n);
    return;
  }
  std::memcpy(to, from, n);
}

}  // namespace binder_host
