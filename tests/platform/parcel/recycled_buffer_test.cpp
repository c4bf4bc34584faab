// Large parcels reuse buffers that earlier parcels gave up, without clearing them first: no
// byte of an earlier parcel may show through, padding included.
#include <android/binder_parcel.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

struct Case {
  const char* name;
  size_t earlier;  // size of the blob that the earlier parcel held, all 0xFF
  size_t later;    // size of the blob written after a word, all 0x11
};

class RecycledBufferTest : public ::testing::TestWithParam<Case> {};

TEST_P(RecycledBufferTest, LaterParcelHoldsExactlyItsOwnBytes) {
  const Case c = GetParam();
  {
    AParcel* earlier = AParcel_create();
    const std::vector<int8_t> stale(c.earlier, static_cast<int8_t>(0xff));
    ASSERT_EQ(AParcel_writeByteArray(earlier, stale.data(), static_cast<int32_t>(stale.size())),
              STATUS_OK);
    AParcel_delete(earlier);
  }
  AParcel* later = AParcel_create();
  const std::vector<int8_t> fresh(c.later, 0x11);
  ASSERT_EQ(AParcel_writeInt32(later, 7), STATUS_OK);
  ASSERT_EQ(AParcel_writeByteArray(later, fresh.data(), static_cast<int32_t>(fresh.size())),
            STATUS_OK);

  const size_t padded = (c.later + 3) & ~size_t{3};
  ASSERT_EQ(static_cast<size_t>(AParcel_getDataSize(later)), 8 + padded);
  std::vector<uint8_t> bytes(8 + padded);
  ASSERT_EQ(AParcel_marshal(later, bytes.data(), 0, bytes.size()), STATUS_OK);
  int32_t word = 0;
  int32_t length = 0;
  std::memcpy(&word, bytes.data(), 4);
  std::memcpy(&length, bytes.data() + 4, 4);
  EXPECT_EQ(word, 7);
  EXPECT_EQ(length, static_cast<int32_t>(c.later));
  for (size_t i = 0; i < c.later; ++i) {
    ASSERT_EQ(bytes[8 + i], 0x11) << "at " << i;
  }
  for (size_t i = c.later; i < padded; ++i) EXPECT_EQ(bytes[8 + i], 0) << "padding at " << i;
  AParcel_delete(later);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, RecycledBufferTest,
    ::testing::Values(Case{"SameSize", 1u << 20, 1u << 20},
                      Case{"ShorterWithPadding", (1u << 20) + 64, (1u << 20) + 1},
                      Case{"LongerThanTheRecycled", 1u << 20, (2u << 20) + 2}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
