// The frame codec: a frame survives the round trip, and every malformed header or table is
// refused with the fault that names it, before anything is allocated for a claimed size.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "transport/frame_codec.h"

namespace binder_host {
namespace {

// Each test builds a frame, turns it into head bytes with encodeHead, and hands those bytes to
// decodeFrame beside the data and the descriptors, which the codec takes as separate arguments.
// The frame that comes out is compared with the one that went in, or the decoder's fault with the
// expected one. The malformed cases start from a head that encoded successfully and then edit its
// bytes, data or descriptor count, so the edit accounts for the refusal. The last two tests need
// no edits: the encoder takes their frames as they are, and the decoder judges the combination of
// fields.
FrameLimits smallLimits() {
  FrameLimits limits;
  // Small enough that the boundary test needs only 1024 and 1025 bytes of data; the other limits
  // keep their defaults.
  limits.max_data = 1024;
  return limits;
}

// The malformed cases poke fixed offsets in this frame's encoding, so its layout matters: the
// first object must be the one with a descriptor string, or the edits at 68 and 72 land on
// something else. It carries no file descriptors; a test that wants some adds them.
Frame sample() {
  Frame frame;
  frame.kind = FrameKind::kTransaction;
  frame.target = 5;
  frame.code = 9;
  frame.flags = FLAG_ONEWAY;
  frame.reply_tag = 11;
  frame.route_tag = 12;
  frame.data = {1, 2, 3, 4, 5};
  ObjectRef object;
  object.kind = ObjectRef::Kind::kSenderExport;
  object.id = 3;
  object.descriptor = "a.b.IFoo";
  object.vintf_stable = true;
  frame.objects.push_back(object);
  // A default ObjectRef is the null kind, so the table also holds an entry without a descriptor
  // string.
  frame.objects.push_back(ObjectRef{});
  return frame;
}

TEST(FrameCodecTest, RoundTripKeepsEveryField) {
  const FrameLimits limits = smallLimits();
  Frame frame = sample();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The write end has no further use. The read end passes to the frame, which then owns it; fds[0]
  // is kept only as a number to compare at the end.
  close(fds[1]);
  frame.fds.emplace_back(fds[0]);
  std::vector<uint8_t> head;
  // Encoding has to come before the descriptors are moved out below: the head declares how many
  // there are, and a head that declared none would be refused with kWrongDescriptorCount when one
  // arrived.
  ASSERT_EQ(encodeHead(frame, limits, &head), STATUS_OK);
  Frame decoded;
  ASSERT_EQ(decodeFrame(head, frame.data, std::move(frame.fds), limits, &decoded), Fault::kNone);
  EXPECT_EQ(decoded.target, 5u);
  EXPECT_EQ(decoded.code, 9u);
  EXPECT_EQ(decoded.flags, static_cast<binder_flags_t>(FLAG_ONEWAY));
  EXPECT_EQ(decoded.reply_tag, 11u);
  EXPECT_EQ(decoded.route_tag, 12u);
  EXPECT_EQ(decoded.data, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  ASSERT_EQ(decoded.objects.size(), 2u);
  EXPECT_EQ(decoded.objects[0].descriptor, "a.b.IFoo");
  EXPECT_TRUE(decoded.objects[0].vintf_stable);
  EXPECT_EQ(decoded.objects[1].kind, ObjectRef::Kind::kNull);
  ASSERT_EQ(decoded.fds.size(), 1u);
  // The same number means that the descriptor itself was moved through the decoder, not
  // duplicated.
  EXPECT_EQ(decoded.fds[0].get(), fds[0]);
}

TEST(FrameCodecTest, SegmentReferenceRoundTrips) {
  const FrameLimits limits = smallLimits();
  for (bool new_segment : {false, true}) {
    Frame frame = sample();
    // The offset, 1048576, is far past max_data (1024) and still accepted: the limit bounds the
    // size of the data, not where it lies in the segment.
    frame.segment = SegmentRef{7, 1u << 20, new_segment};
    std::vector<uint8_t> head;
    ASSERT_EQ(encodeHead(frame, limits, &head), STATUS_OK);
    ASSERT_EQ(head.size() % 4, 0u);
    FrameHeader header;
    // The fixed-size header alone must tell a reader how much follows, since it has to size its
    // next reads before it has the table. The checks below compare those answers with the head
    // that was really produced.
    ASSERT_EQ(parseHeader(std::span<const uint8_t, kFrameHeaderSize>(head.data(), kFrameHeaderSize),
                          limits, &header),
              Fault::kNone);
    EXPECT_TRUE(header.inSegment());
    EXPECT_EQ(header.headSize(), head.size());
    // The frame has five bytes of data, but none follow the head when a segment holds them.
    // decodeFrame is still given the five bytes below, as the header claims that size.
    EXPECT_EQ(header.inlineDataSize(), 0u);
    // frame.fds is empty, so the one descriptor counted is the new segment's own. It is not among
    // the descriptors that decodeFrame is given: the call below passes none and succeeds.
    EXPECT_EQ(header.descriptorCount(), new_segment ? 1u : 0u);
    Frame decoded;
    ASSERT_EQ(decodeFrame(head, frame.data, {}, limits, &decoded), Fault::kNone);
    EXPECT_EQ(decoded.segment.id, 7u);
    EXPECT_EQ(decoded.segment.offset, 1u << 20);
    EXPECT_EQ(decoded.segment.new_segment, new_segment);
    EXPECT_EQ(decoded.objects.size(), 2u);
  }
}

// The limit is inclusive at both ends: what the sender lets through, the receiver takes.
TEST(FrameCodecTest, SenderRefusesWhatTheReceiverWould) {
  const FrameLimits limits = smallLimits();
  struct Row {
    uint64_t size;
    binder_status_t encoded;
  } rows[] = {
      {limits.max_data, STATUS_OK},
      {limits.max_data + 1, STATUS_FAILED_TRANSACTION},
  };
  for (const Row& row : rows) {
    Frame frame = sample();
    frame.data.resizeForWrite(static_cast<size_t>(row.size));
    std::vector<uint8_t> head;
    ASSERT_EQ(encodeHead(frame, limits, &head), row.encoded) << row.size;
    // A refused frame leaves no head to decode. With a limit of 1024, the row of 1024 bytes goes
    // on to the decoder and the row of 1025 stops here.
    if (row.encoded != STATUS_OK) continue;
    Frame decoded;
    ASSERT_EQ(decodeFrame(head, std::move(frame.data), {}, limits, &decoded), Fault::kNone);
    EXPECT_EQ(decoded.data.size(), row.size);
  }
}

// Overwrites sizeof(T) bytes at `at`, in the machine's own byte order. Callers name T explicitly
// because it sets the width: a uint8_t at 4 changes the kind alone, while a uint32_t there would
// also overwrite the version and the frame flags. Nothing checks the range, so `at` plus the width
// must lie within the head.
template <typename T>
void poke(std::vector<uint8_t>* bytes, size_t at, T value) {
  std::memcpy(bytes->data() + at, &value, sizeof value);
}

struct Malformed {
  // Becomes the last part of the test's name, so it must be unique and made of letters and digits.
  const char* name;
  // Edits a valid frame in place. It is a plain function pointer, so the lambdas in the table
  // cannot capture. `fds` is only a count, zero on entry; the test opens that many descriptors
  // afterwards.
  void (*edit)(std::vector<uint8_t>* head, std::vector<uint8_t>* data, size_t* fds);
  Fault expected;
  // The frame names segment 3 at offset 4096 for its data, rather than carrying it.
  bool in_segment = false;
};

class FrameCodecMalformedTest : public ::testing::TestWithParam<Malformed> {};

TEST_P(FrameCodecMalformedTest, IsRefusedWithItsFault) {
  const FrameLimits limits = smallLimits();
  Frame frame = sample();
  // The segment is not a new one, so the frame declares no descriptor for it and the rows start
  // from a count of zero.
  if (GetParam().in_segment) frame.segment = SegmentRef{3, 4096, false};
  std::vector<uint8_t> head;
  ASSERT_EQ(encodeHead(frame, limits, &head), STATUS_OK);
  std::vector<uint8_t> data(frame.data.data(), frame.data.data() + frame.data.size());
  size_t fd_count = 0;
  GetParam().edit(&head, &data, &fd_count);
  std::vector<UniqueFd> fds;
  // Duplicates of descriptor 0, so that UniqueFd closes the copies and leaves the process's own
  // one open.
  for (size_t i = 0; i < fd_count; ++i) fds.emplace_back(dup(0));
  Frame decoded;
  EXPECT_EQ(decodeFrame(head, std::move(data), std::move(fds), limits, &decoded),
            GetParam().expected);
}

// Offsets in the header: 0 magic, 4 kind, 5 version, 6 frame flags, 8 table size, 12 data size,
// 16 fd count; the table starts at 64 with the object count, the first object's kind at 68. In
// a segment frame the reference comes first: 64 segment id, 68 zero, 72 offset.
INSTANTIATE_TEST_SUITE_P(
    Frames, FrameCodecMalformedTest,
    ::testing::Values(
        Malformed{"BadMagic", [](auto* h, auto*, size_t*) { poke<uint32_t>(h, 0, 0); },
                  Fault::kMalformedFrame},
        Malformed{"UnknownKind", [](auto* h, auto*, size_t*) { poke<uint8_t>(h, 4, 99); },
                  Fault::kMalformedFrame},
        Malformed{"OtherVersion", [](auto* h, auto*, size_t*) { poke<uint8_t>(h, 5, 2); },
                  Fault::kMalformedFrame},
        Malformed{"DataPastTheLimit",
                  [](auto* h, auto*, size_t*) { poke<uint32_t>(h, 12, 0xffffffff); },
                  Fault::kOversizedFrame},
        Malformed{"TablePastTheLimit",
                  [](auto* h, auto*, size_t*) { poke<uint32_t>(h, 8, 0x7fffffff); },
                  Fault::kOversizedFrame},
        Malformed{"TooManyDescriptorsClaimed",
                  [](auto* h, auto*, size_t*) { poke<uint32_t>(h, 16, 100000); },
                  Fault::kOversizedFrame},
        Malformed{"DataShorterThanClaimed", [](auto*, auto* d, size_t*) { d->pop_back(); },
                  Fault::kMalformedFrame},
        Malformed{"DescriptorsThatWereNotDeclared", [](auto*, auto*, size_t* n) { *n = 1; },
                  Fault::kWrongDescriptorCount},
        Malformed{"ObjectCountBeyondTheTable",
                  [](auto* h, auto*, size_t*) { poke<uint32_t>(h, 64, 4000); },
                  Fault::kMalformedFrame},
        Malformed{"ObjectCountPastTheLimit",
                  [](auto* h, auto*, size_t*) { poke<uint32_t>(h, 64, 0x7fffffff); },
                  Fault::kOversizedFrame},
        Malformed{"UnknownObjectKind", [](auto* h, auto*, size_t*) { poke<uint8_t>(h, 68, 7); },
                  Fault::kMalformedFrame},
        Malformed{"DescriptorLengthPastTheTable",
                  [](auto* h, auto*, size_t*) { poke<uint32_t>(h, 72, 1000); },
                  Fault::kMalformedFrame},
        Malformed{"TrailingBytesInTheTable",
                  [](auto* h, auto*, size_t*) {
                    // The table size in the header grows with the four zero bytes, so the lengths
                    // still agree and what remains wrong is the bytes left over after the last
                    // object. Without that step the mismatch in length would give the same fault,
                    // and the row would not test the leftover.
                    h->insert(h->end(), 4, 0);
                    uint32_t size = 0;
                    std::memcpy(&size, h->data() + 8, 4);
                    poke<uint32_t>(h, 8, size + 4);
                  },
                  Fault::kMalformedFrame},
        Malformed{"TruncatedHeader", [](auto* h, auto*, size_t*) { h->resize(20); },
                  Fault::kMalformedFrame},
        Malformed{"UnknownFrameFlag", [](auto* h, auto*, size_t*) { poke<uint16_t>(h, 6, 4); },
                  Fault::kMalformedFrame},
        Malformed{"NewSegmentWithoutASegment",
                  [](auto* h, auto*, size_t*) { poke<uint16_t>(h, 6, kFrameNewSegment); },
                  Fault::kMalformedFrame},
        Malformed{"InSegmentWithoutItsReference",
                  [](auto* h, auto*, size_t*) { poke<uint16_t>(h, 6, kFrameInSegment); },
                  Fault::kMalformedFrame},
        Malformed{"SegmentIdZero", [](auto* h, auto*, size_t*) { poke<uint32_t>(h, 64, 0); },
                  Fault::kMalformedFrame, true},
        Malformed{"SegmentReferenceNotZeroWhereItMustBe",
                  [](auto* h, auto*, size_t*) { poke<uint32_t>(h, 68, 1); },
                  Fault::kMalformedFrame, true},
        Malformed{"SegmentForANotice",
                  [](auto* h, auto*, size_t*) {
                    poke<uint8_t>(h, 4, static_cast<uint8_t>(FrameKind::kRelease));
                  },
                  Fault::kMalformedFrame, true},
        Malformed{"SegmentWithNoData", [](auto* h, auto* d, size_t*) {
                    // The claimed size and the data go to zero together. Clearing only one would
                    // be refused as a mismatch in length, with the same fault, and would hide the
                    // check on an empty segment reference.
                    poke<uint32_t>(h, 12, 0);
                    d->clear();
                  },
                  Fault::kMalformedFrame, true},
        Malformed{"SegmentDescriptorPastTheLimit",
                  [](auto* h, auto*, size_t*) {
                    poke<uint16_t>(h, 6, kFrameInSegment | kFrameNewSegment);
                    // The new segment adds a descriptor of its own to the declared ones, so 253
                    // becomes 254, which is refused as oversized.
                    poke<uint32_t>(h, 16, 253);
                  },
                  Fault::kOversizedFrame, true},
        Malformed{"SegmentReferenceCutShort", [](auto* h, auto*, size_t*) { h->resize(72); },
                  Fault::kMalformedFrame, true},
        Malformed{"SegmentFlagCleared", [](auto* h, auto*, size_t*) { poke<uint16_t>(h, 6, 0); },
                  Fault::kMalformedFrame, true}),
    [](const auto& info) { return info.param.name; });

// encodeHead succeeds for every row, so the decoder is what enforces which counts and descriptors
// a kind may have.
TEST(FrameCodecTest, ShapesOfTheKindsAreChecked) {
  const FrameLimits limits = smallLimits();
  struct Row {
    FrameKind kind;
    // Not the number of descriptors: kShellCommand is accepted with a count of 5 and two of them.
    // For kDump, a count of 1 without its descriptor is kWrongDescriptorCount, while a count of 2
    // is malformed.
    uint64_t count;
    size_t fds;
    Fault expected;
  } rows[] = {
      {FrameKind::kDump, 1, 1, Fault::kNone},
      {FrameKind::kDump, 1, 0, Fault::kWrongDescriptorCount},
      {FrameKind::kDump, 2, 0, Fault::kMalformedFrame},
      {FrameKind::kShellCommand, 5, 2, Fault::kNone},
      {FrameKind::kRelease, 1, 1, Fault::kWrongDescriptorCount},
      {FrameKind::kSegmentFree, 0, 0, Fault::kNone},
      {FrameKind::kSegmentDrop, 0, 1, Fault::kWrongDescriptorCount},
  };
  for (const Row& row : rows) {
    Frame frame;
    frame.kind = row.kind;
    frame.count = row.count;
    for (size_t i = 0; i < row.fds; ++i) frame.fds.emplace_back(dup(0));
    std::vector<uint8_t> head;
    ASSERT_EQ(encodeHead(frame, limits, &head), STATUS_OK);
    Frame decoded;
    EXPECT_EQ(decodeFrame(head, {}, std::move(frame.fds), limits, &decoded), row.expected)
        << static_cast<int>(row.kind) << " " << row.count;
  }
}

// Root and identity come as a pair: one of each or none, and neither half alone nor two pairs will
// do. The last row adds data to an otherwise valid answer, so the data is what gets it refused.
TEST(FrameCodecTest, AHelloOpensWithTheRootAndIdentityOrAnswersWithNeither) {
  const FrameLimits limits = smallLimits();
  struct Row {
    const char* name;
    size_t objects;
    size_t args;
    bool data;
    Fault expected;
  } rows[] = {
      {"opening", 1, 1, false, Fault::kNone},
      {"answer", 0, 0, false, Fault::kNone},
      {"root without identity", 1, 0, false, Fault::kMalformedFrame},
      {"identity without root", 0, 1, false, Fault::kMalformedFrame},
      {"two of each", 2, 2, false, Fault::kMalformedFrame},
      {"answer with a parcel", 0, 0, true, Fault::kMalformedFrame},
  };
  for (const Row& row : rows) {
    Frame frame;
    frame.kind = FrameKind::kHello;
    // 100663296, well above this side's max_data of 1024: the value is carried through as the peer
    // stated it, not held against the local limit.
    frame.count = 96u << 20;  // the sender's limit
    // The added objects are null ones, and they pass as the root in the accepted row, so the
    // decoder looks at how many there are and not at their kind.
    frame.objects.resize(row.objects);
    frame.args.assign(row.args, "identity");
    if (row.data) frame.data = {1, 2, 3, 4};
    std::vector<uint8_t> head;
    ASSERT_EQ(encodeHead(frame, limits, &head), STATUS_OK);
    Frame decoded;
    EXPECT_EQ(decodeFrame(head, std::move(frame.data), {}, limits, &decoded), row.expected)
        << row.name;
    if (row.expected == Fault::kNone) {
      EXPECT_EQ(decoded.count, 96u << 20) << row.name;
    }
  }
}

}  // namespace
}  // namespace binder_host
