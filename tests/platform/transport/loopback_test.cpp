// Remote binders of the in-process loopback pair: every call crosses the marshalling boundary,
// with binders translated and descriptors duplicated as between two processes.
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_stability.h>
#include <binder_host/binder_host.h>
#include <binder_host/testing.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "platform/raw_class.h"

namespace {

using raw::Binder;
using raw::Parcel;
using raw::Served;
using ::testing::Contains;
using ::testing::Not;

// Runs requests against one served object through its loopback remote binder and checks both ends:
// statuses and replies on the calling side, and the counts and last arguments that the handler
// leaves in served_. Preparing a request needs a class on the remote binder, so the tests go
// through associated() first, while those about the unassociated state use remote_ directly. Calls
// are served on the calling thread, so served_ can be read as soon as a transaction returns. The
// host's observation state is reset around each test because some tests check exact transaction
// counts.
class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    local_ = raw::newBinder(&served_);
    // The call hands over a reference, which remote_ adopts and later releases.
    remote_.reset(ABinderLoopback_remoteOf(local_.get()));
    ASSERT_NE(remote_, nullptr);
    ABinderHost_resetObservationForTesting();
  }
  void TearDown() override { ABinderHost_resetObservationForTesting(); }

  // The remote binder, associated with the test class so that requests can be prepared.
  AIBinder* associated() {
    // An EXPECT, not an ASSERT: the fatal macros return without a value, which a function
    // returning a pointer cannot do. Associating again with the same class object succeeds, so a
    // repeated call does no harm.
    EXPECT_TRUE(AIBinder_associateClass(remote_.get(), raw::rawClass()));
    return remote_.get();
  }

  // Declared before the two binders so that it is destroyed after them: the end of the served
  // object is counted in here, and that may happen only when the last binder reference goes.
  Served served_;
  Binder local_;
  Binder remote_;
};

TEST_F(LoopbackTest, TheCallerIsThisProcess) {
  AParcel* in = nullptr;
  ASSERT_EQ(AIBinder_prepareTransaction(associated(), &in), STATUS_OK);
  AParcel* out = nullptr;
  ASSERT_EQ(AIBinder_transact(remote_.get(), raw::kCaller, &in, &out, 0), STATUS_OK);
  Parcel reply(out);
  // Minus one matches neither expected value, so a read that left its variable untouched would
  // fail the test. The reads must follow the order in the reply, uid first and then pid.
  int32_t uid = -1;
  int32_t pid = -1;
  ASSERT_EQ(AParcel_readInt32(reply.get(), &uid), STATUS_OK);
  ASSERT_EQ(AParcel_readInt32(reply.get(), &pid), STATUS_OK);
  EXPECT_EQ(uid, static_cast<int32_t>(getuid()));
  EXPECT_EQ(pid, static_cast<int32_t>(getpid()));
}

TEST_F(LoopbackTest, RemoteOfGivesOneRemoteBinderPerLocalObject) {
  EXPECT_NE(remote_.get(), local_.get());
  EXPECT_TRUE(AIBinder_isRemote(remote_.get()));
  EXPECT_TRUE(AIBinder_isAlive(remote_.get()));
  // The user data belongs to the local object and is not reachable through the remote binder. The
  // class is null because nothing has associated one yet; a remote binder does not take it over
  // from its local object.
  EXPECT_EQ(AIBinder_getUserData(remote_.get()), nullptr);
  EXPECT_EQ(AIBinder_getClass(remote_.get()), nullptr);

  Binder again(ABinderLoopback_remoteOf(local_.get()));
  EXPECT_EQ(again.get(), remote_.get());
  // One reference is held by remote_ and one by again: asking twice adds a reference to the same
  // remote binder and makes no second one.
  EXPECT_EQ(AIBinder_debugGetRefCount(remote_.get()), 2);

  EXPECT_EQ(ABinderLoopback_remoteOf(nullptr), nullptr);
  EXPECT_EQ(ABinderLoopback_remoteOf(remote_.get()), nullptr) << "only local binders";
  EXPECT_EQ(served_.calls, 0);
}

TEST_F(LoopbackTest, TheStabilityMarkTravelsWithTheObject) {
  Served served;
  Binder marked = raw::newBinder(&served);
  AIBinder_markVintfStability(marked.get());
  Binder remote(ABinderLoopback_remoteOf(marked.get()));
  EXPECT_TRUE(ABinderHost_isVintfStableForTesting(remote.get()));
  // The fixture's own object was never marked, so it is the control: the query must tell the two
  // apart.
  EXPECT_FALSE(ABinderHost_isVintfStableForTesting(remote_.get()));
}

TEST_F(LoopbackTest, AssociationFollowsTheAnnouncedDescriptorAndThenTheFirstClass) {
  // Static, so that repeated runs of the test in one process define each class once. Association
  // compares class objects as well as descriptors, so the identity of these pointers matters.
  static AIBinder_Class* const same_descriptor = raw::plainClass(raw::kDescriptor);
  static AIBinder_Class* const other_descriptor = raw::plainClass("test.platform.IOther");

  AParcel* in = nullptr;
  EXPECT_EQ(AIBinder_prepareTransaction(remote_.get(), &in), STATUS_INVALID_OPERATION)
      << "no class, no token";
  EXPECT_EQ(in, nullptr);

  EXPECT_FALSE(AIBinder_associateClass(remote_.get(), other_descriptor));
  EXPECT_EQ(AIBinder_getClass(remote_.get()), nullptr);
  EXPECT_FALSE(AIBinder_associateClass(remote_.get(), nullptr));
  // The refused attempts left no class behind, so a class with the announced descriptor still gets
  // in. From here on the object counts, not the descriptor: the same class is accepted again,
  // while rawClass() is refused although its descriptor fits.
  EXPECT_TRUE(AIBinder_associateClass(remote_.get(), same_descriptor));
  EXPECT_EQ(AIBinder_getClass(remote_.get()), same_descriptor);
  EXPECT_TRUE(AIBinder_associateClass(remote_.get(), same_descriptor));
  EXPECT_FALSE(AIBinder_associateClass(remote_.get(), raw::rawClass()))
      << "already associated with another class object";
}

TEST_F(LoopbackTest, TwoWayCallsRoundTripAndReportTheHandlersResult) {
  int32_t result = 0;
  ASSERT_EQ(raw::addOne(associated(), -8, &result), STATUS_OK);
  EXPECT_EQ(result, -7);

  served_.result = STATUS_PERMISSION_DENIED;
  // Releasing the parcel passes ownership to the transaction, which consumes the request and nulls
  // the pointer even when the call fails. Deleting it here as well would free it twice.
  AParcel* in = raw::request(remote_.get(), 0).release();
  AParcel* out = nullptr;
  EXPECT_EQ(AIBinder_transact(remote_.get(), raw::kReturn, &in, &out, 0),
            STATUS_PERMISSION_DENIED);
  EXPECT_EQ(in, nullptr);
  EXPECT_EQ(out, nullptr) << "no reply for a failed call";
  // The addition and the refused call both reached the handler, so a status from the handler still
  // counts as a served call.
  EXPECT_EQ(served_.calls, 2);
}

TEST_F(LoopbackTest, AHandlerCannotDisconnectTheLoopbackNorCanAnyoneOutsideAHandler) {
  EXPECT_EQ(ABinderHost_disconnectCallingPeer(), STATUS_INVALID_OPERATION);
  // Starts as the opposite of the expected answer, so a reply that was never read would show. The
  // transaction itself succeeds; the refusal travels inside the reply.
  binder_status_t answer = STATUS_OK;
  ASSERT_EQ(raw::disconnectCaller(associated(), &answer), STATUS_OK);
  EXPECT_EQ(answer, STATUS_INVALID_OPERATION);
  int32_t result = 0;
  EXPECT_EQ(raw::addOne(remote_.get(), 1, &result), STATUS_OK) << "the loopback stays up";
  EXPECT_EQ(result, 2);
  EXPECT_TRUE(AIBinder_isAlive(remote_.get()));
}

TEST_F(LoopbackTest, ATokenOfAnotherDescriptorIsRefusedOnTheServingSide) {
  static AIBinder_Class* const other = raw::plainClass("test.platform.IOther");
  Served other_served;
  Binder other_local = raw::newBinder(&other_served, other);
  // Asking the remote side for "other" with this object's token, and the other way around.
  Binder other_remote(ABinderLoopback_remoteOf(other_local.get()));
  // Without a class no request could be prepared on this binder, and its class decides which
  // descriptor the token names.
  ASSERT_TRUE(AIBinder_associateClass(other_remote.get(), other));
  Parcel wrong = raw::request(other_remote.get(), 1);
  AParcel* in = wrong.release();
  AParcel* out = nullptr;
  // The request was prepared on other_remote but is sent to remote_, so its token names the wrong
  // interface. The serving side compares the token before running the handler, hence the zero
  // count below.
  EXPECT_EQ(AIBinder_transact(associated(), raw::kAddOne, &in, &out, 0), STATUS_BAD_TYPE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(served_.calls, 0);
}

TEST_F(LoopbackTest, ATokenThatOnlyComesCloseToTheDescriptorIsRefusedOnTheServingSide) {
  AIBinder* remote = associated();
  for (const raw::NearToken& c : raw::kNearTokens) {
    SCOPED_TRACE(c.name);
    // A fresh request is built for each flag value because a transaction consumes its parcel,
    // whatever the outcome.
    for (binder_flags_t flags : {binder_flags_t{0}, binder_flags_t{FLAG_ONEWAY}}) {
      AParcel* in = raw::requestWithToken(c.token, 1).release();
      ASSERT_NE(in, nullptr);
      AParcel* out = nullptr;
      const binder_status_t rc = AIBinder_transact(remote, raw::kAddOne, &in, &out, flags);
      // Only the two-way status is checked, since a one-way call reports delivery and not the
      // serving side's verdict. For one-way calls the proof of refusal is the handler count after
      // the loops, which must still be zero.
      if (flags == 0) {
        EXPECT_EQ(rc, STATUS_BAD_TYPE);
      }
      EXPECT_EQ(in, nullptr);
      EXPECT_EQ(out, nullptr);
    }
  }
  EXPECT_EQ(served_.calls, 0);
}

TEST_F(LoopbackTest, OneWayCallsRunTheHandlerButOnlyReportDelivery) {
  served_.result = STATUS_PERMISSION_DENIED;
  AParcel* in = raw::request(associated(), 0).release();
  AParcel* out = nullptr;
  // The same handler result reaches the caller of a two-way call as STATUS_PERMISSION_DENIED; here
  // it is dropped and no reply parcel is made.
  EXPECT_EQ(AIBinder_transact(remote_.get(), raw::kReturn, &in, &out, FLAG_ONEWAY), STATUS_OK);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(served_.calls, 1) << "the loopback serves on the calling thread, before returning";
}

TEST_F(LoopbackTest, BindersAreTranslatedBothWays) {
  AIBinder* remote = associated();
  Served callback_served;
  Binder callback = raw::newBinder(&callback_served);

  // A local binder arrives on the other side as a remote one, and comes back as itself.
  Binder echoed;
  ASSERT_EQ(raw::sendBinder(remote, raw::kEchoBinder, callback.get(), &echoed), STATUS_OK);
  raw::Seen seen = served_.lastSeen();
  EXPECT_TRUE(seen.binder_remote);
  EXPECT_NE(seen.binder, callback.get());
  EXPECT_EQ(echoed.get(), callback.get());

  // While the other side holds it, every arrival of the object is the same remote binder.
  ASSERT_EQ(raw::sendBinder(remote, raw::kKeepBinder, callback.get()), STATUS_OK);
  // Used for comparison only. Comparing addresses proves something here because the handler still
  // holds the binder; once released, its address could be reused by a different one.
  const AIBinder* kept = served_.lastSeen().binder;
  ASSERT_EQ(raw::sendBinder(remote, raw::kEchoBinder, callback.get(), &echoed), STATUS_OK);
  EXPECT_EQ(served_.lastSeen().binder, kept);
  EXPECT_EQ(echoed.get(), callback.get());

  // The remote binder itself goes back to the side that serves it as the local binder.
  ASSERT_EQ(raw::sendBinder(remote, raw::kEchoBinder, remote, &echoed), STATUS_OK);
  seen = served_.lastSeen();
  EXPECT_EQ(seen.binder, local_.get());
  EXPECT_FALSE(seen.binder_remote);
  EXPECT_EQ(echoed.get(), remote) << "and the reply turns it into the same remote binder";

  // Null stays null.
  ASSERT_EQ(raw::sendBinder(remote, raw::kEchoBinder, nullptr, &echoed), STATUS_OK);
  EXPECT_EQ(echoed, nullptr);
  // The kept remote binder keeps callback's object alive, and served_ outlives callback_served.
  // Without this the object would die after the test body and record its end in a Served that no
  // longer exists.
  served_.dropKept();
}

// The two ends stand for two processes, and each keeps one stand-in of its own per object:
// what a request carries from the calling end arrives as the serving end's, which is not the
// calling end's ABinderLoopback_remoteOf; the latter sent across comes home as the object.
TEST_F(LoopbackTest, EachEndKeepsOneStandInOfItsOwnPerObject) {
  AIBinder* remote = associated();
  Served callback_served;
  Binder callback = raw::newBinder(&callback_served);
  Binder calling_end(ABinderLoopback_remoteOf(callback.get()));

  ASSERT_EQ(raw::sendBinder(remote, raw::kKeepBinder, callback.get()), STATUS_OK);
  const AIBinder* serving_end = served_.lastSeen().binder;
  EXPECT_TRUE(served_.lastSeen().binder_remote);
  EXPECT_NE(serving_end, calling_end.get());
  EXPECT_NE(serving_end, callback.get());

  ASSERT_EQ(raw::sendBinder(remote, raw::kEchoBinder, callback.get()), STATUS_OK);
  EXPECT_EQ(served_.lastSeen().binder, serving_end) << "one stand-in per end while it is held";
  ASSERT_EQ(raw::sendBinder(remote, raw::kEchoBinder, calling_end.get()), STATUS_OK);
  EXPECT_EQ(served_.lastSeen().binder, callback.get());
  EXPECT_FALSE(served_.lastSeen().binder_remote);
  // Must come before callback_served goes out of scope, as the kept reference would otherwise
  // outlive the record its object reports to.
  served_.dropKept();
}

TEST_F(LoopbackTest, TheServingSideCanCallBackThroughABinderItWasSent) {
  Served callback_served;
  Binder callback = raw::newBinder(&callback_served);
  AParcel* in = nullptr;
  ASSERT_EQ(AIBinder_prepareTransaction(associated(), &in), STATUS_OK);
  // The handler reads the binder first and the number second, so the writes must keep this order.
  // It calls back with 99, the callback adds one, and the reply carries 100.
  ASSERT_EQ(AParcel_writeStrongBinder(in, callback.get()), STATUS_OK);
  ASSERT_EQ(AParcel_writeInt32(in, 99), STATUS_OK);
  AParcel* out = nullptr;
  ASSERT_EQ(AIBinder_transact(remote_.get(), raw::kCallBinder, &in, &out, 0), STATUS_OK);
  Parcel reply(out);
  int32_t result = 0;
  ASSERT_EQ(AParcel_readInt32(reply.get(), &result), STATUS_OK);
  EXPECT_EQ(result, 100);
  EXPECT_EQ(callback_served.calls, 1);
  EXPECT_EQ(ABinderHost_transactionCountForTesting(), 2u) << "the call and the nested call back";
}

TEST_F(LoopbackTest, DescriptorsAreDuplicatedSoEachSideOwnsItsOwn) {
  AIBinder* remote = associated();
  // Counted before the pipe is opened and compared after the inner scope has closed it, so a
  // leftover copy of the descriptor would show as a difference.
  const int before = raw::openFdCount();
  {
    raw::Pipe pipe;
    struct stat caller_stat = {};
    ASSERT_EQ(fstat(pipe.writeEnd(), &caller_stat), 0);
    AParcel* in = nullptr;
    ASSERT_EQ(AIBinder_prepareTransaction(remote, &in), STATUS_OK);
    ASSERT_EQ(AParcel_writeParcelFileDescriptor(in, pipe.writeEnd()), STATUS_OK);
    AParcel* out = nullptr;
    ASSERT_EQ(AIBinder_transact(remote, raw::kTouchFd, &in, &out, 0), STATUS_OK);
    AParcel_delete(out);

    const raw::Seen seen = served_.lastSeen();
    // Both ends share one descriptor table, so a duplicate must have another number while the
    // caller's descriptor is open. The inode then shows that both numbers lead to the same pipe.
    EXPECT_NE(seen.fd, pipe.writeEnd());
    EXPECT_EQ(seen.fd_inode, caller_stat.st_ino) << "the same pipe, through a descriptor of its own";
    EXPECT_NE(fcntl(pipe.writeEnd(), F_GETFD), -1) << "the caller's descriptor stays open";
    EXPECT_EQ(pipe.drain(), "x") << "every other copy of the write end is closed by now";
  }
  EXPECT_EQ(raw::openFdCount(), before);
}

// Each copy of a sent descriptor has one owner: a descriptor that the request and the frame
// both held would be closed twice, and a file another thread opened between the two closes
// would be closed under it. Nothing in this test opens a descriptor during the call, so a
// number closed twice is such a double close.
TEST_F(LoopbackTest, EachCopyOfASentDescriptorIsClosedOnceAndTheSendersStaysUsable) {
  AIBinder* remote = associated();
  const int before = raw::openFdCount();
  {
    raw::Pipe pipe;
    AParcel* in = nullptr;
    ASSERT_EQ(AIBinder_prepareTransaction(remote, &in), STATUS_OK);
    ASSERT_EQ(AParcel_writeParcelFileDescriptor(in, pipe.writeEnd()), STATUS_OK);
    // Recording starts once the request is filled and covers the transaction and the deletion of
    // the reply. The list is copied before the pipe is used again, so closes made by the test
    // itself stay out of it.
    test_support::CloseRecorder recorder;
    AParcel* out = nullptr;
    ASSERT_EQ(AIBinder_transact(remote, raw::kTouchFd, &in, &out, 0), STATUS_OK);
    AParcel_delete(out);
    std::vector<int> closes = recorder.closes();

    EXPECT_NE(served_.lastSeen().fd, pipe.writeEnd());
    EXPECT_THAT(closes, Not(Contains(pipe.writeEnd()))) << "the sender's descriptor is its own";
    // Sorting brings equal numbers together, which is all adjacent_find can detect: closes of 9,
    // 7, 9 become 7, 9, 9 and the pair is found, while a list without repeats gives the end
    // iterator.
    std::sort(closes.begin(), closes.end());
    EXPECT_EQ(std::adjacent_find(closes.begin(), closes.end()), closes.end())
        << "a descriptor closed twice during the call";
    // The handler's x went in during the call and this y follows it, so the pipe must yield them
    // in that order.
    raw::writeAll(pipe.writeEnd(), "y");
    EXPECT_EQ(pipe.drain(), "xy") << "the sender's descriptor still writes to the same pipe";
  }
  EXPECT_EQ(raw::openFdCount(), before);
}

TEST_F(LoopbackTest, DumpAndShellCommandReachTheOriginsCallbacks) {
  const char* args[] = {"a", "b c"};
  const int before = raw::openFdCount();
  {
    raw::Pipe out;
    EXPECT_EQ(AIBinder_dump(remote_.get(), out.writeEnd(), args, 2), STATUS_OK);
    // The second argument contains a space, so the output alone does not show where arguments were
    // split; it shows that both arrived in order.
    EXPECT_EQ(out.drain(), "dump:a b c");

    raw::Pipe in;
    raw::Pipe shell_out;
    raw::Pipe err;
    // The input is in the pipe before the command starts, so its callback finds the z at once and
    // repeats it in its output.
    raw::writeAll(in.writeEnd(), "z");
    EXPECT_EQ(ABinderHost_shellCommandForTesting(remote_.get(), in.readEnd(), shell_out.writeEnd(),
                                                 err.writeEnd(), args, 2),
              STATUS_OK);
    EXPECT_EQ(shell_out.drain(), "shell:z:a b c");
    EXPECT_EQ(err.drain(), "err");

    // The origin's answer comes back: here, its refusal of "no descriptor".
    EXPECT_EQ(AIBinder_dump(remote_.get(), -1, nullptr, 0), STATUS_BAD_VALUE);
  }
  EXPECT_EQ(raw::openFdCount(), before);

  static AIBinder_Class* const plain = raw::plainClass("test.platform.IPlain");
  Served plain_served;
  Binder plain_local = raw::newBinder(&plain_served, plain);
  Binder plain_remote(ABinderLoopback_remoteOf(plain_local.get()));
  // An object of this plain class refuses the shell command, but its dump succeeds even with
  // descriptor -1, which the first object's callback refused. The bad-value status above therefore
  // came from that callback and not from the transport.
  EXPECT_EQ(ABinderHost_shellCommandForTesting(plain_remote.get(), -1, -1, -1, nullptr, 0),
            STATUS_INVALID_OPERATION);
  EXPECT_EQ(AIBinder_dump(plain_remote.get(), -1, nullptr, 0), STATUS_OK);
}

TEST_F(LoopbackTest, ARemoteReferenceKeepsTheLocalObjectAlive) {
  raw::Weak weak_remote(AIBinder_Weak_new(remote_.get()));
  AIBinder* promoted = AIBinder_Weak_promote(weak_remote.get());
  EXPECT_EQ(promoted, remote_.get());
  // Promotion returned a strong reference of its own. If it were kept, resetting remote_ below
  // would not be the last release and the object would stay alive.
  AIBinder_decStrong(promoted);

  local_.reset();
  EXPECT_EQ(served_.destroyed, 0) << "the remote side still holds it";
  int32_t result = 0;
  EXPECT_EQ(raw::addOne(associated(), 1, &result), STATUS_OK);
  EXPECT_EQ(result, 2);

  // With local_ gone this is the last reference, so the remote binder dies and takes the local
  // object with it before reset returns.
  remote_.reset();
  EXPECT_EQ(served_.destroyed, 1);
  EXPECT_EQ(AIBinder_Weak_promote(weak_remote.get()), nullptr);
}

TEST_F(LoopbackTest, ABinderSentAndKeptLivesUntilTheOtherSideDropsIt) {
  Served callback_served;
  Binder callback = raw::newBinder(&callback_served);
  raw::Weak weak(AIBinder_Weak_new(callback.get()));
  // Sent twice: the other side holds one remote binder for it, counted for both sends.
  ASSERT_EQ(raw::sendBinder(associated(), raw::kKeepBinder, callback.get()), STATUS_OK);
  ASSERT_EQ(raw::sendBinder(remote_.get(), raw::kKeepBinder, callback.get()), STATUS_OK);
  // From here only the other side's hold keeps the object alive, which is why the weak pointer
  // below can still be promoted.
  callback.reset();
  EXPECT_EQ(callback_served.destroyed, 0);

  // Once the other side lets go of both sends, only this side's own reference is left.
  Binder promoted(AIBinder_Weak_promote(weak.get()));
  ASSERT_NE(promoted, nullptr);
  // The promoted reference is taken before this, so the release of both sends leaves the object
  // with one owner here. Had one send stayed counted, the reset below would not destroy it.
  served_.dropKept();
  EXPECT_EQ(callback_served.destroyed, 0) << "still held here";
  promoted.reset();
  EXPECT_EQ(callback_served.destroyed, 1) << "released on the other side, then here";
  EXPECT_EQ(AIBinder_Weak_promote(weak.get()), nullptr);
}

TEST_F(LoopbackTest, TransactionsAreLoggedAndInjectedFailuresStopThemBeforeDelivery) {
  AIBinder* remote = associated();
  Served witness_served;
  Binder witness = raw::newBinder(&witness_served);

  // Armed for the next transaction only. A one-way call hides the handler's status, but this
  // failure strikes before delivery and so is reported to the caller.
  ASSERT_TRUE(ABinderHost_failCallForTesting("AIBinder_transact", STATUS_DEAD_OBJECT, 1));
  AParcel* in = nullptr;
  ASSERT_EQ(AIBinder_prepareTransaction(remote, &in), STATUS_OK);
  ASSERT_EQ(AParcel_writeStrongBinder(in, witness.get()), STATUS_OK);
  AParcel* out = nullptr;
  EXPECT_EQ(AIBinder_transact(remote, raw::kEchoBinder, &in, &out, FLAG_ONEWAY | 0x10000000),
            STATUS_DEAD_OBJECT);
  EXPECT_EQ(in, nullptr);
  EXPECT_EQ(out, nullptr);
  // The one reference left is the test's own: the parcel's went with the request, and no remote
  // binder was made to hold another.
  EXPECT_EQ(AIBinder_debugGetRefCount(witness.get()), 1) << "request deleted, nothing exported";
  EXPECT_EQ(served_.calls, 0);

  // A failure injected into the serving side's parcel call is what the caller gets.
  ASSERT_TRUE(ABinderHost_failCallForTesting("AParcel_writeInt32", STATUS_NO_MEMORY, 1));
  Parcel request = raw::request(remote, 5);
  ASSERT_EQ(request, nullptr) << "the first write after arming is the caller's own";
  // Building a request only writes, so the first integer read after this is the handler's. The
  // handler has then been entered, which is why one call is counted although it fails.
  ASSERT_TRUE(ABinderHost_failCallForTesting("AParcel_readInt32", STATUS_NOT_ENOUGH_DATA, 1));
  int32_t result = 0;
  EXPECT_EQ(raw::addOne(remote, 5, &result), STATUS_NOT_ENOUGH_DATA);
  EXPECT_EQ(served_.calls, 1);

  // The stopped transaction is logged and so is the failed addition. The request that could not be
  // built never became a transaction and leaves no entry.
  ASSERT_EQ(ABinderHost_transactionCountForTesting(), 2u);
  ABinderHost_Transaction first = {};
  ABinderHost_Transaction second = {};
  ASSERT_TRUE(ABinderHost_transactionForTesting(0, &first));
  ASSERT_TRUE(ABinderHost_transactionForTesting(1, &second));
  // An index past the end must leave its output alone, since the checks below still read what
  // entry 1 put into second.
  EXPECT_FALSE(ABinderHost_transactionForTesting(2, &second));
  EXPECT_EQ(first.target, remote);
  EXPECT_EQ(first.code, raw::kEchoBinder);
  EXPECT_EQ(first.flags, FLAG_ONEWAY | 0x10000000u);
  EXPECT_EQ(first.result, STATUS_DEAD_OBJECT);
  EXPECT_EQ(second.code, raw::kAddOne);
  EXPECT_EQ(second.flags, 0u);
  EXPECT_EQ(second.result, STATUS_NOT_ENOUGH_DATA);
}

// Several threads call through one remote binder while others keep making and dropping remote
// binders and sending binders back and forth; every object must still die exactly once.
TEST_F(LoopbackTest, ConcurrentCallsAndReferenceTraffic) {
  // The role of a thread is its number modulo 3, so six threads give two of each kind. The count
  // must stay a multiple of three for the expected number of calls below to hold.
  constexpr int kThreads = 6;
  constexpr int kRounds = 300;
  // Associated once before the threads start, so they all share a remote binder that is ready for
  // requests.
  AIBinder* remote = associated();
  Served shared_served;
  Binder shared = raw::newBinder(&shared_served);
  // Sized in full beforehand because binders keep pointers to the elements, and growing the vector
  // would move them. Each thread touches only the element with its own number.
  std::vector<Served> per_thread(kThreads);
  std::atomic<int> failures{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, as the loop variable changes while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        switch (t % 3) {
          case 0: {
            int32_t result = 0;
            if (raw::addOne(remote, i, &result) != STATUS_OK || result != i + 1) failures++;
            break;
          }
          case 1: {
            // Each send of the shared object races with other threads' releases of its
            // remote binder on the serving side.
            Binder echoed;
            if (raw::sendBinder(remote, raw::kEchoBinder, shared.get(), &echoed) != STATUS_OK ||
                echoed.get() != shared.get()) {
              failures++;
            }
            break;
          }
          default: {
            // The object and its remote binders are dropped at the end of each round, so this
            // thread creates and destroys 300 objects in all.
            Binder own = raw::newBinder(&per_thread[static_cast<size_t>(t)]);
            Binder own_remote(ABinderLoopback_remoteOf(own.get()));
            Binder again(ABinderLoopback_remoteOf(own.get()));
            Binder shared_remote(ABinderLoopback_remoteOf(shared.get()));
            // While own_remote is held, a second request for the same object must give the same
            // remote binder, whatever the other threads do meanwhile.
            if (own_remote == nullptr || again.get() != own_remote.get() ||
                shared_remote == nullptr) {
              failures++;
            }
            break;
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  // Two threads add and two echo, 300 rounds each: 6 / 3 * 300 * 2 = 1200 calls. The third kind
  // only makes and drops binders and never reaches the handler.
  EXPECT_EQ(served_.calls, kThreads / 3 * kRounds * 2);

  // After the joins the threads' references are gone, so this must be the last one; a leaked
  // reference on either end would leave the count at zero.
  shared.reset();
  EXPECT_EQ(shared_served.destroyed, 1);
  for (const Served& served : per_thread) EXPECT_EQ(served.destroyed, served.created);
}

}  // namespace
