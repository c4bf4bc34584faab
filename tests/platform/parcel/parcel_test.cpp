// Parcels: value round trips, the byte layout that peers rely on, allocator contracts,
// malformed input, and ownership of binders and descriptors.
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>
#include <binder_host/binder_host.h>
#include <binder_host/testing.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/descriptors.h"

#include <climits>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

// First word of a binder record. The second word is an index into the parcel's table of objects,
// so the malformed cases can forge a record with two words. If this value differed from the one
// the library writes, the forged binder records would fail with STATUS_BAD_TYPE and not reach the
// index checks they are meant for.
constexpr int32_t kBinderTag = 0x42494e44;
// First word of a descriptor record, laid out like a binder record. An index of -1 stands for no
// descriptor, as the test with negative descriptors checks byte for byte.
constexpr int32_t kFdTag = 0x46445343;

// Owns a parcel for one test.
class ParcelHolder {
 public:
  ParcelHolder() : parcel_(AParcel_create()) {}
  // Runs also when an ASSERT leaves the test early, so references and descriptors held by the
  // parcel do not leak into the counts that later tests take.
  ~ParcelHolder() { AParcel_delete(parcel_); }
  // A copy would delete the same parcel a second time.
  ParcelHolder(const ParcelHolder&) = delete;
  ParcelHolder& operator=(const ParcelHolder&) = delete;
  // The pointer is borrowed: the holder still deletes the parcel, so a caller must not.
  AParcel* get() const { return parcel_; }

 private:
  AParcel* parcel_;
};

// Little-endian words and bytes, to craft what a peer might send.
class Bytes {
 public:
  // Copies the value in the host's byte order, which gives the little-endian layout on a
  // little-endian host: word(3) appends 3, 0, 0, 0.
  Bytes& word(int32_t value) {
    uint8_t raw[4];
    std::memcpy(raw, &value, 4);
    bytes_.insert(bytes_.end(), raw, raw + 4);
    return *this;
  }
  // Appends the bytes as given, with no padding. Callers spell out padding zeros themselves, and
  // can leave them out to craft truncated input.
  Bytes& raw(std::initializer_list<uint8_t> values) {
    bytes_.insert(bytes_.end(), values);
    return *this;
  }
  // The reference points into this object, and most callers build it as a temporary. Keep the
  // result with plain auto, which copies the vector; a stored reference would dangle after the
  // statement.
  const std::vector<uint8_t>& get() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// Replaces what the parcel held and rewinds it to position 0. A failed ASSERT returns from this
// helper alone: the test is marked as failed but goes on running.
void load(AParcel* parcel, const std::vector<uint8_t>& bytes) {
  ASSERT_EQ(AParcel_unmarshal(parcel, bytes.data(), bytes.size()), STATUS_OK);
}

// Copies the whole data from offset 0, whatever the current position. The parcel must hold no
// binder or descriptor, because marshalling is then refused. EXPECT is used since ASSERT needs a
// function that returns void.
std::vector<uint8_t> contents(const AParcel* parcel) {
  std::vector<uint8_t> out(static_cast<size_t>(AParcel_getDataSize(parcel)));
  EXPECT_EQ(AParcel_marshal(parcel, out.data(), 0, out.size()), STATUS_OK);
  return out;
}

// An allocator target that records every call, hands out storage of exactly the asked
// length, and can refuse or hand back a null buffer.
struct Recorder {
  // When false, the callback notes the length and then refuses, without touching storage.
  bool accept = true;
  // When true, the callback reports success but hands out null, which a read has to treat as a
  // failed allocation unless there is nothing to copy.
  bool null_buffer = false;
  // One entry per call, so a test can tell one call from none or several as well as check the
  // length.
  std::vector<int32_t> lengths;
  std::vector<int8_t> storage;
  // Set by a negative length. An absent value and an empty array both leave storage empty, and
  // this tells them apart.
  bool absent = false;
};

// Allocator for AParcel_readByteArray; data is the Recorder that the test passed to the read. The
// length is the plain element count, 0 for an empty array and -1 for an absent one.
bool recordByteArray(void* data, int32_t length, int8_t** buffer) {
  auto* r = static_cast<Recorder*>(data);
  // Noted before the refusal below, so that refused calls are counted too.
  r->lengths.push_back(length);
  if (!r->accept) return false;
  r->absent = length < 0;
  // The 0x55 filling makes any byte that the read fails to write show up when the storage is
  // compared.
  r->storage.assign(length > 0 ? static_cast<size_t>(length) : 0, int8_t{0x55});
  // The pointer leads into the recorder's own storage, so the recorder must outlive the read.
  // Without elements there is nothing to fill, and null is handed out even when null_buffer is
  // false.
  if (buffer != nullptr) *buffer = r->null_buffer || length <= 0 ? nullptr : r->storage.data();
  return true;
}

// Allocator for AParcel_readString. Here the length counts the terminating zero: "abc" asks for 4,
// an empty string for 1, and an absent string comes as -1.
bool recordString(void* data, int32_t length, char** buffer) {
  auto* r = static_cast<Recorder*>(data);
  r->lengths.push_back(length);
  if (!r->accept) return false;
  r->absent = length < 0;
  r->storage.assign(length > 0 ? static_cast<size_t>(length) : 0, int8_t{0x55});
  // Success or refusal does not depend on the buffer argument, so a call that passes none is still
  // recorded and answered.
  if (buffer != nullptr) {
    *buffer = r->null_buffer || length <= 0 ? nullptr : reinterpret_cast<char*>(r->storage.data());
  }
  return true;
}

// What the string read delivered: the characters before the terminating zero.
std::string recordedString(const Recorder& r) {
  EXPECT_FALSE(r.storage.empty());
  EXPECT_EQ(r.storage.back(), 0) << "terminating zero missing";
  // The size is passed explicitly so that a zero inside the string survives: "x\0y" fills 4 bytes
  // of storage and gives back 3 characters.
  return std::string(reinterpret_cast<const char*>(r.storage.data()), r.storage.size() - 1);
}

// Writes a run of integers, rewinds, and reads them back in the same order. The parcel keeps no
// type marks for plain integers, so the reads must mirror the writes.
TEST(ParcelValues, IntegersRoundTripAtTheirExtremes) {
  ParcelHolder p;
  const int32_t ints[] = {0, 1, -1, INT32_MIN, INT32_MAX};
  const int64_t longs[] = {INT64_MIN, INT64_MAX, -2};
  for (int32_t v : ints) ASSERT_EQ(AParcel_writeInt32(p.get(), v), STATUS_OK);
  ASSERT_EQ(AParcel_writeUint32(p.get(), UINT32_MAX), STATUS_OK);
  for (int64_t v : longs) ASSERT_EQ(AParcel_writeInt64(p.get(), v), STATUS_OK);
  // Five 4-byte words, one more for the unsigned value and three 8-byte values: 20 + 4 + 24 = 48
  // bytes.
  EXPECT_EQ(AParcel_getDataSize(p.get()), 5 * 4 + 4 + 3 * 8);

  // Reads and writes share one position, which the writes have left at the end.
  ASSERT_EQ(AParcel_setDataPosition(p.get(), 0), STATUS_OK);
  for (int32_t v : ints) {
    // 7 is none of the written values, so a read that reports success without storing anything is
    // caught.
    int32_t got = 7;
    ASSERT_EQ(AParcel_readInt32(p.get(), &got), STATUS_OK);
    EXPECT_EQ(got, v);
  }
  uint32_t u = 0;
  ASSERT_EQ(AParcel_readUint32(p.get(), &u), STATUS_OK);
  EXPECT_EQ(u, UINT32_MAX);
  for (int64_t v : longs) {
    int64_t got = 0;
    ASSERT_EQ(AParcel_readInt64(p.get(), &got), STATUS_OK);
    EXPECT_EQ(got, v);
  }
  // Reading has consumed exactly what was written, so the next read must fail for lack of data.
  EXPECT_EQ(AParcel_getDataPosition(p.get()), AParcel_getDataSize(p.get()));
  int32_t past = 7;
  EXPECT_EQ(AParcel_readInt32(p.get(), &past), STATUS_NOT_ENOUGH_DATA);
  // A failed read leaves the caller's variable as it was.
  EXPECT_EQ(past, 7);
}

TEST(ParcelValues, BoolsAndEveryByteRoundTripAsWords) {
  ParcelHolder p;
  ASSERT_EQ(AParcel_writeBool(p.get(), true), STATUS_OK);
  ASSERT_EQ(AParcel_writeBool(p.get(), false), STATUS_OK);
  // The counter is an int because an int8_t could not pass 127, and the loop would not end.
  for (int b = -128; b <= 127; ++b) ASSERT_EQ(AParcel_writeByte(p.get(), static_cast<int8_t>(b)), STATUS_OK);
  // Two bools and 256 bytes take a full word each: 258 * 4 = 1032.
  EXPECT_EQ(AParcel_getDataSize(p.get()), (2 + 256) * 4);

  // Bool is 0 or 1, a byte is sign-extended into its word.
  const auto bytes = contents(p.get());
  int32_t word = 0;
  std::memcpy(&word, bytes.data(), 4);
  EXPECT_EQ(word, 1);
  // Offset 8 is the third word, after the two bools, and holds the first byte written, -128.
  // Without sign extension it would read as 128.
  std::memcpy(&word, bytes.data() + 8, 4);
  EXPECT_EQ(word, -128);

  ASSERT_EQ(AParcel_setDataPosition(p.get(), 0), STATUS_OK);
  // Both start as the opposite of what is expected, so a read that stores nothing fails the
  // checks.
  bool t = false, f = true;
  ASSERT_EQ(AParcel_readBool(p.get(), &t), STATUS_OK);
  ASSERT_EQ(AParcel_readBool(p.get(), &f), STATUS_OK);
  EXPECT_TRUE(t);
  EXPECT_FALSE(f);
  for (int b = -128; b <= 127; ++b) {
    int8_t got = 0;
    ASSERT_EQ(AParcel_readByte(p.get(), &got), STATUS_OK);
    EXPECT_EQ(got, b);
  }
}

// Writes all the values into one parcel before reading any back, so a wrong padding step on one
// string would misplace the reads that follow it.
TEST(ParcelValues, StringsRoundTripIncludingEmptyAndAbsent) {
  // Lengths around the padding boundary, and a zero byte inside the string.
  const std::vector<std::optional<std::string>> values = {
      std::string(), std::string("a"), std::string("abc"), std::string("abcd"),
      std::string("abcde"), std::string("x\0y", 3), std::nullopt, std::string(1000, 'z')};
  ParcelHolder p;
  for (const auto& v : values) {
    // A null pointer with length -1 writes an absent string. The empty string goes in with length
    // 0 and must come back as present.
    ASSERT_EQ(v ? AParcel_writeString(p.get(), v->data(), static_cast<int32_t>(v->size()))
                : AParcel_writeString(p.get(), nullptr, -1),
              STATUS_OK);
  }
  ASSERT_EQ(AParcel_setDataPosition(p.get(), 0), STATUS_OK);
  for (const auto& v : values) {
    // A fresh recorder for each value keeps the count of calls separate.
    Recorder r;
    ASSERT_EQ(AParcel_readString(p.get(), &r, recordString), STATUS_OK);
    // The allocator is called once for an absent string as well; that call is how the reader
    // learns that there is no value.
    ASSERT_EQ(r.lengths.size(), 1u);
    if (v) {
      EXPECT_EQ(r.lengths[0], static_cast<int32_t>(v->size()) + 1);
      EXPECT_EQ(recordedString(r), *v);
    } else {
      EXPECT_EQ(r.lengths[0], -1);
    }
  }
  EXPECT_EQ(AParcel_getDataPosition(p.get()), AParcel_getDataSize(p.get()));
}

// Puts an empty array next to an absent one, since both take a single length word and differ in
// its value alone, 0 against -1.
TEST(ParcelValues, ByteArraysRoundTripIncludingEmptyAbsentAndEveryByte) {
  std::vector<int8_t> all;
  for (int b = -128; b <= 127; ++b) all.push_back(static_cast<int8_t>(b));
  const std::vector<int8_t> three = {1, 2, 3};
  ParcelHolder p;
  ASSERT_EQ(AParcel_writeByteArray(p.get(), all.data(), 256), STATUS_OK);
  ASSERT_EQ(AParcel_writeByteArray(p.get(), nullptr, 0), STATUS_OK);   // present, empty
  ASSERT_EQ(AParcel_writeByteArray(p.get(), nullptr, -1), STATUS_OK);  // absent
  ASSERT_EQ(AParcel_writeByteArray(p.get(), three.data(), 3), STATUS_OK);
  // 256 bytes need no padding, the empty and absent arrays are just their length words, and 3
  // bytes are padded to 4: 260 + 4 + 4 + 8 = 276.
  EXPECT_EQ(AParcel_getDataSize(p.get()), (4 + 256) + 4 + 4 + (4 + 4));

  ASSERT_EQ(AParcel_setDataPosition(p.get(), 0), STATUS_OK);
  // One recorder per read, so that lengths holds the single call made for that array.
  Recorder r1, r2, r3, r4;
  ASSERT_EQ(AParcel_readByteArray(p.get(), &r1, recordByteArray), STATUS_OK);
  EXPECT_EQ(r1.storage, all);
  ASSERT_EQ(AParcel_readByteArray(p.get(), &r2, recordByteArray), STATUS_OK);
  EXPECT_EQ(r2.lengths, std::vector<int32_t>{0});
  EXPECT_FALSE(r2.absent);
  ASSERT_EQ(AParcel_readByteArray(p.get(), &r3, recordByteArray), STATUS_OK);
  EXPECT_EQ(r3.lengths, std::vector<int32_t>{-1});
  EXPECT_TRUE(r3.absent);
  ASSERT_EQ(AParcel_readByteArray(p.get(), &r4, recordByteArray), STATUS_OK);
  EXPECT_EQ(r4.storage, three);
  EXPECT_EQ(AParcel_getDataPosition(p.get()), AParcel_getDataSize(p.get()));
}

// Peers decode these bytes, so the layout is checked byte for byte.
TEST(ParcelLayout, StringsAndArraysArePaddedWithZeros) {
  // Strings are padded after their terminating zero is added: "abc" with its zero fills 4 bytes
  // exactly, while "abcd" needs 5 and grows to 8. The array has no terminator, so its 5 bytes are
  // padded to 8 directly.
  ParcelHolder p;
  ASSERT_EQ(AParcel_writeString(p.get(), "abc", 3), STATUS_OK);
  ASSERT_EQ(AParcel_writeString(p.get(), "abcd", 4), STATUS_OK);
  const int8_t five[] = {1, 2, 3, 4, 5};
  ASSERT_EQ(AParcel_writeByteArray(p.get(), five, 5), STATUS_OK);
  const auto expected = Bytes()
                            .word(3).raw({'a', 'b', 'c', 0})
                            .word(4).raw({'a', 'b', 'c', 'd', 0, 0, 0, 0})
                            .word(5).raw({1, 2, 3, 4, 5, 0, 0, 0})
                            .get();
  // The comparison covers the padding bytes too, so they must be zeros and not leftover memory.
  // The total is 8 + 12 + 12 = 32 bytes.
  EXPECT_EQ(contents(p.get()), expected);
}

TEST(ParcelLayout, WritesOverwriteAtThePositionAndExtendPastTheEnd) {
  ParcelHolder p;
  for (int32_t v : {10, 20, 30}) ASSERT_EQ(AParcel_writeInt32(p.get(), v), STATUS_OK);
  // Offset 4 is the start of the second word, so the next write replaces 20 with 21.
  ASSERT_EQ(AParcel_setDataPosition(p.get(), 4), STATUS_OK);
  ASSERT_EQ(AParcel_writeInt32(p.get(), 21), STATUS_OK);
  // Overwriting inside the data moves the position from 4 to 8 but leaves the size at 12.
  EXPECT_EQ(AParcel_getDataSize(p.get()), 12);
  EXPECT_EQ(AParcel_getDataPosition(p.get()), 8);
  ASSERT_EQ(AParcel_writeInt64(p.get(), -1), STATUS_OK);  // runs 4 bytes past the end
  // The 64-bit -1 has all its bits set and shows up as two words of -1. The first replaces 30 and
  // the second extends the data to 16 bytes.
  EXPECT_EQ(contents(p.get()), Bytes().word(10).word(21).word(-1).word(-1).get());
}

TEST(ParcelPosition, SetDataPositionStaysWithinTheData) {
  ParcelHolder p;
  ASSERT_EQ(AParcel_writeInt32(p.get(), 1), STATUS_OK);
  // The data is 4 bytes long, so the valid positions are 0 to 4. Values on both sides of that
  // range are refused.
  EXPECT_EQ(AParcel_setDataPosition(p.get(), -1), STATUS_BAD_VALUE);
  EXPECT_EQ(AParcel_setDataPosition(p.get(), 5), STATUS_BAD_VALUE);
  // The refused calls have left the position where the write put it.
  EXPECT_EQ(AParcel_getDataPosition(p.get()), 4);
  EXPECT_EQ(AParcel_setDataPosition(p.get(), 4), STATUS_OK);  // the end itself is allowed
  EXPECT_EQ(AParcel_setDataPosition(p.get(), 2), STATUS_OK);  // and so is any byte offset
  EXPECT_EQ(AParcel_getDataPosition(p.get()), 2);
}

// Passes null for the parcel, the out pointer, the allocator and the source in turn. The parcel p
// stays empty throughout, so the codes also show that the null check comes before the check for
// enough data.
TEST(ParcelArguments, NullArgumentsFailWithoutCrashing) {
  ParcelHolder p;
  int32_t i = 0;
  AIBinder* binder = nullptr;
  AStatus* status = nullptr;
  Recorder r;
  AParcel_delete(nullptr);
  // These two return a number and not a status, so -1 is how they report a null parcel.
  EXPECT_EQ(AParcel_getDataSize(nullptr), -1);
  EXPECT_EQ(AParcel_getDataPosition(nullptr), -1);
  EXPECT_EQ(AParcel_setDataPosition(nullptr, 0), STATUS_UNEXPECTED_NULL);
  EXPECT_EQ(AParcel_writeInt32(nullptr, 1), STATUS_UNEXPECTED_NULL);
  EXPECT_EQ(AParcel_readInt32(nullptr, &i), STATUS_UNEXPECTED_NULL);
  EXPECT_EQ(AParcel_readInt32(p.get(), nullptr), STATUS_UNEXPECTED_NULL);
  EXPECT_EQ(AParcel_readString(p.get(), &r, nullptr), STATUS_UNEXPECTED_NULL);
  EXPECT_EQ(AParcel_readByteArray(p.get(), &r, nullptr), STATUS_UNEXPECTED_NULL);
  EXPECT_EQ(AParcel_readStrongBinder(nullptr, &binder), STATUS_UNEXPECTED_NULL);
  EXPECT_EQ(AParcel_readParcelFileDescriptor(p.get(), nullptr), STATUS_UNEXPECTED_NULL);
  EXPECT_EQ(AParcel_writeStatusHeader(p.get(), nullptr), STATUS_UNEXPECTED_NULL);
  EXPECT_EQ(AParcel_readStatusHeader(p.get(), nullptr), STATUS_UNEXPECTED_NULL);
  EXPECT_EQ(AParcel_readStatusHeader(nullptr, &status), STATUS_UNEXPECTED_NULL);
  EXPECT_EQ(AParcel_marshal(nullptr, nullptr, 0, 0), STATUS_UNEXPECTED_NULL);
  // Null with a length above zero has no bytes to copy from.
  EXPECT_EQ(AParcel_unmarshal(p.get(), nullptr, 4), STATUS_UNEXPECTED_NULL);
  // None of the refused calls on p may have written anything to it.
  EXPECT_EQ(AParcel_getDataSize(p.get()), 0);
}

// Of the negative lengths, -1 has a meaning: absent. Any other is refused, and so is a positive
// length without data to back it.
TEST(ParcelArguments, UnrepresentableWriteLengthsAreRefused) {
  ParcelHolder p;
  const int8_t bytes[] = {1};
  EXPECT_EQ(AParcel_writeByteArray(p.get(), bytes, -2), STATUS_BAD_VALUE);
  EXPECT_EQ(AParcel_writeByteArray(p.get(), nullptr, 1), STATUS_BAD_VALUE);
  EXPECT_EQ(AParcel_writeString(p.get(), "a", -2), STATUS_BAD_VALUE);
  EXPECT_EQ(AParcel_writeString(p.get(), nullptr, 1), STATUS_BAD_VALUE);
  EXPECT_EQ(AParcel_getDataSize(p.get()), 0) << "a refused write must not leave bytes behind";
}

// ----- allocators -------------------------------------------------------------------------

enum class Kind { kString, kByteArray };

// One row of the table: the value to write, how the allocator behaves when it is read back, and
// the length and code that must result.
struct AllocatorCase {
  const char* name;
  Kind kind;
  std::optional<std::vector<int8_t>> value;  // what is written; nullopt for absent
  // This and null_buffer are copied into the Recorder before the read.
  bool accept;
  bool null_buffer;
  // For strings this includes the terminating zero, so "abc" expects 4 as a string but 3 as an
  // array.
  int32_t expected_length;  // the one length the allocator must see
  binder_status_t expected;
};

// GoogleTest finds this by argument type and prints the row's name in messages, where it would
// otherwise dump the raw bytes of the struct.
void PrintTo(const AllocatorCase& c, std::ostream* os) { *os << c.name; }

class AllocatorTest : public testing::TestWithParam<AllocatorCase> {};

// Writes the row's value, rewinds, and reads it back through a recorder set up to accept, refuse
// or hand out null. The write must succeed for all rows; what varies is the outcome of the read.
TEST_P(AllocatorTest, IsCalledOnceWithTheIncomingLength) {
  const AllocatorCase& c = GetParam();
  ParcelHolder p;
  // An empty vector may give a null pointer too, so it is the length, 0 or -1, that separates
  // empty from absent.
  const int8_t* data = c.value ? c.value->data() : nullptr;
  const int32_t length = c.value ? static_cast<int32_t>(c.value->size()) : -1;
  if (c.kind == Kind::kString) {
    ASSERT_EQ(AParcel_writeString(p.get(), reinterpret_cast<const char*>(data), length), STATUS_OK);
  } else {
    ASSERT_EQ(AParcel_writeByteArray(p.get(), data, length), STATUS_OK);
  }
  ASSERT_EQ(AParcel_setDataPosition(p.get(), 0), STATUS_OK);

  Recorder r;
  r.accept = c.accept;
  r.null_buffer = c.null_buffer;
  const binder_status_t rc = c.kind == Kind::kString
                                 ? AParcel_readString(p.get(), &r, recordString)
                                 : AParcel_readByteArray(p.get(), &r, recordByteArray);
  EXPECT_EQ(rc, c.expected);
  // Comparing with a one-element vector checks the count and the length together: a second call
  // would fail even with the right length.
  EXPECT_EQ(r.lengths, std::vector<int32_t>{c.expected_length});
  // The position moves past the value only when the read succeeds.
  EXPECT_EQ(AParcel_getDataPosition(p.get()), rc == STATUS_OK ? AParcel_getDataSize(p.get()) : 0);
  // On failure the storage may hold nothing but the filling, and an absent value has no content to
  // compare.
  if (rc == STATUS_OK && c.value) {
    // The recorder's storage for a string ends with the terminating zero, which the row's value
    // lacks.
    std::vector<int8_t> expected = *c.value;
    if (c.kind == Kind::kString) expected.push_back(0);
    EXPECT_EQ(r.storage, expected);
  }
}

// Shared by string and array rows, to show the extra terminator: the same three characters give
// expected lengths of 4 and 3.
const std::vector<int8_t> kAbc = {'a', 'b', 'c'};

// Refusing a present value gives STATUS_NO_MEMORY, even for an empty array, while refusing an
// absent one gives STATUS_UNEXPECTED_NULL: the caller cannot take a null. A null buffer is fine
// for an empty array, as there is nothing to copy, but an empty string still needs one byte for
// its zero. The row names become part of the test names, so they must be unique and use letters
// and digits alone.
INSTANTIATE_TEST_SUITE_P(
    Parcel, AllocatorTest,
    testing::Values(
        AllocatorCase{"StringAccepted", Kind::kString, kAbc, true, false, 4, STATUS_OK},
        AllocatorCase{"EmptyStringAskedForOne", Kind::kString, std::vector<int8_t>{}, true, false, 1, STATUS_OK},
        AllocatorCase{"StringRefused", Kind::kString, kAbc, false, false, 4, STATUS_NO_MEMORY},
        AllocatorCase{"StringNullBuffer", Kind::kString, kAbc, true, true, 4, STATUS_NO_MEMORY},
        AllocatorCase{"AbsentStringAccepted", Kind::kString, std::nullopt, true, false, -1, STATUS_OK},
        AllocatorCase{"AbsentStringRefused", Kind::kString, std::nullopt, false, false, -1, STATUS_UNEXPECTED_NULL},
        AllocatorCase{"ArrayAccepted", Kind::kByteArray, kAbc, true, false, 3, STATUS_OK},
        AllocatorCase{"ArrayRefused", Kind::kByteArray, kAbc, false, false, 3, STATUS_NO_MEMORY},
        AllocatorCase{"ArrayNullBuffer", Kind::kByteArray, kAbc, true, true, 3, STATUS_NO_MEMORY},
        AllocatorCase{"EmptyArrayNullBufferIsFine", Kind::kByteArray, std::vector<int8_t>{}, true, true, 0, STATUS_OK},
        AllocatorCase{"EmptyArrayRefused", Kind::kByteArray, std::vector<int8_t>{}, false, false, 0, STATUS_NO_MEMORY},
        AllocatorCase{"AbsentArrayAccepted", Kind::kByteArray, std::nullopt, true, false, -1, STATUS_OK},
        AllocatorCase{"AbsentArrayRefused", Kind::kByteArray, std::nullopt, false, false, -1, STATUS_UNEXPECTED_NULL}),
    [](const testing::TestParamInfo<AllocatorCase>& info) { return std::string(info.param.name); });

// ----- malformed input --------------------------------------------------------------------

using Read = std::function<binder_status_t(const AParcel*)>;

// This and the readers below drop the value and return the code, which is all the malformed table
// compares. Where a read hands over something owned, they release it.
binder_status_t readInt32(const AParcel* p) { int32_t v = 0; return AParcel_readInt32(p, &v); }
binder_status_t readInt64(const AParcel* p) { int64_t v = 0; return AParcel_readInt64(p, &v); }
binder_status_t readBool(const AParcel* p) { bool v = false; return AParcel_readBool(p, &v); }
binder_status_t readByte(const AParcel* p) { int8_t v = 0; return AParcel_readByte(p, &v); }
binder_status_t readBinder(const AParcel* p) {
  AIBinder* b = nullptr;
  binder_status_t rc = AParcel_readStrongBinder(p, &b);
  // A successful read hands its caller a reference, which would otherwise keep the binder alive
  // after the test.
  AIBinder_decStrong(b);
  return rc;
}
binder_status_t readFd(const AParcel* p) {
  int fd = -1;
  binder_status_t rc = AParcel_readParcelFileDescriptor(p, &fd);
  // The value stays -1 when the read fails, and is also -1 when the record says there is no
  // descriptor, so neither case closes anything.
  if (fd >= 0) close(fd);
  return rc;
}
binder_status_t readStatus(const AParcel* p) {
  AStatus* s = nullptr;
  binder_status_t rc = AParcel_readStatusHeader(p, &s);
  // The status object belongs to the caller of the read.
  AStatus_delete(s);
  return rc;
}

// Raw bytes as a peer might send them, the read to try on them, and the error it must give.
struct MalformedCase {
  const char* name;
  std::vector<uint8_t> bytes;
  // Names the read as a value, which the test turns into a call with a switch. The string and
  // array reads go through the recorder there.
  enum { kInt32, kInt64, kBool, kByte, kString, kByteArray, kBinder, kFd, kStatus } reader;
  binder_status_t expected;
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class MalformedTest : public testing::TestWithParam<MalformedCase> {};

// Loads the bytes into a parcel, makes one read at position 0, and checks the code, the position
// and that the allocator was left alone.
TEST_P(MalformedTest, FailsWithItsCodeAndLeavesThePosition) {
  const MalformedCase& c = GetParam();
  ParcelHolder p;
  load(p.get(), c.bytes);
  Recorder r;
  // None of the rows expects STATUS_OK, so a reader kind without a case in the switch would fail
  // the check below.
  binder_status_t rc = STATUS_OK;
  switch (c.reader) {
    case MalformedCase::kInt32: rc = readInt32(p.get()); break;
    case MalformedCase::kInt64: rc = readInt64(p.get()); break;
    case MalformedCase::kBool: rc = readBool(p.get()); break;
    case MalformedCase::kByte: rc = readByte(p.get()); break;
    case MalformedCase::kString: rc = AParcel_readString(p.get(), &r, recordString); break;
    case MalformedCase::kByteArray: rc = AParcel_readByteArray(p.get(), &r, recordByteArray); break;
    case MalformedCase::kBinder: rc = readBinder(p.get()); break;
    case MalformedCase::kFd: rc = readFd(p.get()); break;
    case MalformedCase::kStatus: rc = readStatus(p.get()); break;
  }
  EXPECT_EQ(rc, c.expected);
  // Loading left the position at 0. A read that got past a length or a tag before failing must
  // move back, so the caller finds the parcel as it was.
  EXPECT_EQ(AParcel_getDataPosition(p.get()), 0);
  // No allocation may be sized by a length that the bytes do not back.
  EXPECT_TRUE(r.lengths.empty()) << "allocator called with " << r.lengths[0];
}

// Mostly one fault per row. "abcd" needs 5 bytes with its zero, padded to 8, so
// StringMissingPadding stops at 5. StringWithoutZero has all 4 bytes, but the last is 'd'. The
// INT32_MAX rows fail if adding the terminator or padding to the length wraps around. An array of
// 9 needs 12 bytes and finds 8. The wrong-tag rows use index -1, so that the tag alone is at
// fault. Index 0 is outside the table because loading plain bytes leaves it empty.
INSTANTIATE_TEST_SUITE_P(
    Parcel, MalformedTest,
    testing::Values(
        MalformedCase{"EmptyInt32", {}, MalformedCase::kInt32, STATUS_NOT_ENOUGH_DATA},
        MalformedCase{"ShortInt32", {1, 2, 3}, MalformedCase::kInt32, STATUS_NOT_ENOUGH_DATA},
        MalformedCase{"ShortInt64", Bytes().word(1).get(), MalformedCase::kInt64, STATUS_NOT_ENOUGH_DATA},
        MalformedCase{"ShortBool", {1}, MalformedCase::kBool, STATUS_NOT_ENOUGH_DATA},
        MalformedCase{"BoolTwo", Bytes().word(2).get(), MalformedCase::kBool, STATUS_BAD_VALUE},
        MalformedCase{"BoolMinusOne", Bytes().word(-1).get(), MalformedCase::kBool, STATUS_BAD_VALUE},
        MalformedCase{"ShortByte", {1, 0}, MalformedCase::kByte, STATUS_NOT_ENOUGH_DATA},
        MalformedCase{"StringNoLength", {3, 0}, MalformedCase::kString, STATUS_NOT_ENOUGH_DATA},
        MalformedCase{"StringClaimsMore", Bytes().word(1000).raw({'a', 'b', 'c', 0}).get(), MalformedCase::kString, STATUS_NOT_ENOUGH_DATA},
        MalformedCase{"StringClaimsInt32Max", Bytes().word(INT32_MAX).word(0).get(), MalformedCase::kString, STATUS_NOT_ENOUGH_DATA},
        MalformedCase{"StringMissingPadding", Bytes().word(4).raw({'a', 'b', 'c', 'd', 0}).get(), MalformedCase::kString, STATUS_NOT_ENOUGH_DATA},
        MalformedCase{"StringWithoutZero", Bytes().word(3).raw({'a', 'b', 'c', 'd'}).get(), MalformedCase::kString, STATUS_BAD_VALUE},
        MalformedCase{"StringLengthMinusTwo", Bytes().word(-2).get(), MalformedCase::kString, STATUS_BAD_VALUE},
        MalformedCase{"StringLengthInt32Min", Bytes().word(INT32_MIN).get(), MalformedCase::kString, STATUS_BAD_VALUE},
        MalformedCase{"ArrayNoLength", {}, MalformedCase::kByteArray, STATUS_NOT_ENOUGH_DATA},
        MalformedCase{"ArrayClaimsMore", Bytes().word(9).word(0).word(0).get(), MalformedCase::kByteArray, STATUS_NOT_ENOUGH_DATA},
        MalformedCase{"ArrayClaimsInt32Max", Bytes().word(INT32_MAX).word(0).get(), MalformedCase::kByteArray, STATUS_NOT_ENOUGH_DATA},
        MalformedCase{"ArrayMissingPadding", Bytes().word(5).raw({1, 2, 3, 4, 5}).get(), MalformedCase::kByteArray, STATUS_NOT_ENOUGH_DATA},
        MalformedCase{"ArrayLengthMinusTwo", Bytes().word(-2).get(), MalformedCase::kByteArray, STATUS_BAD_VALUE},
        MalformedCase{"BinderNoIndex", Bytes().word(kBinderTag).get(), MalformedCase::kBinder, STATUS_NOT_ENOUGH_DATA},
        MalformedCase{"BinderWrongTag", Bytes().word(kFdTag).word(-1).get(), MalformedCase::kBinder, STATUS_BAD_TYPE},
        MalformedCase{"BinderIndexOutsideTable", Bytes().word(kBinderTag).word(0).get(), MalformedCase::kBinder, STATUS_BAD_VALUE},
        MalformedCase{"BinderIndexMinusTwo", Bytes().word(kBinderTag).word(-2).get(), MalformedCase::kBinder, STATUS_BAD_VALUE},
        MalformedCase{"FdNoIndex", Bytes().word(kFdTag).get(), MalformedCase::kFd, STATUS_NOT_ENOUGH_DATA},
        MalformedCase{"FdWrongTag", Bytes().word(kBinderTag).word(-1).get(), MalformedCase::kFd, STATUS_BAD_TYPE},
        MalformedCase{"FdIndexOutsideTable", Bytes().word(kFdTag).word(3).get(), MalformedCase::kFd, STATUS_BAD_VALUE},
        MalformedCase{"StatusEmpty", {}, MalformedCase::kStatus, STATUS_NOT_ENOUGH_DATA},
        MalformedCase{"StatusNoMessage", Bytes().word(EX_ILLEGAL_STATE).get(), MalformedCase::kStatus, STATUS_NOT_ENOUGH_DATA},
        MalformedCase{"StatusServiceSpecificNoError", Bytes().word(EX_SERVICE_SPECIFIC).get(), MalformedCase::kStatus, STATUS_NOT_ENOUGH_DATA},
        MalformedCase{"StatusTransactionFailedNoCode", Bytes().word(EX_TRANSACTION_FAILED).get(), MalformedCase::kStatus, STATUS_NOT_ENOUGH_DATA},
        MalformedCase{"StatusMessageClaimsMore", Bytes().word(EX_SECURITY).word(100).word(0).get(), MalformedCase::kStatus, STATUS_NOT_ENOUGH_DATA},
        MalformedCase{"StatusMessageBadLength", Bytes().word(EX_SECURITY).word(-7).get(), MalformedCase::kStatus, STATUS_BAD_VALUE}),
    [](const testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

// ----- marshalling ------------------------------------------------------------------------

TEST(ParcelMarshal, CopiesARangeAndChecksItsBounds) {
  ParcelHolder p;
  // On a little-endian host the two words lie in memory as the bytes 1 to 8 in order, so a copied
  // range can be read off directly.
  ASSERT_EQ(AParcel_writeInt32(p.get(), 0x04030201), STATUS_OK);
  ASSERT_EQ(AParcel_writeInt32(p.get(), 0x08070605), STATUS_OK);
  uint8_t out[4] = {};
  // Four bytes from offset 2 cross the border between the two words and give 3, 4, 5, 6.
  ASSERT_EQ(AParcel_marshal(p.get(), out, 2, 4), STATUS_OK);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{3, 4, 5, 6}));
  // The data is 8 bytes long, and 5 + 4 = 9 runs one byte past it.
  EXPECT_EQ(AParcel_marshal(p.get(), out, 5, 4), STATUS_BAD_VALUE);
  // The start is checked even when no bytes are asked for: 9 lies beyond the end, while 8, the end
  // itself, is accepted below.
  EXPECT_EQ(AParcel_marshal(p.get(), out, 9, 0), STATUS_BAD_VALUE);
  EXPECT_EQ(AParcel_marshal(p.get(), out, 1, SIZE_MAX), STATUS_BAD_VALUE);  // start + len wraps
  EXPECT_EQ(AParcel_marshal(p.get(), out, 8, 0), STATUS_OK);
}

TEST(ParcelMarshal, UnmarshalReplacesContentAndRewinds) {
  ParcelHolder p;
  ASSERT_EQ(AParcel_writeInt32(p.get(), 1), STATUS_OK);
  ASSERT_EQ(AParcel_writeInt32(p.get(), 2), STATUS_OK);
  const auto bytes = Bytes().word(42).get();
  load(p.get(), bytes);
  // Down from 8 to 4: the old data is gone, not just overwritten at its start.
  EXPECT_EQ(AParcel_getDataSize(p.get()), 4);
  // The earlier writes had left the position at 8, which would now lie outside the data.
  EXPECT_EQ(AParcel_getDataPosition(p.get()), 0);
  int32_t v = 0;
  ASSERT_EQ(AParcel_readInt32(p.get(), &v), STATUS_OK);
  EXPECT_EQ(v, 42);
}

// ----- binders ----------------------------------------------------------------------------

int g_destroyed = 0;
// What this returns becomes the binder's user data; newBinder passes null, so there is none.
void* onCreate(void* args) { return args; }
// Counts destroyed binders. The counter is shared by the binder tests, so each of them sets it to
// zero before it starts.
void onDestroy(void*) { ++g_destroyed; }
// The class definition takes a transaction handler, but the tests here do not send any transaction
// to these binders.
binder_status_t onTransact(AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
  return STATUS_UNKNOWN_TRANSACTION;
}

// The class is defined on the first call and reused afterwards. The returned binder carries one
// reference, which the caller must drop.
AIBinder* newBinder() {
  static AIBinder_Class* clazz = AIBinder_Class_define("test.ParcelBinder", onCreate, onDestroy, onTransact);
  return AIBinder_new(clazz, nullptr);
}

// The reference count of the binder goes 1 when made, 2 when written, 3 when read, 2 when the
// reader lets go, 1 when the parcel is deleted, and 0 at the end, which destroys it.
TEST(ParcelBinders, ParcelHoldsOneReferenceAndReaderHandsOverAnother) {
  g_destroyed = 0;
  AIBinder* binder = newBinder();
  ASSERT_NE(binder, nullptr);
  // Held by a plain pointer and not by ParcelHolder, because the parcel has to be deleted in the
  // middle of the test.
  AParcel* p = AParcel_create();
  ASSERT_EQ(AParcel_writeStrongBinder(p, binder), STATUS_OK);
  ASSERT_EQ(AParcel_writeStrongBinder(p, nullptr), STATUS_OK);
  EXPECT_EQ(AIBinder_debugGetRefCount(binder), 2);
  // A parcel with objects in it cannot be flattened to bytes.
  uint8_t out[16];
  // Refused even for an empty range, so the refusal depends on the parcel's contents and not on
  // the bytes asked for.
  EXPECT_EQ(AParcel_marshal(p, out, 0, 0), STATUS_INVALID_OPERATION);

  ASSERT_EQ(AParcel_setDataPosition(p, 0), STATUS_OK);
  AIBinder* read = nullptr;
  ASSERT_EQ(AParcel_readStrongBinder(p, &read), STATUS_OK);
  EXPECT_EQ(read, binder);
  EXPECT_EQ(AIBinder_debugGetRefCount(binder), 3);
  // Starts out non-null to prove that reading a null binder stores null and does not just leave
  // the variable alone.
  AIBinder* null_read = binder;
  ASSERT_EQ(AParcel_readStrongBinder(p, &null_read), STATUS_OK);
  EXPECT_EQ(null_read, nullptr);

  AIBinder_decStrong(read);
  AParcel_delete(p);
  EXPECT_EQ(AIBinder_debugGetRefCount(binder), 1);
  EXPECT_EQ(g_destroyed, 0);
  AIBinder_decStrong(binder);
  EXPECT_EQ(g_destroyed, 1);
}

TEST(ParcelBinders, ParcelKeepsTheBinderAliveAndUnmarshalReleasesIt) {
  g_destroyed = 0;
  AIBinder* binder = newBinder();
  ParcelHolder p;
  ASSERT_EQ(AParcel_writeStrongBinder(p.get(), binder), STATUS_OK);
  // Drops the test's own reference, so the parcel now holds the last one.
  AIBinder_decStrong(binder);
  EXPECT_EQ(g_destroyed, 0) << "the parcel's reference must keep the object";
  const auto bytes = Bytes().word(1).get();
  load(p.get(), bytes);
  // Replacing the content gives up the objects the parcel held. That was the last reference, so
  // the binder is destroyed here and the pointer is no longer valid.
  EXPECT_EQ(g_destroyed, 1);
}

// ----- descriptors ------------------------------------------------------------------------

using test_support::openFdCount;

using test_support::isOpen;

TEST(ParcelDescriptors, WriterAndReaderEachDuplicate) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // Taken after the pipe is opened, so both of its ends are already in the count and the
  // differences below come from the parcel and the reader.
  const int before = openFdCount();
  AParcel* p = AParcel_create();
  ASSERT_EQ(AParcel_writeParcelFileDescriptor(p, pipe_fds[1]), STATUS_OK);
  EXPECT_EQ(openFdCount(), before + 1) << "the parcel keeps a duplicate of its own";
  EXPECT_TRUE(isOpen(pipe_fds[1]));

  ASSERT_EQ(AParcel_setDataPosition(p, 0), STATUS_OK);
  // Starts negative so that the check after the read fails if no descriptor was stored.
  int got = -1;
  ASSERT_EQ(AParcel_readParcelFileDescriptor(p, &got), STATUS_OK);
  ASSERT_GE(got, 0);
  EXPECT_NE(got, pipe_fds[1]);
  EXPECT_EQ(openFdCount(), before + 2) << "the reader gets a descriptor of its own";
  close(pipe_fds[1]);  // the caller's descriptor stays the caller's to close

  AParcel_delete(p);
  // The count had reached before + 2. Closing the caller's end and deleting the parcel take off
  // one each, so the reader's descriptor has taken the place of the caller's.
  EXPECT_EQ(openFdCount(), before);
  // The reader's descriptor outlives the parcel and still reaches the same pipe.
  ASSERT_EQ(write(got, "x", 1), 1);
  char c = 0;
  // The caller's and the parcel's write ends are closed by now, so the byte can only have come
  // through the reader's descriptor.
  ASSERT_EQ(read(pipe_fds[0], &c, 1), 1);
  EXPECT_EQ(c, 'x');
  close(got);
  close(pipe_fds[0]);
}

TEST(ParcelDescriptors, NegativeTravelsAsNoDescriptorAndBadOnesAreRefused) {
  const int before = openFdCount();
  ParcelHolder p;
  ASSERT_EQ(AParcel_writeParcelFileDescriptor(p.get(), -1), STATUS_OK);
  // Any negative number means no descriptor, and -7 is written as -1, so the number itself does
  // not travel.
  ASSERT_EQ(AParcel_writeParcelFileDescriptor(p.get(), -7), STATUS_OK);
  // These records put nothing in the table of objects, which is why this parcel can still be
  // marshalled.
  EXPECT_EQ(contents(p.get()), Bytes().word(kFdTag).word(-1).word(kFdTag).word(-1).get());
  ASSERT_EQ(AParcel_setDataPosition(p.get(), 0), STATUS_OK);
  for (int i = 0; i < 2; ++i) {
    // 5 is neither expected nor negative, so a read that stores nothing is caught.
    int got = 5;
    ASSERT_EQ(AParcel_readParcelFileDescriptor(p.get(), &got), STATUS_OK);
    EXPECT_EQ(got, -1);
  }
  const int32_t size = AParcel_getDataSize(p.get());
  // Assumes that no descriptor with this number is open, so duplicating it fails.
  EXPECT_EQ(AParcel_writeParcelFileDescriptor(p.get(), 100000), STATUS_BAD_VALUE);  // EBADF
  // The refused write must leave no tag behind, or a later reader would find half a record.
  EXPECT_EQ(AParcel_getDataSize(p.get()), size);
  EXPECT_EQ(openFdCount(), before);
}

TEST(ParcelDescriptors, UnmarshalClosesTheParcelsDescriptors) {
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Taken with fd already open, so the parcel's duplicate is the one thing that can raise the
  // count.
  const int before = openFdCount();
  ParcelHolder p;
  ASSERT_EQ(AParcel_writeParcelFileDescriptor(p.get(), fd), STATUS_OK);
  uint8_t out[8];
  EXPECT_EQ(AParcel_marshal(p.get(), out, 0, 8), STATUS_INVALID_OPERATION);
  // Repeats the kind of record the write made, with index 0. Loading it brings the bytes but no
  // descriptor, so the index has no table entry behind it.
  const auto bytes = Bytes().word(kFdTag).word(0).get();
  load(p.get(), bytes);
  // The parcel is still alive at this point, so its duplicate was closed by the unmarshalling and
  // not by the destructor.
  EXPECT_EQ(openFdCount(), before);
  // The old record's index now points at nothing.
  EXPECT_EQ(readFd(p.get()), STATUS_BAD_VALUE);
  close(fd);
}

// ----- status headers ---------------------------------------------------------------------

struct HeaderCase {
  const char* name;
  // A function and not a ready object, so that the status is made when the test runs and the test
  // can own and delete it.
  std::function<AStatus*()> make;
  binder_exception_t exception;
  // 0 unless the exception is EX_SERVICE_SPECIFIC.
  int32_t service_specific;
  // STATUS_OK unless the exception is EX_TRANSACTION_FAILED, even for rows that carry another
  // error.
  binder_status_t status;
  // Empty and not null for a status without a message.
  const char* message;
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class StatusHeaderTest : public testing::TestWithParam<HeaderCase> {};

// Writes a status followed by a marker word, reads both back, and compares the fields the status
// reports.
TEST_P(StatusHeaderTest, RoundTripsInFull) {
  const HeaderCase& c = GetParam();
  ParcelHolder p;
  AStatus* sent = c.make();
  ASSERT_NE(sent, nullptr);
  // EXPECT and not ASSERT, so that a failure here still goes on to delete the status.
  EXPECT_EQ(AParcel_writeStatusHeader(p.get(), sent), STATUS_OK);
  // Deleted before the read, which shows that the parcel does not depend on the sender's object.
  AStatus_delete(sent);
  ASSERT_EQ(AParcel_writeInt32(p.get(), 77), STATUS_OK);  // what follows the header

  ASSERT_EQ(AParcel_setDataPosition(p.get(), 0), STATUS_OK);
  AStatus* got = nullptr;
  ASSERT_EQ(AParcel_readStatusHeader(p.get(), &got), STATUS_OK);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(AStatus_isOk(got), c.exception == EX_NONE);
  EXPECT_EQ(AStatus_getExceptionCode(got), c.exception);
  EXPECT_EQ(AStatus_getServiceSpecificError(got), c.service_specific);
  EXPECT_EQ(AStatus_getStatus(got), c.status);
  // The message is compared while the status it came from still exists; it is deleted on the next
  // line.
  EXPECT_STREQ(AStatus_getMessage(got), c.message);
  AStatus_delete(got);
  int32_t next = 0;
  ASSERT_EQ(AParcel_readInt32(p.get(), &next), STATUS_OK);
  // Finding the marker proves that the read consumed the whole header, message and padding
  // included, and nothing after it.
  EXPECT_EQ(next, 77);
}

// One row for each form of header: success, a plain exception, a service-specific error and a
// failed transaction. The last two carry an extra code besides the exception.
INSTANTIATE_TEST_SUITE_P(
    Parcel, StatusHeaderTest,
    testing::Values(
        HeaderCase{"Ok", [] { return AStatus_newOk(); }, EX_NONE, 0, STATUS_OK, ""},
        HeaderCase{"ExceptionWithMessage",
                   [] { return AStatus_fromExceptionCodeWithMessage(EX_ILLEGAL_ARGUMENT, "bad uid"); },
                   EX_ILLEGAL_ARGUMENT, 0, STATUS_OK, "bad uid"},
        HeaderCase{"ServiceSpecific",
                   [] { return AStatus_fromServiceSpecificErrorWithMessage(-42, "nope"); },
                   EX_SERVICE_SPECIFIC, -42, STATUS_OK, "nope"},
        HeaderCase{"TransactionFailed", [] { return AStatus_fromStatus(STATUS_UNKNOWN_TRANSACTION); },
                   EX_TRANSACTION_FAILED, 0, STATUS_UNKNOWN_TRANSACTION, ""}),
    [](const testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

TEST(ParcelStatusHeader, LayoutCarriesTheErrorFieldOnlyWhereItBelongs) {
  ParcelHolder p;
  AStatus* ss = AStatus_fromServiceSpecificError(9);
  AStatus* ex = AStatus_fromExceptionCodeWithMessage(EX_SECURITY, "no");
  ASSERT_EQ(AParcel_writeStatusHeader(p.get(), ss), STATUS_OK);
  ASSERT_EQ(AParcel_writeStatusHeader(p.get(), ex), STATUS_OK);
  AStatus_delete(ss);
  AStatus_delete(ex);
  // The service-specific header is exception, error 9, then an empty message: length 0 and a word
  // holding its padded zero. The security header has no error word and goes from the exception
  // straight to the message "no", padded to 4 bytes.
  EXPECT_EQ(contents(p.get()), Bytes()
                                   .word(EX_SERVICE_SPECIFIC).word(9).word(0).word(0)
                                   .word(EX_SECURITY).word(2).raw({'n', 'o', 0, 0})
                                   .get());
}

TEST(ParcelStatusHeader, TransactionFailureWithoutACodeStillReadsAsFailed) {
  ParcelHolder p;
  // A header that contradicts itself: the exception says the transaction failed, the code says
  // STATUS_OK. The last two words are an empty message.
  load(p.get(), Bytes().word(EX_TRANSACTION_FAILED).word(STATUS_OK).word(0).word(0).get());
  AStatus* got = nullptr;
  ASSERT_EQ(AParcel_readStatusHeader(p.get(), &got), STATUS_OK);
  EXPECT_FALSE(AStatus_isOk(got));
  // Taking the code as sent would make a failure look like success to a caller that checks the
  // status alone, so it is replaced.
  EXPECT_EQ(AStatus_getStatus(got), STATUS_FAILED_TRANSACTION);
  AStatus_delete(got);
}

// ----- observation ------------------------------------------------------------------------

TEST(ParcelObservation, InjectedFailureReturnsTheCodeAndDoesNothing) {
  // Injected failures and call counts are shared by the whole process. Clearing them here makes
  // the counts below exact, and clearing them at the end protects the tests that run later.
  ABinderHost_resetObservationForTesting();
  ParcelHolder p;
  // Arms the failure by function name for a single call.
  ASSERT_TRUE(ABinderHost_failCallForTesting("AParcel_writeInt32", STATUS_NO_MEMORY, 1));
  EXPECT_EQ(AParcel_writeInt32(p.get(), 5), STATUS_NO_MEMORY);
  // The failed call must not have written its word, or the parcel would already hold 4 bytes.
  EXPECT_EQ(AParcel_getDataSize(p.get()), 0);
  EXPECT_EQ(AParcel_writeInt32(p.get(), 5), STATUS_OK);  // used up

  ASSERT_TRUE(ABinderHost_failCallForTesting("AParcel_readInt32", STATUS_BAD_TYPE, 1));
  // Other functions are not affected while the failure for AParcel_readInt32 is pending, so the
  // rewind works as usual.
  ASSERT_EQ(AParcel_setDataPosition(p.get(), 0), STATUS_OK);
  int32_t v = 3;
  EXPECT_EQ(AParcel_readInt32(p.get(), &v), STATUS_BAD_TYPE);
  EXPECT_EQ(v, 3);
  // The parcel holds a valid word here, so the error comes from the injection, and the untouched
  // position and value show that the read did not take place.
  EXPECT_EQ(AParcel_getDataPosition(p.get()), 0);

  // The call that was made to fail counts as well as the one that succeeded.
  EXPECT_EQ(ABinderHost_callCountForTesting("AParcel_writeInt32"), 2u);
  EXPECT_EQ(AParcel_readInt32(nullptr, &v), STATUS_UNEXPECTED_NULL);
  // Calls with a null argument have a count of their own; the earlier read had valid arguments and
  // is not in it.
  EXPECT_EQ(ABinderHost_nullCallCountForTesting("AParcel_readInt32"), 1u);
  ABinderHost_resetObservationForTesting();
}

}  // namespace
