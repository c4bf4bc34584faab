// A link's shared segments, with two tables standing for the two ends: a lent segment comes
// back only with the peer's notice, a sender with every segment held falls back, and a
// receiver refuses any descriptor or range that is not a segment as agreed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "transport/segment_table.h"

namespace binder_host {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

UniqueFd memfdOf(size_t size, int seals) {
  UniqueFd fd(memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd.valid() || ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return UniqueFd();
  if (seals != 0 && fcntl(fd.get(), F_ADD_SEALS, seals) != 0) return UniqueFd();
  return fd;
}

std::shared_ptr<SegmentTable> tableOf(uint64_t max_bytes, std::vector<uint32_t>* freed = nullptr,
                                      std::vector<uint32_t>* dropped = nullptr) {
  return std::make_shared<SegmentTable>(max_bytes, [freed, dropped](FrameKind kind, uint32_t id) {
    std::vector<uint32_t>* into = kind == FrameKind::kSegmentFree ? freed : dropped;
    if (into != nullptr) into->push_back(id);
  });
}

ByteBuffer takeFrom(SegmentTable& table, size_t size) {
  std::unique_ptr<SharedBytes> bytes = table.take(size);
  return bytes == nullptr ? ByteBuffer() : ByteBuffer(std::move(bytes), size);
}

TEST(SegmentTableTest, LentSegmentIsReusedOnlyAfterThePeerLetsGo) {
  std::vector<uint32_t> freed;
  auto sender = tableOf(64 * kMiB);
  auto receiver = tableOf(64 * kMiB, &freed);
  const size_t size = kMiB + 100;

  ByteBuffer out = takeFrom(*sender, size);
  ASSERT_EQ(out.size(), size);
  const uint8_t* segment_base = out.data();
  for (size_t i = 0; i < size; ++i) out.mutableData()[i] = static_cast<uint8_t>(i * 7);
  const SegmentTable::Lending first = sender->lendable(out, true);
  ASSERT_NE(first.id, 0u);
  ASSERT_GE(first.fd, 0);
  // No room for the descriptor: the frame goes inline instead.
  EXPECT_EQ(sender->lendable(out, false).id, 0u);
  {
    std::unique_ptr<SharedBytes> lent = sender->lend(out);
    EXPECT_TRUE(out.empty());
    ASSERT_EQ(receiver->addPeerSegment(first.id, duplicateFd(first.fd)), Fault::kNone);
  }

  ByteBuffer in;
  ASSERT_EQ(receiver->piece(first.id, 0, size, &in), Fault::kNone);
  ASSERT_NE(in.shared(), nullptr);
  EXPECT_FALSE(in.shared()->writable());
  bool same = true;
  for (size_t i = 0; i < size; ++i) same = same && in.data()[i] == static_cast<uint8_t>(i * 7);
  EXPECT_TRUE(same);

  // Held by the peer: another call gets another segment.
  ByteBuffer other = takeFrom(*sender, size);
  ASSERT_FALSE(other.empty());
  EXPECT_NE(other.data(), segment_base);
  other.reset();

  EXPECT_TRUE(freed.empty());
  in.reset();
  ASSERT_EQ(freed, std::vector<uint32_t>{first.id});
  ASSERT_EQ(sender->freed(first.id), Fault::kNone);
  // A second notice for the same lending is a peer's fault, as is one for a segment never lent.
  EXPECT_EQ(sender->freed(first.id), Fault::kBadSegment);
  EXPECT_EQ(sender->freed(99), Fault::kBadSegment);

  ByteBuffer again = takeFrom(*sender, size);
  EXPECT_EQ(again.data(), segment_base);
  const SegmentTable::Lending second = sender->lendable(again, true);
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(second.fd, -1);  // the peer has it mapped already
  EXPECT_EQ(sender->ownCountForTesting(), 2u);
  EXPECT_EQ(receiver->peerCountForTesting(), 1u);
}

TEST(SegmentTableTest, IdleSegmentsAreDroppedAndThePeerToldOfThoseItHas) {
  std::vector<uint32_t> freed;
  std::vector<uint32_t> dropped;
  auto sender = tableOf(64 * kMiB, nullptr, &dropped);
  auto receiver = tableOf(64 * kMiB, &freed);
  ByteBuffer sent = takeFrom(*sender, kMiB);
  ByteBuffer held = takeFrom(*sender, kMiB);
  ByteBuffer never_sent = takeFrom(*sender, kMiB);
  const SegmentTable::Lending lending = sender->lendable(sent, true);
  ASSERT_EQ(sender->lend(sent) != nullptr, true);
  ASSERT_EQ(receiver->addPeerSegment(lending.id, duplicateFd(lending.fd)), Fault::kNone);
  ByteBuffer piece;
  ASSERT_EQ(receiver->piece(lending.id, 0, kMiB, &piece), Fault::kNone);
  piece.reset();
  ASSERT_EQ(freed, std::vector<uint32_t>{lending.id});
  ASSERT_EQ(sender->freed(lending.id), Fault::kNone);
  never_sent.reset();

  const auto now = SegmentTable::Clock::now();
  EXPECT_TRUE(sender->sweep(now));  // idle, but not for long
  EXPECT_EQ(sender->ownCountForTesting(), 3u);
  EXPECT_FALSE(sender->sweep(now + std::chrono::seconds(2)));
  // The one still taken stays; only the peer's mapping needs a notice.
  EXPECT_EQ(sender->ownCountForTesting(), 1u);
  EXPECT_EQ(dropped, std::vector<uint32_t>{lending.id});
  held.mutableData()[0] = 1;

  EXPECT_EQ(receiver->dropPeerSegment(lending.id), Fault::kNone);
  EXPECT_EQ(receiver->peerCountForTesting(), 0u);
  EXPECT_EQ(receiver->dropPeerSegment(lending.id), Fault::kBadSegment);
  // Ids are not reused on one link: a later segment is new to the peer.
  held.reset();
  ByteBuffer later = takeFrom(*sender, 4 * kMiB);
  EXPECT_NE(sender->lendable(later, true).id, lending.id);
}

// A segment the peer holds is not the sender's to drop, however long ago it was last idle:
// the sweep leaves it, and the peer's later notice is good.
TEST(SegmentTableTest, SegmentLentToThePeerOutlastsTheSweep) {
  std::vector<uint32_t> dropped;
  auto sender = tableOf(64 * kMiB, nullptr, &dropped);
  ByteBuffer first = takeFrom(*sender, kMiB);
  const SegmentTable::Lending lending = sender->lendable(first, true);
  ASSERT_NE(lending.id, 0u);
  ASSERT_NE(sender->lend(first), nullptr);
  ASSERT_EQ(sender->freed(lending.id), Fault::kNone);
  const auto idle = SegmentTable::Clock::now();

  // Lent again, long after it first went idle.
  ByteBuffer again = takeFrom(*sender, kMiB);
  ASSERT_EQ(sender->lendable(again, true).id, lending.id);
  ASSERT_NE(sender->lend(again), nullptr);
  sender->sweep(idle + std::chrono::seconds(5));
  EXPECT_TRUE(dropped.empty());
  EXPECT_EQ(sender->ownCountForTesting(), 1u);
  EXPECT_EQ(sender->freed(lending.id), Fault::kNone);

  // Idle now: a later sweep drops it.
  EXPECT_FALSE(sender->sweep(SegmentTable::Clock::now() + std::chrono::seconds(5)));
  EXPECT_EQ(dropped, std::vector<uint32_t>{lending.id});
}

TEST(SegmentTableTest, SenderWithEverySegmentHeldGetsNoneBeyondItsBounds) {
  struct Row {
    const char* name;
    uint64_t max_bytes;
    size_t size;
    size_t fits;
  } rows[] = {
      {"bytes", 4 * kMiB, kMiB, 4},
      {"count", 1024 * kMiB, 64 << 10, kMaxSegments},
  };
  for (const Row& row : rows) {
    auto table = tableOf(row.max_bytes);
    std::vector<ByteBuffer> held;
    for (size_t i = 0; i < row.fits; ++i) {
      held.push_back(takeFrom(*table, row.size));
      ASSERT_FALSE(held.back().empty()) << row.name << " " << i;
    }
    EXPECT_EQ(table->take(row.size), nullptr) << row.name;
    // One let go of is taken again rather than a new one made.
    held.front().reset();
    EXPECT_NE(table->take(row.size), nullptr) << row.name;
    table->close();
    EXPECT_EQ(table->take(row.size), nullptr) << row.name;
    // Buffers still held keep their memory after the close.
    held.back().mutableData()[0] = 1;
  }
}

TEST(SegmentTableTest, PeerSegmentsAreCheckedBeforeTheyAreMapped) {
  const int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
  struct Row {
    const char* name;
    UniqueFd (*make)();
    uint32_t id;
    Fault expected;
  } rows[] = {
      {"pipe", [] {
         int ends[2];
         if (pipe2(ends, O_CLOEXEC) != 0) return UniqueFd();
         close(ends[1]);
         return UniqueFd(ends[0]);
       }, 1, Fault::kBadSegment},
      {"unsealed memfd", [] { return memfdOf(64 << 10, 0); }, 1, Fault::kBadSegment},
      {"one seal short", [] { return memfdOf(64 << 10, F_SEAL_SHRINK | F_SEAL_SEAL); }, 1,
       Fault::kBadSegment},
      {"a seal more",
       [] { return memfdOf(64 << 10, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL); },
       1, Fault::kBadSegment},
      {"empty", [] { return memfdOf(0, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL); }, 1,
       Fault::kBadSegment},
      {"beyond the bytes", [] { return memfdOf(3 * kMiB, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL); },
       1, Fault::kBadSegment},
      {"id 0", [] { return memfdOf(64 << 10, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL); }, 0,
       Fault::kBadSegment},
      {"good", [] { return memfdOf(2 * kMiB, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL); }, 5,
       Fault::kNone},
      {"an id in use", [] { return memfdOf(4096, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL); }, 5,
       Fault::kBadSegment},
      {"past the bytes left", [] { return memfdOf(kMiB, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL); },
       6, Fault::kBadSegment},
  };
  auto table = tableOf(2 * kMiB + (64 << 10));
  for (Row& row : rows) {
    UniqueFd fd = row.make();
    ASSERT_TRUE(fd.valid()) << row.name;
    EXPECT_EQ(table->addPeerSegment(row.id, std::move(fd)), row.expected) << row.name;
  }
  EXPECT_EQ(table->peerCountForTesting(), 1u);

  // The count is bounded too, whatever the sizes.
  auto many = tableOf(1024 * kMiB);
  for (uint32_t id = 1; id <= kMaxSegments; ++id) {
    ASSERT_EQ(many->addPeerSegment(id, memfdOf(4096, kSeals)), Fault::kNone) << id;
  }
  EXPECT_EQ(many->addPeerSegment(100, memfdOf(4096, kSeals)), Fault::kBadSegment);
}

// Where the host has huge pages, a sealed huge-page memfd is refused as a bad segment by the
// check, before mapping could fail with an I/O error (or succeed, and fault a later read).
TEST(SegmentTableTest, SealedHugePageMemfdIsABadSegment) {
  UniqueFd fd(memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_HUGETLB));
  if (!fd.valid()) GTEST_SKIP() << "no huge pages here; the check is tried on crafted answers";
  // One huge page of the default size (2 MiB on the common hosts; larger ones refuse).
  if (ftruncate(fd.get(), 2 * kMiB) != 0 ||
      fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    GTEST_SKIP() << "cannot size or seal a huge-page memfd here";
  }
  auto table = tableOf(64 * kMiB);
  EXPECT_EQ(table->addPeerSegment(1, std::move(fd)), Fault::kBadSegment);
  EXPECT_EQ(table->peerCountForTesting(), 0u);
}

TEST(SegmentTableTest, PiecesMustLieInsideAKnownSegment) {
  auto table = tableOf(64 * kMiB);
  constexpr uint64_t kSize = 64 << 10;
  ASSERT_EQ(table->addPeerSegment(3, memfdOf(kSize, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL)),
            Fault::kNone);
  struct Row {
    const char* name;
    uint32_t id;
    uint64_t offset;
    uint64_t size;
    Fault expected;
  } rows[] = {
      {"unknown id", 4, 0, 16, Fault::kBadSegment},
      {"past the end", 3, kSize - 10, 11, Fault::kBadSegment},
      {"offset past the end", 3, kSize + 1, 1, Fault::kBadSegment},
      {"offset that wraps", 3, UINT64_MAX, 2, Fault::kBadSegment},
      {"nothing", 3, 0, 0, Fault::kBadSegment},
      {"the last bytes", 3, kSize - 10, 10, Fault::kNone},
      {"all of it", 3, 0, kSize, Fault::kNone},
  };
  for (const Row& row : rows) {
    ByteBuffer data;
    EXPECT_EQ(table->piece(row.id, row.offset, row.size, &data), row.expected) << row.name;
    EXPECT_EQ(data.size(), row.expected == Fault::kNone ? row.size : 0) << row.name;
  }
}

}  // namespace
}  // namespace binder_host
