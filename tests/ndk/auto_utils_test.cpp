/*
 * Pins down when the owning holders for strong binders, weak binders, statuses and file
 * descriptors take, pass on and free what they hold. The binder and status tests read the host
 * platform's call counters, and reset them just before the step to be measured so that setup calls
 * stay out of the numbers. Calls with a null argument are counted separately, since some holders
 * release even when they are empty. The descriptor tests watch the close calls themselves through
 * a recorder, and the error log through a capture.
 */
#include <ndk/binder_auto_utils.h>

#include <android/binder_ibinder.h>
#include <binder_host/binder_host.h>
#include <binder_host/testing.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "support/descriptors.h"
#include "support/syslog_capture.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// The count covers the calls since the last reset and includes those made with null. Subtracting
// nullCalls leaves the calls that had a real object.
uint64_t calls(const char* function) { return ABinderHost_callCountForTesting(function); }
uint64_t nullCalls(const char* function) { return ABinderHost_nullCallCountForTesting(function); }

// Binders of a bare class: the user data is the pointer given to AIBinder_new, and the
// destroy callback counts.
std::atomic<int> g_destroyed{0};
void* passThrough(void* args) { return args; }
void countDestroy(void*) { ++g_destroyed; }
binder_status_t noTransact(AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
  return STATUS_UNKNOWN_TRANSACTION;
}
// The static local defines the class on first use and returns the same one from then on.
const AIBinder_Class* plainClass() {
  static const AIBinder_Class* clazz =
      AIBinder_Class_define("ndk.test.Plain", passThrough, countDestroy, noTransact);
  return clazz;
}

// The destroy callback of this class overwrites the holder that is releasing the binder, the
// way a second thread racing on the holder would.
AIBinder* g_intruder = nullptr;
// The binder's user data is the address of its own holder. When the last reference goes, this
// callback writes another pointer into that holder while its release is still under way.
void overwriteHolder(void* holder) { *static_cast<ndk::SpAIBinder*>(holder)->outParam() = g_intruder; }
const AIBinder_Class* racingClass() {
  static const AIBinder_Class* clazz =
      AIBinder_Class_define("ndk.test.Racing", passThrough, overwriteHolder, noTransact);
  return clazz;
}

class SpAIBinderTest : public ::testing::Test {
 protected:
  // Both the destroy counter and the platform's counters are global to the process, so values from
  // an earlier test have to be cleared.
  void SetUp() override {
    g_destroyed = 0;
    ABinderHost_resetObservationForTesting();
  }
  // The new binder starts with one strong reference, which belongs to the caller. Each test passes
  // it to a holder.
  AIBinder* newBinder() { return AIBinder_new(plainClass(), nullptr); }
};

TEST_F(SpAIBinderTest, CopyOfEmptyIncrementsNullOnlyAndDestroyingEmptyCallsNothing) {
  {
    ndk::SpAIBinder empty;
    ndk::SpAIBinder copy(empty);
    EXPECT_EQ(copy.get(), nullptr);
    // One call in total and one with null together mean that the null call was the only one.
    EXPECT_EQ(calls("AIBinder_incStrong"), 1u);
    EXPECT_EQ(nullCalls("AIBinder_incStrong"), 1u);
  }
  EXPECT_EQ(calls("AIBinder_incStrong"), 1u);
  // Both holders are gone by now. Unlike the status and weak holders below, an empty strong holder
  // skips its release call.
  EXPECT_EQ(calls("AIBinder_decStrong"), 0u);
}

TEST_F(SpAIBinderTest, SelfAssignmentMakesNoPlatformCall) {
  ndk::SpAIBinder holder(newBinder());
  ABinderHost_resetObservationForTesting();
  // The reference lets the test assign the holder to itself without writing "holder = holder",
  // which compilers may warn about.
  ndk::SpAIBinder& alias = holder;
  holder = alias;
  EXPECT_EQ(calls("AIBinder_incStrong"), 0u);
  EXPECT_EQ(calls("AIBinder_decStrong"), 0u);
  // Releasing before taking a new reference would have destroyed the binder here, as the holder
  // has the only one.
  EXPECT_EQ(AIBinder_debugGetRefCount(holder.get()), 1);
}

TEST_F(SpAIBinderTest, CopyConstructionSharesTheBinderWithOneMoreReference) {
  ndk::SpAIBinder original(newBinder());
  {
    ndk::SpAIBinder copy(original);
    EXPECT_EQ(copy.get(), original.get());
    EXPECT_EQ(AIBinder_debugGetRefCount(original.get()), 2);
  }
  EXPECT_EQ(AIBinder_debugGetRefCount(original.get()), 1);
  EXPECT_EQ(g_destroyed, 0);
}

TEST_F(SpAIBinderTest, AssigningATemporaryCopiesItAndTheTemporaryReleasesItsOwn) {
  AIBinder* raw = newBinder();
  ndk::SpAIBinder holder;
  ABinderHost_resetObservationForTesting();
  // The temporary adopts the raw pointer at count 1, the assignment raises it to 2, and the
  // temporary's destructor at the end of the statement brings it back to 1.
  holder = ndk::SpAIBinder(raw);
  EXPECT_EQ(calls("AIBinder_incStrong"), 1u);
  EXPECT_EQ(calls("AIBinder_decStrong"), 1u);
  EXPECT_EQ(holder.get(), raw);
  EXPECT_EQ(AIBinder_debugGetRefCount(raw), 1);
}

TEST_F(SpAIBinderTest, AssigningOverAHeldBinderReleasesThePreviousOne) {
  ndk::SpAIBinder holder(newBinder());
  AIBinder* second = newBinder();
  ABinderHost_resetObservationForTesting();
  holder = ndk::SpAIBinder(second);
  EXPECT_EQ(g_destroyed, 1);  // the first binder's only reference went
  EXPECT_EQ(calls("AIBinder_incStrong"), 1u);
  // One release is for the first binder, which the holder gave up, and the other for the
  // temporary's own reference to the second.
  EXPECT_EQ(calls("AIBinder_decStrong"), 2u);
  EXPECT_EQ(holder.get(), second);
  EXPECT_EQ(AIBinder_debugGetRefCount(second), 1);
}

TEST_F(SpAIBinderTest, ResetAdoptsWithoutIncrementAndReleasesTheOld) {
  ndk::SpAIBinder holder(newBinder());
  AIBinder* second = newBinder();
  ABinderHost_resetObservationForTesting();
  // The holder takes over the reference the test owned. An increment here would leave the second
  // binder at count 2, and the reset below would not destroy it.
  holder.reset(second);
  EXPECT_EQ(calls("AIBinder_incStrong"), 0u);
  EXPECT_EQ(calls("AIBinder_decStrong"), 1u);
  EXPECT_EQ(g_destroyed, 1);
  holder.reset();
  EXPECT_EQ(g_destroyed, 2);
  EXPECT_EQ(holder.get(), nullptr);
  // Neither reset released a null: the first let go of the old binder and the second of the
  // adopted one.
  EXPECT_EQ(nullCalls("AIBinder_decStrong"), 0u);
}

TEST_F(SpAIBinderTest, OutParamReceivesAReferenceWithoutReleasingAnything) {
  ndk::SpAIBinder holder;
  AIBinder* raw = newBinder();
  *holder.outParam() = raw;
  EXPECT_EQ(holder.get(), raw);
  // The holder must be empty before its out parameter is written, because whatever it held would
  // be overwritten without a release.
  EXPECT_EQ(calls("AIBinder_decStrong"), 0u);
  holder.reset();
  EXPECT_EQ(g_destroyed, 1);
}

// The first reset stores a binder whose user data is the holder's address. The second drops its
// last reference, the destroy callback puts the intruder in its place, and the holder finds a
// pointer it did not expect and aborts. EXPECT_DEATH runs the block in a child process, so the
// changed g_intruder does not reach other tests.
TEST(SpAIBinderDeathTest, ChangeDuringReleaseIsARace) {
  EXPECT_DEATH(
      {
        g_intruder = AIBinder_new(plainClass(), nullptr);
        ndk::SpAIBinder holder;
        holder.reset(AIBinder_new(racingClass(), &holder));
        holder.reset();
      },
      "binder_auto_utils.*Race detected\\.");
}

TEST(ScopedStatusTest, EmptyHolderStillDeletesNull) {
  ABinderHost_resetObservationForTesting();
  { ndk::ScopedStatus empty; }
  // The destructor passes its pointer on without a check, so even an empty holder makes one call,
  // with null.
  EXPECT_EQ(calls("AStatus_delete"), 1u);
  EXPECT_EQ(nullCalls("AStatus_delete"), 1u);
}

TEST(ScopedStatusTest, MovesTransferOwnershipAndDeleteEachStatusOnce) {
  ABinderHost_resetObservationForTesting();
  AStatus* first = AStatus_fromStatus(STATUS_BAD_VALUE);
  AStatus* second = AStatus_newOk();
  {
    ndk::ScopedStatus source(first);
    ndk::ScopedStatus moved(std::move(source));
    // The holder sets a moved-from source to null, so reading it here is well defined.
    EXPECT_EQ(source.get(), nullptr);
    EXPECT_EQ(moved.get(), first);
    EXPECT_EQ(moved.getStatus(), STATUS_BAD_VALUE);

    ndk::ScopedStatus target(second);
    target = std::move(moved);  // deletes `second`, takes `first`
    EXPECT_EQ(moved.get(), nullptr);
    EXPECT_EQ(target.get(), first);
    // Moves may also delete null from emptied holders, so only the difference counts. So far that
    // is `second`, displaced by the assignment.
    EXPECT_EQ(calls("AStatus_delete") - nullCalls("AStatus_delete"), 1u);
  }
  // Leaving the scope deleted `first` through `target`, while the two emptied holders had nothing
  // real to delete.
  EXPECT_EQ(calls("AStatus_delete") - nullCalls("AStatus_delete"), 2u);
}

// The description is a plain string that names the codes, and the platform's text is freed.
TEST(ScopedStatusTest, DescriptionNamesTheCodesAndFreesThePlatformText) {
  ABinderHost_resetObservationForTesting();
  EXPECT_EQ(ndk::ScopedStatus::fromStatus(STATUS_DEAD_OBJECT).getDescription(),
            "EX_TRANSACTION_FAILED (-129): STATUS_DEAD_OBJECT (-32)");
  // A holder without a status describes itself as OK, and it still asks the platform for the text,
  // hence the count of 2 below.
  EXPECT_EQ(ndk::ScopedStatus().getDescription(), "OK");
  EXPECT_EQ(calls("AStatus_deleteDescription"), calls("AStatus_getDescription"));
  EXPECT_EQ(calls("AStatus_getDescription"), 2u);
}

TEST(ScopedStatusTest, ReleaseGivesUpWithoutDeleting) {
  ndk::ScopedStatus holder(AStatus_newOk());
  ABinderHost_resetObservationForTesting();
  AStatus* released = holder.release();
  EXPECT_EQ(holder.get(), nullptr);
  EXPECT_EQ(calls("AStatus_delete"), 0u);
  // Gives the status back to a holder, which deletes it at the end of the test. Without this the
  // released status would leak.
  holder.reset(released);
  EXPECT_EQ(holder.get(), released);
  EXPECT_EQ(nullCalls("AStatus_delete"), 1u);  // reset deleted what it held: null
}

TEST(ScopedWeakBinderTest, ReleasesWithWeakDeleteAlsoWhenEmpty) {
  ABinderHost_resetObservationForTesting();
  { ndk::ScopedWeakBinder empty; }
  EXPECT_EQ(nullCalls("AIBinder_Weak_delete"), 1u);

  ndk::SpAIBinder binder(AIBinder_new(plainClass(), nullptr));
  ABinderHost_resetObservationForTesting();
  {
    ndk::ScopedWeakBinder weak(AIBinder_Weak_new(binder.get()));
    // Replacing the first weak reference deletes it at once. The second one goes when the scope
    // ends, which makes 2.
    weak.reset(AIBinder_Weak_new(binder.get()));
    EXPECT_EQ(calls("AIBinder_Weak_delete") - nullCalls("AIBinder_Weak_delete"), 1u);
    // The weak holder does not keep the binder alive.
    EXPECT_EQ(AIBinder_debugGetRefCount(binder.get()), 1);
  }
  EXPECT_EQ(calls("AIBinder_Weak_delete") - nullCalls("AIBinder_Weak_delete"), 2u);
}

class ScopedFileDescriptorTest : public ::testing::Test {
 protected:
  void clearCloses() { recorder_.clear(); }
  std::vector<int> closes() const { return recorder_.closes(); }
  static bool isOpen(int fd) { return test_support::isOpen(fd); }
  // Rebuilds the holder's log message for comparison. The wording has to match exactly, including
  // the error text that strerror gives.
  static std::string couldNotClose(int fd, int error) {
    return "Could not close FD " + std::to_string(fd) + ": " + strerror(error);
  }

  // The holders' closes, seen through the executable's interposed `close`.
  test_support::CloseRecorder recorder_;
};

TEST_F(ScopedFileDescriptorTest, EmptyClosesNothing) {
  SyslogCapture log;
  { ndk::ScopedFileDescriptor empty; }
  { ndk::ScopedFileDescriptor explicitlyEmpty(-1); }
  // -1 is the empty value, so passing it explicitly behaves like the default constructor.
  EXPECT_THAT(closes(), IsEmpty());
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(ScopedFileDescriptorTest, OpenDescriptorIsClosedOnceWithoutLog) {
  SyslogCapture log;
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  { ndk::ScopedFileDescriptor holder(fd); }
  EXPECT_THAT(closes(), ElementsAre(fd));
  EXPECT_FALSE(isOpen(fd));
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(ScopedFileDescriptorTest, FailedCloseLogsExactlyOneLine) {
  // -2 is not "empty", so it is closed like any other value; an fd number that is not open
  // fails the same way.
  const int notOpen = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(notOpen, 0);
  // Frees the number, so that closing it again fails with EBADF. That holds only as long as
  // nothing else opens a descriptor and is given the same number.
  ASSERT_EQ(close(notOpen), 0);
  test_support::ExpectFailedCloses expected;
  for (int fd : {-2, notOpen}) {
    SCOPED_TRACE(fd);
    // Drops the test's own close above and the close of the previous round, so that only the
    // holder's close is left to compare.
    clearCloses();
    SyslogCapture log;
    { ndk::ScopedFileDescriptor holder(fd); }
    EXPECT_THAT(closes(), ElementsAre(fd));
    EXPECT_THAT(log.lines(), ElementsAre(LogLine{LOG_ERR, couldNotClose(fd, EBADF)}));
  }
}

TEST_F(ScopedFileDescriptorTest, ResetClosesTheOldAndReleaseClosesNothing) {
  const int first = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int second = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  ndk::ScopedFileDescriptor holder(first);
  holder.reset(second);
  // The replaced descriptor is closed during reset, not when the holder ends.
  EXPECT_THAT(closes(), ElementsAre(first));
  EXPECT_EQ(holder.get(), second);
  const int released = holder.release();
  EXPECT_EQ(released, second);
  EXPECT_EQ(holder.get(), -1);
  EXPECT_THAT(closes(), ElementsAre(first));
  // After release the descriptor is still open and belongs to the test, which hands it to a new
  // holder below so that it gets closed.
  EXPECT_TRUE(isOpen(second));
  ndk::ScopedFileDescriptor moved(released);
  ndk::ScopedFileDescriptor target(std::move(moved));
  EXPECT_EQ(moved.get(), -1);
  EXPECT_EQ(target.get(), second);
}

// Move-assigning into a holder that already owns a descriptor closes the one it owned: the
// holder takes the new one and nothing is left open behind it.
TEST_F(ScopedFileDescriptorTest, MoveAssignmentClosesTheDescriptorItReplaces) {
  // Taken before the two opens, so an equal count at the end means that neither descriptor was
  // left behind.
  const int before = test_support::openFdCount();
  const int owned = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int incoming = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(owned, 0);
  ASSERT_GE(incoming, 0);
  {
    ndk::ScopedFileDescriptor target(owned);
    ndk::ScopedFileDescriptor source(incoming);
    // The target closes `owned`, takes `incoming` and leaves -1 in the source. Otherwise both
    // holders would close the same number at the end of the scope.
    target = std::move(source);
    EXPECT_THAT(closes(), ElementsAre(owned));
    EXPECT_FALSE(isOpen(owned));
    EXPECT_EQ(target.get(), incoming);
    EXPECT_EQ(source.get(), -1);
    EXPECT_TRUE(isOpen(incoming));
  }
  // The order shows the two moments: `owned` was closed by the assignment, `incoming` by the
  // target's destructor.
  EXPECT_THAT(closes(), ElementsAre(owned, incoming));
  EXPECT_EQ(test_support::openFdCount(), before);
}

}  // namespace
