// The parcel's byte storage: a buffer that holds another process's read-only bytes copies them
// before any write, and a large buffer written with a source of shared memory grows into it
// (and into memory of its own when the source has none to give).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "base/poison.h"
#include "parcel/byte_buffer.h"

namespace binder_host {
namespace {

// Heap memory standing in for a segment; counts what it lent and what came back.
class CountingSource final : public SharedBytesSource {
 public:
  class Bytes final : public SharedBytes {
   public:
    Bytes(std::vector<uint8_t>* memory, bool writable, int* returned)
        : SharedBytes(memory->data(), memory->size(), writable), returned_(returned) {}
    ~Bytes() override { ++*returned_; }

   private:
    int* returned_;
  };

  std::unique_ptr<SharedBytes> take(size_t size) noexcept override {
    if (!give) return nullptr;
    ++taken;
    memory.emplace_back(std::make_unique<std::vector<uint8_t>>(size));
    return std::make_unique<Bytes>(memory.back().get(), true, &returned);
  }

  bool give = true;
  int taken = 0;
  int returned = 0;
  std::vector<std::unique_ptr<std::vector<uint8_t>>> memory;
};

TEST(ByteBufferTest, ReadOnlyBytesAreCopiedBeforeAnyWrite) {
  std::vector<uint8_t> peer = {1, 2, 3, 4, 5, 6, 7, 8};
  int returned = 0;
  struct Row {
    const char* name;
    void (*write)(ByteBuffer&);
    std::vector<uint8_t> expected;
  } rows[] = {
      {"write in place", [](ByteBuffer& b) { b.mutableData()[0] = 9; }, {9, 2, 3, 4, 5, 6, 7, 8}},
      {"grow", [](ByteBuffer& b) {
         b.resizeForWrite(10);
         b.mutableData()[8] = b.mutableData()[9] = 0;
       }, {1, 2, 3, 4, 5, 6, 7, 8, 0, 0}},
      {"shrink", [](ByteBuffer& b) { b.resizeForWrite(3); }, {1, 2, 3}},
  };
  for (const Row& row : rows) {
    const int returned_before = returned;
    ByteBuffer buffer(std::make_unique<CountingSource::Bytes>(&peer, false, &returned),
                      peer.size());
    ASSERT_EQ(buffer.data(), peer.data()) << row.name;  // read where it lies
    row.write(buffer);
    EXPECT_EQ(buffer, row.expected) << row.name;
    EXPECT_NE(buffer.data(), peer.data()) << row.name;
    EXPECT_EQ(buffer.shared(), nullptr) << row.name;
    // The peer's bytes are let go of at once, and never written.
    EXPECT_EQ(returned, returned_before + 1) << row.name;
    EXPECT_EQ(peer, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8})) << row.name;
  }
}

TEST(ByteBufferTest, LargeBufferGrowsIntoTheSourceAndSmallOnesDoNot) {
  CountingSource source;
  ByteBuffer buffer;
  buffer.resizeForWrite(100, &source);
  std::memset(buffer.mutableData(), 7, 100);
  EXPECT_EQ(source.taken, 0);
  EXPECT_EQ(buffer.shared(), nullptr);

  buffer.resizeForWrite(ByteBuffer::kMinLarge, &source);
  ASSERT_EQ(source.taken, 1);
  ASSERT_NE(buffer.shared(), nullptr);
  EXPECT_TRUE(buffer.shared()->writable());
  EXPECT_GE(buffer.capacity(), ByteBuffer::kMinLarge + ByteBuffer::kLargeSlack);
  // The bytes written before the move came along.
  EXPECT_EQ(buffer.data()[0], 7);
  EXPECT_EQ(buffer.data()[99], 7);
  // Small records after it stay in the same memory.
  buffer.resizeForWrite(ByteBuffer::kMinLarge + 16, &source);
  EXPECT_EQ(source.taken, 1);

  // A copy is private; moving hands the memory on; the last holder gives it back.
  ByteBuffer copy = buffer;
  EXPECT_EQ(copy.shared(), nullptr);
  EXPECT_EQ(copy, buffer);
  ByteBuffer moved = std::move(buffer);
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(source.returned, 0);
  moved.reset();
  EXPECT_EQ(source.returned, 1);
}

TEST(ByteBufferTest, SourceWithNothingToGiveLeavesTheBytesInPrivateMemory) {
  CountingSource source;
  source.give = false;
  ByteBuffer buffer;
  buffer.resizeForWrite(ByteBuffer::kMinLarge * 2, &source);
  EXPECT_EQ(buffer.size(), ByteBuffer::kMinLarge * 2);
  EXPECT_EQ(buffer.shared(), nullptr);
  std::memset(buffer.mutableData(), 1, buffer.size());
  EXPECT_EQ(buffer.data()[buffer.size() - 1], 1);
}

// A call's parcels take the storage that the thread's last ones let go of; storage grown past
// what a thread keeps is freed, so that one large call does not stay in a long-lived thread.
TEST(ByteBufferTest, SmallStorageServesTheThreadsNextBufferAndLargerStorageIsFreed) {
  std::thread([] {
    const uint8_t* first = nullptr;
    {
      ByteBuffer request;
      request.resizeForWrite(40);
      first = request.data();
    }
#if defined(BINDER_POISONS_KEPT_MEMORY)
    EXPECT_TRUE(__asan_address_is_poisoned(first));  // a use of the dropped bytes is reported
#endif
    // Would get that storage back from the allocator, had the buffer freed it.
    const std::vector<uint8_t> unrelated(ByteBuffer::kFirstCapacity);
    const ByteBuffer reply = ByteBuffer::copyOf(std::vector<uint8_t>{1, 2, 3});
    EXPECT_EQ(reply.data(), first);
    EXPECT_NE(unrelated.data(), first);
#if defined(BINDER_POISONS_KEPT_MEMORY)
    EXPECT_FALSE(__asan_address_is_poisoned(first));
#endif
    EXPECT_EQ(reply, (std::vector<uint8_t>{1, 2, 3}));

    {
      ByteBuffer grown;
      grown.resizeForWrite(40);
      grown.resizeForWrite(ByteBuffer::kMaxSpare + 1);
      ASSERT_GT(grown.capacity(), ByteBuffer::kMaxSpare);
    }
    for (int i = 0; i < 8; ++i) {
      ByteBuffer next;
      next.resizeForWrite(ByteBuffer::kMaxSpare / 2);
      EXPECT_LE(next.capacity(), ByteBuffer::kMaxSpare) << "round " << i;
    }
  }).join();
}

}  // namespace
}  // namespace binder_host
