// copyBytes() copies exactly `n` bytes whichever way it takes: in the window where it copies
// in blocks (the destination 1 to 63 bytes past the source modulo 4 KiB) and outside it, at
// the sizes around its bounds, and never writes past either end.
#include "base/copy_bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr size_t kPage = 4096;

uint8_t* pageAligned(std::vector<uint8_t>& bytes) {
  const auto at = (reinterpret_cast<uintptr_t>(bytes.data()) + kPage - 1) & ~uintptr_t{kPage - 1};
  return reinterpret_cast<uint8_t*>(at);
}

TEST(CopyBytesTest, CopiesEveryByteAndNothingMoreAtEverySizeAndDistance) {
  constexpr size_t kSizes[] = {0,    1,    63,       2047, 2048, 2049, 4096, 4096 + 13,
                               (size_t{1} << 20) - 1, size_t{1} << 20};
  // The destination's distance past the source modulo 4096: the block copy's window and
  // both of its edges.
  constexpr uintptr_t kDistances[] = {0, 1, 16, 63, 64, 4095};
  constexpr uint8_t kUntouched = 0xee;
  for (size_t size : kSizes) {
    std::vector<uint8_t> source(size + kPage);
    uint8_t* from = pageAligned(source);
    for (size_t i = 0; i < size; ++i) from[i] = static_cast<uint8_t>(i * 7 + i / 251);
    for (uintptr_t ahead : kDistances) {
      SCOPED_TRACE("size " + std::to_string(size) + ", ahead " + std::to_string(ahead));
      std::vector<uint8_t> target(size + 3 * kPage, kUntouched);
      uint8_t* to = pageAligned(target) + kPage + ahead;

      binder_host::copyBytes(to, from, size);

      for (size_t i = 0; i < size; ++i) ASSERT_EQ(to[i], from[i]) << "byte " << i;
      EXPECT_EQ(to[-1], kUntouched);
      EXPECT_EQ(to[size], kUntouched);
    }
  }
}

}  // namespace
