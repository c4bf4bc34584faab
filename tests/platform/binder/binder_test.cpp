// Local binders: lifetime, references, classes and transactions handed straight to the handler.
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <binder_host/binder_host.h>
#include <binder_host/testing.h>
#include <gtest/gtest.h>

#include "platform/raw_class.h"

namespace {

using raw::Binder;
using raw::Parcel;
using raw::Served;

// The null-call count asserted below is an exact number, so each test has to start from a fresh
// state and leave none behind.
class LocalBinderTest : public ::testing::Test {
 protected:
  void SetUp() override { ABinderHost_resetObservationForTesting(); }
  void TearDown() override { ABinderHost_resetObservationForTesting(); }
};

// The strong count goes 1, 2 (incStrong), 3 (promote), then back to 1 after two releases, and the
// last release destroys the object. The weak reference is held throughout without changing any of
// these numbers.
TEST_F(LocalBinderTest, LifetimeFollowsStrongReferencesAndWeakOnesNeverKeepItAlive) {
  // Must outlive the binder: its `destroyed` counter is read after the binder is gone.
  Served served;
  AIBinder* binder = AIBinder_new(raw::rawClass(), &served);
  ASSERT_NE(binder, nullptr);
  EXPECT_EQ(served.created, 1);
  EXPECT_EQ(AIBinder_getUserData(binder), &served);
  EXPECT_FALSE(AIBinder_isRemote(binder));
  EXPECT_TRUE(AIBinder_isAlive(binder));
  EXPECT_EQ(AIBinder_debugGetRefCount(binder), 1);

  raw::Weak weak(AIBinder_Weak_new(binder));
  ASSERT_NE(weak, nullptr);
  EXPECT_EQ(AIBinder_debugGetRefCount(binder), 1) << "a weak reference is not a strong one";

  AIBinder_incStrong(binder);
  EXPECT_EQ(AIBinder_debugGetRefCount(binder), 2);
  AIBinder* promoted = AIBinder_Weak_promote(weak.get());
  EXPECT_EQ(promoted, binder);
  EXPECT_EQ(AIBinder_debugGetRefCount(binder), 3);
  // `promoted` and `binder` are the same pointer, so these two calls give back the promoted
  // reference and the extra one from incStrong. The reference from AIBinder_new remains, which is
  // why nothing has been destroyed yet.
  AIBinder_decStrong(promoted);
  AIBinder_decStrong(binder);
  EXPECT_EQ(served.destroyed, 0);

  // This drops the count to 0. From here on `binder` dangles and only `weak` may be used.
  AIBinder_decStrong(binder);
  EXPECT_EQ(served.destroyed, 1) << "onDestroy runs with the last strong reference";
  EXPECT_EQ(AIBinder_Weak_promote(weak.get()), nullptr);
  EXPECT_EQ(AIBinder_Weak_promote(weak.get()), nullptr) << "a failed promote must not revive it";
  EXPECT_EQ(served.destroyed, 1);
}

// Each query on null answers with a neutral value: a null pointer, false, or -1 for the count,
// which no live binder in these tests reports.
TEST_F(LocalBinderTest, NullArgumentsAreHarmless) {
  EXPECT_EQ(AIBinder_new(nullptr, nullptr), nullptr);
  AIBinder_incStrong(nullptr);
  AIBinder_decStrong(nullptr);
  AIBinder_Weak_delete(nullptr);
  EXPECT_EQ(AIBinder_Weak_new(nullptr), nullptr);
  EXPECT_EQ(AIBinder_Weak_promote(nullptr), nullptr);
  EXPECT_EQ(AIBinder_debugGetRefCount(nullptr), -1);
  EXPECT_EQ(AIBinder_getClass(nullptr), nullptr);
  EXPECT_EQ(AIBinder_getUserData(nullptr), nullptr);
  EXPECT_FALSE(AIBinder_isRemote(nullptr));
  EXPECT_FALSE(AIBinder_isAlive(nullptr));
  // Null calls are counted per function name, and this test made exactly one null
  // AIBinder_decStrong call.
  EXPECT_EQ(ABinderHost_nullCallCountForTesting("AIBinder_decStrong"), 1u);
}

// Classes are compared by identity, not by descriptor: `same_descriptor` carries the same string
// as the binder's class but is a different class object, so it is refused.
TEST_F(LocalBinderTest, AssociateClassAcceptsOnlyTheBindersOwnClass) {
  // Static, so that each class is made once per process even if the test runs repeatedly.
  static AIBinder_Class* const same_descriptor = raw::plainClass(raw::kDescriptor);
  static AIBinder_Class* const other_descriptor = raw::plainClass("test.platform.IOther");
  Served served;
  Binder binder = raw::newBinder(&served);
  struct Case {
    const char* name;
    AIBinder* binder;
    const AIBinder_Class* clazz;
    bool associated;
  } const cases[] = {
      {"own class", binder.get(), raw::rawClass(), true},
      {"other class, same descriptor", binder.get(), same_descriptor, false},
      {"other descriptor", binder.get(), other_descriptor, false},
      {"null class", binder.get(), nullptr, false},
      {"null binder", nullptr, raw::rawClass(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AIBinder_associateClass(c.binder, c.clazz), c.associated) << c.name;
    // A refused association must leave the binder's class as it was. The null-binder row has no
    // class to check.
    if (c.binder != nullptr) {
      EXPECT_EQ(AIBinder_getClass(c.binder), raw::rawClass()) << c.name << ": class unchanged";
    }
  }
}

TEST_F(LocalBinderTest, PrepareTransactionWritesTheTokenAndTheHandlerSeesTheFirstArgument) {
  Served served;
  Binder binder = raw::newBinder(&served);
  Parcel in = raw::request(binder.get(), 41);
  ASSERT_NE(in, nullptr);

  // The token is the descriptor as a String record, before the argument.
  AParcel_setDataPosition(in.get(), 0);
  int32_t length = 0;
  ASSERT_EQ(AParcel_readInt32(in.get(), &length), STATUS_OK);
  // sizeof counts the terminating NUL, which the record's length leaves out.
  EXPECT_EQ(length, static_cast<int32_t>(sizeof raw::kDescriptor - 1));

  // The transaction takes over the request and deletes it, so the owning wrapper has to let go
  // first. The read position now stands just after the token's length, yet the handler must still
  // find the token and then 41, giving 42.
  AParcel* request = in.release();
  AParcel* out = nullptr;
  ASSERT_EQ(AIBinder_transact(binder.get(), raw::kAddOne, &request, &out, 0), STATUS_OK);
  Parcel reply(out);
  int32_t result = 0;
  ASSERT_EQ(AParcel_readInt32(reply.get(), &result), STATUS_OK) << "the reply is read from its start";
  EXPECT_EQ(result, 42);
}

TEST_F(LocalBinderTest, PrepareTransactionRefusesNulls) {
  Served served;
  Binder binder = raw::newBinder(&served);
  AParcel* in = nullptr;
  EXPECT_EQ(AIBinder_prepareTransaction(nullptr, &in), STATUS_UNEXPECTED_NULL);
  // A refused prepare leaves no parcel behind, so there is nothing to delete.
  EXPECT_EQ(in, nullptr);
  EXPECT_EQ(AIBinder_prepareTransaction(binder.get(), nullptr), STATUS_UNEXPECTED_NULL);
}

TEST_F(LocalBinderTest, ARequestWithoutTheTargetsTokenIsRefusedBeforeTheHandler) {
  static AIBinder_Class* const other = raw::plainClass("test.platform.IOther");
  Served served;
  Served other_served;
  Binder binder = raw::newBinder(&served);
  Binder other_binder = raw::newBinder(&other_served, other);

  // One request carries a well-formed token of another interface, the other only a bare integer.
  // Both must be refused with the same status.
  Parcel wrong_token = raw::request(other_binder.get(), 1);
  Parcel no_token(AParcel_create());
  ASSERT_EQ(AParcel_writeInt32(no_token.get(), 1), STATUS_OK);
  for (Parcel* parcel : {&wrong_token, &no_token}) {
    AParcel* in = parcel->release();
    AParcel* out = nullptr;
    EXPECT_EQ(AIBinder_transact(binder.get(), raw::kAddOne, &in, &out, 0), STATUS_BAD_TYPE);
    EXPECT_EQ(in, nullptr);
    EXPECT_EQ(out, nullptr);
  }
  // The status alone could have come from the handler; the zero count shows that it never ran.
  EXPECT_EQ(served.calls, 0);
}

// The token must be the class's descriptor exactly: a prefix, an empty or absent token, or
// one that only starts with it names another interface.
TEST_F(LocalBinderTest, ATokenThatOnlyComesCloseToTheDescriptorIsRefused) {
  Served served;
  Binder binder = raw::newBinder(&served);
  for (const raw::NearToken& c : raw::kNearTokens) {
    SCOPED_TRACE(c.name);
    AParcel* in = raw::requestWithToken(c.token, 1).release();
    ASSERT_NE(in, nullptr);
    AParcel* out = nullptr;
    EXPECT_EQ(AIBinder_transact(binder.get(), raw::kAddOne, &in, &out, 0), STATUS_BAD_TYPE);
    EXPECT_EQ(in, nullptr);
    EXPECT_EQ(out, nullptr);
  }
  EXPECT_EQ(served.calls, 0);
  // The refusals leave the binder usable: the same target still turns 1 into 2.
  int32_t result = 0;
  ASSERT_EQ(raw::addOne(binder.get(), 1, &result), STATUS_OK) << "the exact token still works";
  EXPECT_EQ(result, 2);
}

// Every path of AIBinder_transact deletes the request: a binder held by the request gets its
// reference back either way.
TEST_F(LocalBinderTest, TransactConsumesTheRequestOnEveryPath) {
  // `witness` shows whether the request was deleted. Its count is 1 while only the test holds it,
  // 2 once it is written into the request, and must be 1 again after the transaction, however that
  // ended.
  static AIBinder_Class* const other = raw::plainClass("test.platform.IOther");
  Served served;
  Served witness_served;
  Binder binder = raw::newBinder(&served);
  // Shares `served` with `binder`, so a call that reached either of them would show up in the
  // final count.
  Binder other_binder = raw::newBinder(&served, other);
  Binder witness = raw::newBinder(&witness_served);

  enum class Path { kSuccess, kNullBinder, kNullOut, kWrongToken, kInjected, kHandlerFails };
  struct Case {
    const char* name;
    Path path;
    binder_status_t expected;
  } const cases[] = {
      {"success", Path::kSuccess, STATUS_OK},
      {"null binder", Path::kNullBinder, STATUS_UNEXPECTED_NULL},
      {"null out", Path::kNullOut, STATUS_UNEXPECTED_NULL},
      {"wrong token", Path::kWrongToken, STATUS_BAD_TYPE},
      {"injected failure", Path::kInjected, STATUS_NO_MEMORY},
      {"handler fails", Path::kHandlerFails, STATUS_PERMISSION_DENIED},
  };
  for (const Case& c : cases) {
    // The wrong-token case prepares its request against the other binder but still sends it to
    // `binder`.
    AIBinder* token_of = c.path == Path::kWrongToken ? other_binder.get() : binder.get();
    AParcel* in = nullptr;
    ASSERT_EQ(AIBinder_prepareTransaction(token_of, &in), STATUS_OK);
    ASSERT_EQ(AParcel_writeStrongBinder(in, witness.get()), STATUS_OK);
    ASSERT_EQ(AIBinder_debugGetRefCount(witness.get()), 2) << c.name;
    // Armed only after the request is built, and for one call, so the handler-failure case that
    // follows gets its own status and not the injected one.
    if (c.path == Path::kInjected) {
      ASSERT_TRUE(ABinderHost_failCallForTesting("AIBinder_transact", STATUS_NO_MEMORY, 1));
    }
    // Set anew for every case, so that a failure chosen for one does not carry over to the next.
    served.result = c.path == Path::kHandlerFails ? STATUS_PERMISSION_DENIED : STATUS_OK;
    AParcel* out = nullptr;
    AIBinder* target = c.path == Path::kNullBinder ? nullptr : binder.get();
    AParcel** out_arg = c.path == Path::kNullOut ? nullptr : &out;
    EXPECT_EQ(AIBinder_transact(target, raw::kReturn, &in, out_arg, 0), c.expected) << c.name;
    EXPECT_EQ(in, nullptr) << c.name;
    EXPECT_EQ(AIBinder_debugGetRefCount(witness.get()), 1) << c.name << ": request not deleted";
    // A reply exists only on success. On the null-out path `out` was never passed, so it keeps its
    // null.
    EXPECT_EQ(out != nullptr, c.path == Path::kSuccess) << c.name;
    AParcel_delete(out);
  }
  EXPECT_EQ(served.calls, 2) << "only the success and handler-failure paths reach the handler";

  // Here the pointer to the request is itself null, so there is no request to consume and only the
  // status can be checked.
  AParcel* out = nullptr;
  EXPECT_EQ(AIBinder_transact(binder.get(), raw::kReturn, nullptr, &out, 0),
            STATUS_UNEXPECTED_NULL);
}

// The handler's own status comes back from the one-way call itself, so the handler has run by the
// time the call returns. Only the reply is missing: `out` stays null even when the result is
// STATUS_OK.
TEST_F(LocalBinderTest, OneWayCallsGetNoReplyButTheHandlersResult) {
  Served served;
  Binder binder = raw::newBinder(&served);
  for (binder_status_t result : {STATUS_OK, STATUS_UNKNOWN_TRANSACTION}) {
    served.result = result;
    AParcel* in = raw::request(binder.get(), 0).release();
    AParcel* out = nullptr;
    EXPECT_EQ(AIBinder_transact(binder.get(), raw::kReturn, &in, &out, FLAG_ONEWAY), result);
    EXPECT_EQ(out, nullptr);
  }
  EXPECT_EQ(served.calls, 2);
}

TEST_F(LocalBinderTest, DumpAndShellCommandReachTheClassCallbacks) {
  static AIBinder_Class* const plain = raw::plainClass("test.platform.IPlain");
  Served served;
  Binder binder = raw::newBinder(&served);
  Binder without_callbacks = raw::newBinder(&served, plain);
  const char* args[] = {"--all", "-v"};

  raw::Pipe dump_out;
  EXPECT_EQ(AIBinder_dump(binder.get(), dump_out.writeEnd(), args, 2), STATUS_OK);
  EXPECT_EQ(dump_out.drain(), "dump:--all -v");

  raw::Pipe in;
  raw::Pipe out;
  raw::Pipe err;
  // Written before the command runs, so the byte the handler echoes is already waiting in the
  // pipe.
  raw::writeAll(in.writeEnd(), "i");
  // The count of 1 hides "-v" from the handler, so the expected output ends at "--all".
  EXPECT_EQ(ABinderHost_shellCommandForTesting(binder.get(), in.readEnd(), out.writeEnd(),
                                               err.writeEnd(), args, 1),
            STATUS_OK);
  EXPECT_EQ(out.drain(), "shell:i:--all");
  EXPECT_EQ(err.drain(), "err");

  raw::Pipe unused;
  // A class without callbacks treats the two calls differently: dump succeeds and writes nothing,
  // while a shell command is an invalid operation.
  EXPECT_EQ(AIBinder_dump(without_callbacks.get(), unused.writeEnd(), nullptr, 0), STATUS_OK);
  EXPECT_EQ(ABinderHost_shellCommandForTesting(without_callbacks.get(), -1, -1, -1, nullptr, 0),
            STATUS_INVALID_OPERATION);
  EXPECT_EQ(unused.drain(), "");

  EXPECT_EQ(AIBinder_dump(nullptr, unused.readEnd(), nullptr, 0), STATUS_UNEXPECTED_NULL);
  // Null arguments are refused only when the count says there should be some: the call above with
  // null and 0 is accepted, null and 1 is not.
  EXPECT_EQ(AIBinder_dump(binder.get(), unused.readEnd(), nullptr, 1), STATUS_UNEXPECTED_NULL);
  // The call below has a valid binder and a valid empty argument list, so the timeout can only
  // come from the injected failure.
  ASSERT_TRUE(ABinderHost_failCallForTesting("AIBinder_dump", STATUS_TIMED_OUT, 1));
  EXPECT_EQ(AIBinder_dump(binder.get(), dump_out.readEnd(), nullptr, 0), STATUS_TIMED_OUT);
}

}  // namespace
