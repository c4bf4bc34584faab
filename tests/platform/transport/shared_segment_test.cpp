// The checks a receiver makes of a segment's descriptor before it maps it, on crafted answers
// of the system as well as on real descriptors: answers such as a huge-page file system's can
// be tried on any host.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <unistd.h>

#include "transport/shared_segment.h"

namespace binder_host {
namespace {

constexpr uint64_t kMax = 1u << 20;

SegmentFacts goodFacts() {
  SegmentFacts facts;
  facts.seals = segmentSeals();
  facts.file_system = TMPFS_MAGIC;
  facts.regular = true;
  facts.size = 64 << 10;
  return facts;
}

TEST(SharedSegmentTest, OnlyASealedPlainMemfdWithinTheBoundIsASegment) {
  struct Row {
    const char* name;
    void (*edit)(SegmentFacts*);
    Fault expected;
  } rows[] = {
      {"as agreed", [](SegmentFacts*) {}, Fault::kNone},
      {"exactly the bound", [](SegmentFacts* f) { f->size = kMax; }, Fault::kNone},
      {"huge pages", [](SegmentFacts* f) { f->file_system = HUGETLBFS_MAGIC; }, Fault::kBadSegment},
      {"another file system", [](SegmentFacts* f) { f->file_system = EXT4_SUPER_MAGIC; },
       Fault::kBadSegment},
      {"a seal more", [](SegmentFacts* f) { f->seals |= F_SEAL_WRITE; }, Fault::kBadSegment},
      {"not a regular file", [](SegmentFacts* f) { f->regular = false; }, Fault::kBadSegment},
      {"empty", [](SegmentFacts* f) { f->size = 0; }, Fault::kBadSegment},
      {"past the bound", [](SegmentFacts* f) { f->size = kMax + 1; }, Fault::kBadSegment},
  };
  for (const Row& row : rows) {
    SegmentFacts facts = goodFacts();
    row.edit(&facts);
    EXPECT_EQ(checkSegmentFacts(facts, kMax), row.expected) << row.name;
  }
}

// The facts read from a real segment are the ones the check expects, and a descriptor that is
// no file has none.
TEST(SharedSegmentTest, FactsOfARealSegmentPassAndAPipeHasNone) {
  std::shared_ptr<OwnSegment> own = OwnSegment::create(64 << 10);
  ASSERT_NE(own, nullptr);
  SegmentFacts facts;
  ASSERT_TRUE(readSegmentFacts(own->fd(), &facts));
  EXPECT_EQ(facts.file_system, TMPFS_MAGIC);
  EXPECT_EQ(facts.size, 64 << 10);
  EXPECT_EQ(checkSegmentFacts(facts, kMax), Fault::kNone);

  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  EXPECT_FALSE(readSegmentFacts(ends[0], &facts));
  close(ends[0]);
  close(ends[1]);
}

}  // namespace
}  // namespace binder_host
