/*
 * Checks the helpers that move blobs, strings and file descriptors between C++ types and a parcel.
 * The allocator callbacks are first called directly with chosen lengths, then used by the
 * platform's readers on parcels that the write helpers filled. A parcel has one position for
 * writing and reading, so a test writes, rewinds and then reads in the same order. Targets usually
 * start with recognisable old contents, which shows whether a call replaced them or left them
 * alone.
 */
#include <ndk/binder_parcel_utils.h>

#include <android/binder_parcel.h>
#include <binder_host/binder_host.h>
#include <binder_host/testing.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/syslog_capture.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

using Blob = std::vector<unsigned char>;
using NullableBlob = std::optional<Blob>;

// A parcel that is deleted at the end of the test; rewind() goes back to the start for
// reading what was written.
class Parcel {
 public:
  Parcel() : parcel(AParcel_create()) {}
  ~Parcel() { AParcel_delete(parcel); }
  // A copy would delete the same parcel a second time.
  Parcel(const Parcel&) = delete;
  Parcel& operator=(const Parcel&) = delete;
  AParcel* get() const { return parcel; }
  // After writing, the position stands behind the last value, so a read without this would find
  // nothing.
  void rewind() const { ASSERT_EQ(AParcel_setDataPosition(parcel, 0), STATUS_OK); }

 private:
  AParcel* parcel;
};

Blob everyByte() {
  Blob blob;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
  // loop.
  for (int value = 0; value < 256; ++value) blob.push_back(static_cast<unsigned char>(value));
  return blob;
}

binder_status_t readBlob(const Parcel& parcel, Blob* blob) {
  // The platform reads signed bytes while the blob holds unsigned ones. The allocator hands out
  // the blob's storage under the signed type, and the bits stay the same.
  return AParcel_readByteArray(parcel.get(), blob, ndk::AParcel_stdVectorAllocator<signed char>);
}
binder_status_t readNullableBlob(const Parcel& parcel, NullableBlob* blob) {
  return AParcel_readByteArray(parcel.get(), blob,
                               ndk::AParcel_nullableStdVectorAllocator<signed char>);
}

// Marks a buffer pointer that the allocator did not set. It is only compared, never dereferenced,
// and it is not null because null is a valid result for an empty vector.
char* const kUntouchedChar = reinterpret_cast<char*>(0x1);
signed char* const kUntouchedByte = reinterpret_cast<signed char*>(0x1);

// The length includes the terminator, so the string gets one character less: 3 turns "hello" into
// "he", and 9 extends it to eight characters with three zeros. A length of 0 has no room even for
// the terminator and is refused like a negative one.
TEST(StringAllocatorTest, SizesForTheTerminatorOrRefuses) {
  struct Case {
    int32_t length;
    bool accepted;
    std::string after;  // the string afterwards, starting from "hello"
  };
  const Case cases[] = {
      {-1, false, "hello"},
      {0, false, "hello"},
      {1, true, ""},
      {3, true, "he"},
      {9, true, std::string("hello\0\0\0", 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::string string = "hello";
    char* buffer = kUntouchedChar;
    EXPECT_EQ(ndk::AParcel_stdStringAllocator(&string, c.length, &buffer), c.accepted);
    EXPECT_EQ(string, c.after);
    if (c.accepted) {
      EXPECT_EQ(buffer, string.data());
      // For length 3 this is buffer[2], the position just behind "he", where the string keeps its
      // own terminator.
      EXPECT_EQ(buffer[c.length - 1], '\0');  // room for the terminator the reader copies
    } else {
      EXPECT_EQ(buffer, kUntouchedChar);
    }
  }
}

// Unlike the string allocator this one accepts 0, as a blob has no terminator. A shorter length
// cuts the blob and a longer one adds zeros: 7 gives {1, 2, 3, 4, 5, 0, 0}.
TEST(VectorAllocatorTest, ResizesOrRefusesNegativeLengths) {
  struct Case {
    int32_t length;
    bool accepted;
    Blob after;  // starting from {1, 2, 3, 4, 5}
  };
  const Case cases[] = {
      {-1, false, {1, 2, 3, 4, 5}}, {-7, false, {1, 2, 3, 4, 5}}, {0, true, {}},
      {3, true, {1, 2, 3}},         {7, true, {1, 2, 3, 4, 5, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    Blob blob = {1, 2, 3, 4, 5};
    // Noted before the call, to see afterwards whether the vector moved to other storage.
    const unsigned char* const storage = blob.data();
    signed char* buffer = kUntouchedByte;
    EXPECT_EQ(ndk::AParcel_stdVectorAllocator<signed char>(&blob, c.length, &buffer), c.accepted);
    EXPECT_EQ(blob, c.after);
    if (!c.accepted) {
      EXPECT_EQ(buffer, kUntouchedByte);
    } else {
      EXPECT_EQ(reinterpret_cast<unsigned char*>(buffer), blob.data());
      // Storage is reused when it is large enough.
      if (static_cast<size_t>(c.length) <= 5) {
        // The blob starts with five elements, so resizing to five or fewer cannot reallocate.
        EXPECT_EQ(blob.data(), storage);
      }
    }
  }
}

TEST(VectorAllocatorTest, EmptyVectorWithoutStorageGetsNullBuffer) {
  Blob blob;
  signed char* buffer = kUntouchedByte;
  EXPECT_TRUE(ndk::AParcel_stdVectorAllocator<signed char>(&blob, 0, &buffer));
  // The null has to come from the allocator, because the variable started with the marker.
  EXPECT_EQ(buffer, nullptr);
  EXPECT_TRUE(blob.empty());
}

// A negative length is a success here and means that no blob was sent, while 0 gives a blob that
// is present and empty.
TEST(NullableVectorAllocatorTest, NegativeIsAbsentOtherwiseFreshZeroedStorage) {
  struct Case {
    int32_t length;
    NullableBlob after;
  };
  const Case cases[] = {
      {-1, std::nullopt},
      {-5, std::nullopt},
      {0, Blob{}},
      {2, Blob{0, 0}},
      {6, Blob{0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // Runs each length from an absent and from a present blob, because the result must not depend
    // on what was there before.
    for (const NullableBlob& before : {NullableBlob{}, NullableBlob{Blob{9, 9, 9, 9}}}) {
      SCOPED_TRACE(testing::Message() << c.length << (before ? " from present" : " from absent"));
      NullableBlob blob = before;
      signed char* buffer = kUntouchedByte;
      EXPECT_TRUE(ndk::AParcel_nullableStdVectorAllocator<signed char>(&blob, c.length, &buffer));
      // From {9, 9, 9, 9} a length of 2 has to give {0, 0}. Resizing the old vector would have
      // left {9, 9}.
      EXPECT_EQ(blob, c.after);
      if (c.length < 0) {
        EXPECT_EQ(buffer, kUntouchedByte);
      } else if (c.length == 0) {
        EXPECT_EQ(buffer, nullptr);
      } else {
        EXPECT_EQ(reinterpret_cast<unsigned char*>(buffer), blob->data());
        // A reused vector of four elements would keep its capacity of at least 4 for a length of
        // 2.
        EXPECT_EQ(blob->capacity(), static_cast<size_t>(c.length));  // exactly the length
      }
    }
  }
}

TEST(ParcelLengthTest, FitsSigned32BitOnly) {
  // 2147483647 is the largest length that fits. One more would turn negative when narrowed, and
  // the nullable reader takes a negative length as an absent blob.
  constexpr size_t kMax = static_cast<size_t>(std::numeric_limits<int32_t>::max());
  const struct {
    size_t size;
    bool fits;
  } cases[] = {{0, true}, {1, true}, {kMax, true}, {kMax + 1, false}, {SIZE_MAX, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    int32_t length = -42;
    EXPECT_EQ(ndk::internal::toParcelLength(c.size, &length), c.fits);
    // On refusal the output keeps its starting value of -42, so a caller must check the result
    // before using the length.
    EXPECT_EQ(length, c.fits ? static_cast<int32_t>(c.size) : -42);
  }
}

TEST(BlobTest, RoundTripsBitForBitThroughBothReaders) {
  Blob neverAllocated;
  // Values from 0x80 upwards are negative as signed char, so they would reveal a conversion that
  // changes the bits.
  const Blob cases[] = {neverAllocated, Blob{0}, Blob{0x80, 0xff, 0x7f}, everyByte()};
  for (const Blob& sent : cases) {
    SCOPED_TRACE(sent.size());
    Parcel parcel;
    ASSERT_EQ(ndk::AParcel_writeVector(parcel.get(), sent), STATUS_OK);
    // Writes the same blob a second time, once for each of the two readers below.
    ASSERT_EQ(ndk::AParcel_writeNullableData(parcel.get(), NullableBlob(sent)), STATUS_OK);
    parcel.rewind();

    Blob plain = {7, 7, 7, 7, 7, 7, 7, 7};  // longer than some blobs: only arriving bytes stay
    ASSERT_EQ(readBlob(parcel, &plain), STATUS_OK);
    EXPECT_EQ(plain, sent);
    NullableBlob nullable = Blob{7, 7, 7};  // what it held is dropped, also for an empty blob
    ASSERT_EQ(readNullableBlob(parcel, &nullable), STATUS_OK);
    ASSERT_TRUE(nullable.has_value());
    EXPECT_EQ(*nullable, sent);
  }
}

// The writer has to tell an empty blob from an absent one although both have no data pointer, so
// it cannot use a null pointer alone as the sign for absent.
TEST(BlobTest, EmptyBlobWithNullDataIsPresent) {
  Parcel parcel;
  const Blob empty;
  ASSERT_EQ(empty.data(), nullptr);
  ASSERT_EQ(ndk::AParcel_writeVector(parcel.get(), empty), STATUS_OK);
  parcel.rewind();
  NullableBlob read;
  ASSERT_EQ(readNullableBlob(parcel, &read), STATUS_OK);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->empty());
}

TEST(BlobTest, AbsentBlobComesBackAbsentAndIsRefusedByThePlainReader) {
  Parcel parcel;
  ASSERT_EQ(ndk::AParcel_writeNullableData(parcel.get(), NullableBlob()), STATUS_OK);
  // Each reader consumes one value, so the absent blob is written twice.
  ASSERT_EQ(ndk::AParcel_writeNullableData(parcel.get(), NullableBlob()), STATUS_OK);
  parcel.rewind();
  NullableBlob nullable = Blob{1, 2};
  ASSERT_EQ(readNullableBlob(parcel, &nullable), STATUS_OK);
  EXPECT_FALSE(nullable.has_value());

  Blob plain = {1, 2, 3};
  // An absent blob arrives with a negative length. The plain allocator refuses it before touching
  // the vector, which is why the old contents survive.
  EXPECT_NE(readBlob(parcel, &plain), STATUS_OK);
  EXPECT_EQ(plain, (Blob{1, 2, 3}));
}

TEST(BlobTest, WritersPassThePlatformsFailureOn) {
  const Blob blob = {1, 2, 3};
  const struct {
    const char* name;
    // The lambdas capture nothing, so they convert to this plain function pointer.
    binder_status_t (*write)(AParcel*, const Blob&);
  } writers[] = {
      {"vector", [](AParcel* p, const Blob& b) { return ndk::AParcel_writeVector(p, b); }},
      {"nullable present",
       [](AParcel* p, const Blob& b) { return ndk::AParcel_writeNullableData(p, NullableBlob(b)); }},
      {"nullable absent",
       [](AParcel* p, const Blob&) { return ndk::AParcel_writeNullableData(p, NullableBlob()); }},
  };
  for (const auto& writer : writers) {
    SCOPED_TRACE(writer.name);
    Parcel parcel;
    ABinderHost_resetObservationForTesting();
    // Makes the platform's byte array write fail. All three writers end in that call, so each has
    // to return exactly the injected code.
    ASSERT_TRUE(ABinderHost_failCallForTesting("AParcel_writeByteArray", STATUS_NO_MEMORY, 1));
    EXPECT_EQ(writer.write(parcel.get(), blob), STATUS_NO_MEMORY);
    // Ends the injected failure, so that it cannot reach the next round or a later test.
    ABinderHost_resetObservationForTesting();
  }
}

TEST(StringTest, RoundTripsWithoutTerminatorOnTheWire) {
  const std::string cases[] = {"", "a", "425eecd8a9126caa38cb8a38c0fae9449d601706",
                               std::string(300, 'x')};
  for (const std::string& sent : cases) {
    SCOPED_TRACE(sent);
    Parcel parcel;
    ASSERT_EQ(ndk::AParcel_writeData(parcel.get(), sent), STATUS_OK);
    parcel.rewind();
    // Longer than the short cases, so characters left over from before would show. For "a" the
    // reader asks for two bytes and the string ends with size 1.
    std::string read = "previous contents that are longer";
    ASSERT_EQ(AParcel_readString(parcel.get(), &read, ndk::AParcel_stdStringAllocator), STATUS_OK);
    EXPECT_EQ(read, sent);
  }
}

TEST(StringTest, AbsentStringIsRefusedAndLeavesTheTarget) {
  Parcel parcel;
  // A null pointer with length -1 writes an absent string, which the string write helper cannot
  // express.
  ASSERT_EQ(AParcel_writeString(parcel.get(), nullptr, -1), STATUS_OK);
  parcel.rewind();
  std::string read = "kept";
  EXPECT_NE(AParcel_readString(parcel.get(), &read, ndk::AParcel_stdStringAllocator), STATUS_OK);
  EXPECT_EQ(read, "kept");
}

class DescriptorTest : public ::testing::Test {
 protected:
  static bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }
  // Two descriptors refer to the same file when device and inode agree, whatever their numbers
  // are. If either fstat fails the answer is false.
  static bool sameFile(int a, int b) {
    struct stat sa {};
    struct stat sb {};
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
  }
};

TEST_F(DescriptorTest, NegativeDescriptorIsRefusedWithOneLogLineAndNothingWritten) {
  // -1 is the holder's empty value and -2 is not, yet both are refused. The log text names -1 in
  // both cases.
  for (int fd : {-1, -2}) {
    SCOPED_TRACE(fd);
    Parcel parcel;
    SyslogCapture log;
    ndk::ScopedFileDescriptor holder(fd);
    EXPECT_EQ(ndk::AParcel_writeRequiredParcelFileDescriptor(parcel.get(), holder),
              STATUS_UNEXPECTED_NULL);
    // The check comes before any write, so a refused descriptor leaves no partial data in the
    // parcel.
    EXPECT_EQ(AParcel_getDataSize(parcel.get()), 0);
    EXPECT_EQ(holder.get(), fd);
    EXPECT_THAT(log.lines(),
                ElementsAre(LogLine{
                    LOG_ERR, "Passing -1 file descriptor as non-@nullable AIDL ParcelFileDescriptor"}));
    (void)holder.release();  // -2 is not ours to close
  }
}

TEST_F(DescriptorTest, ValidDescriptorTravelsAndStaysWithTheWriter) {
  SyslogCapture log;
  Parcel parcel;
  ndk::ScopedFileDescriptor sent(open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_GE(sent.get(), 0);
  ASSERT_EQ(ndk::AParcel_writeRequiredParcelFileDescriptor(parcel.get(), sent), STATUS_OK);
  EXPECT_TRUE(isOpen(sent.get()));
  parcel.rewind();

  ndk::ScopedFileDescriptor received;
  ASSERT_EQ(ndk::AParcel_readRequiredParcelFileDescriptor(parcel.get(), &received), STATUS_OK);
  EXPECT_GE(received.get(), 0);
  // The receiver gets a descriptor number of its own, so each holder can close its own without
  // affecting the other.
  EXPECT_NE(received.get(), sent.get());
  EXPECT_TRUE(sameFile(received.get(), sent.get()));
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(DescriptorTest, NegativeDescriptorFromThePeerIsRefusedQuietly) {
  SyslogCapture log;
  Parcel parcel;
  // Calls the platform directly, because the write helper refuses negative values and could not
  // produce this parcel.
  ASSERT_EQ(AParcel_writeParcelFileDescriptor(parcel.get(), -1), STATUS_OK);
  parcel.rewind();
  ndk::ScopedFileDescriptor empty;
  EXPECT_EQ(ndk::AParcel_readRequiredParcelFileDescriptor(parcel.get(), &empty),
            STATUS_UNEXPECTED_NULL);
  EXPECT_EQ(empty.get(), -1);

  // Reads the same value again, this time into a holder that already owns a descriptor.
  parcel.rewind();
  ndk::ScopedFileDescriptor held(open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int before = held.get();
  EXPECT_EQ(ndk::AParcel_readRequiredParcelFileDescriptor(parcel.get(), &held),
            STATUS_UNEXPECTED_NULL);
  // The holder is replaced only after a descriptor was received, so a refused read neither closes
  // nor loses the old one.
  EXPECT_EQ(held.get(), before);
  EXPECT_TRUE(isOpen(before));
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(DescriptorTest, FailedReadLeavesTheHolder) {
  // Nothing is written, so the read itself fails. That differs from the test above, where the read
  // works but yields no descriptor.
  Parcel empty;
  ndk::ScopedFileDescriptor held(open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int before = held.get();
  EXPECT_NE(ndk::AParcel_readRequiredParcelFileDescriptor(empty.get(), &held), STATUS_OK);
  EXPECT_EQ(held.get(), before);
  EXPECT_TRUE(isOpen(before));
}

}  // namespace
