// IDebugManager end to end: a proxy on a loopback remote binder, a served object on the other
// end, and both sides of the wire seen through hand-made requests and a bare server.
#include <aidl/com/orvane/face/debug/IDebugManager.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "interfaces/interface_test_support.h"

namespace {

using ::aidl::com::orvane::face::debug::BnDebugManager;
using ::aidl::com::orvane::face::debug::IDebugManager;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace facedebug_test;

using Blob = std::vector<uint8_t>;
using NullableBlob = std::optional<Blob>;

// What one call delivered to the implementation.
struct Received {
  std::string method;
  std::optional<int32_t> user_id;  // absent for the global methods
  std::optional<Blob> overrides;   // present for the set methods
  // Memberwise equality lets ElementsAre check a whole call at once: a wrong method, user or blob,
  // or one call too many, fails the same assertion.
  bool operator==(const Received&) const = default;
};

// GoogleTest finds this by argument-dependent lookup when an assertion fails. Blobs are shown by
// size only, so a set call for INT32_MIN with {0x80} prints as "setUserOverrides(-2147483648, 1
// bytes)", and an absent field prints as "-".
void PrintTo(const Received& r, std::ostream* os) {
  *os << r.method << "(" << (r.user_id ? std::to_string(*r.user_id) : "-") << ", "
      << (r.overrides ? std::to_string(r.overrides->size()) + " bytes" : "-") << ")";
}

// Records every call and answers with what the test chose.
class FakeManager : public BnDebugManager {
 public:
  // Calls in order of arrival, including those answered with an error, because record() appends
  // before it picks the answer.
  std::vector<Received> received;
  bool flag = false;                 // the answer of the set and clear methods
  NullableBlob blob;                 // the answer of the get methods
  // Takes precedence over the fields around it: with an error set, record() returns before it
  // looks at the result.
  int32_t service_error = 0;         // non-zero: answer with this service-specific error
  bool leaves_result_alone = false;  // answer OK without touching the result

  // Each override packs its inputs into a Received and leaves the answer to record(). The blob is
  // copied there, so the record stays valid after the caller's argument is gone.
  ndk::ScopedStatus setOverrides(const Blob& b, bool* r) override {
    return record({"setOverrides", std::nullopt, b}, r);
  }
  ndk::ScopedStatus getOverrides(NullableBlob* r) override {
    return record({"getOverrides", std::nullopt, std::nullopt}, r);
  }
  ndk::ScopedStatus clearOverrides(bool* r) override {
    return record({"clearOverrides", std::nullopt, std::nullopt}, r);
  }
  ndk::ScopedStatus setUserOverrides(int32_t u, const Blob& b, bool* r) override {
    return record({"setUserOverrides", u, b}, r);
  }
  ndk::ScopedStatus getUserOverrides(int32_t u, NullableBlob* r) override {
    return record({"getUserOverrides", u, std::nullopt}, r);
  }
  ndk::ScopedStatus clearUserOverrides(int32_t u, bool* r) override {
    return record({"clearUserOverrides", u, std::nullopt}, r);
  }
  ndk::ScopedStatus setCombinedOverrides(int32_t u, const Blob& b, bool* r) override {
    return record({"setCombinedOverrides", u, b}, r);
  }
  ndk::ScopedStatus getCombinedOverrides(int32_t u, NullableBlob* r) override {
    return record({"getCombinedOverrides", u, std::nullopt}, r);
  }
  ndk::ScopedStatus clearCombinedOverrides(int32_t u, bool* r) override {
    return record({"clearCombinedOverrides", u, std::nullopt}, r);
  }
  // Local answers that differ from the wire's, to show that the handler does not ask them.
  ndk::ScopedStatus getInterfaceVersion(int32_t* r) override {
    *r = 99;
    return ndk::ScopedStatus(AStatus_newOk());
  }
  ndk::ScopedStatus getInterfaceHash(std::string* r) override {
    *r = "local";
    return ndk::ScopedStatus(AStatus_newOk());
  }

 private:
  // Result is deduced from the out-pointer: bool for the set and clear methods, NullableBlob for
  // the get methods.
  template <typename Result>
  ndk::ScopedStatus record(Received call, Result* result) {
    // Recording comes first so that a call answered with an error still counts as delivered.
    received.push_back(std::move(call));
    if (service_error != 0) return serviceError(service_error);
    if (!leaves_result_alone) {
      // This has to be a compile-time choice: a bool cannot be assigned from the blob nor the blob
      // from a bool, so the branch not taken must be discarded for each Result.
      if constexpr (std::is_same_v<Result, bool>) {
        *result = flag;
      } else {
        *result = blob;
      }
    }
    return ndk::ScopedStatus(AStatus_newOk());
  }
};

// Decides the shape on the wire: only kSet carries a blob in the request, and only kGet answers
// with a nullable blob, while the other two answer with a bool.
enum class Kind { kSet, kGet, kClear };

// One method of the interface: its wire code and how to call it with a row's inputs.
struct Method {
  const char* name;
  transaction_code_t code;
  bool per_user;
  Kind kind;
  // One signature for all nine methods. Each lambda uses only the inputs and the out-pointer its
  // method has, so a test passes both results and then checks the one that fits the kind.
  std::function<ndk::ScopedStatus(IDebugManager&, int32_t, const Blob&, bool*, NullableBlob*)> call;
};

// Drives every ManagerMethodTest and the unreadable-input test. The codes 1 to 9 are written out
// rather than taken from the interface, so a renumbered method fails here. A tenth method needs a
// row, and code 10 must then leave the list of unknown codes below.
const Method kMethods[] = {
    {"setOverrides", 1, false, Kind::kSet,
     [](IDebugManager& m, int32_t, const Blob& b, bool* f, NullableBlob*) {
       return m.setOverrides(b, f);
     }},
    {"getOverrides", 2, false, Kind::kGet,
     [](IDebugManager& m, int32_t, const Blob&, bool*, NullableBlob* o) {
       return m.getOverrides(o);
     }},
    {"clearOverrides", 3, false, Kind::kClear,
     [](IDebugManager& m, int32_t, const Blob&, bool* f, NullableBlob*) {
       return m.clearOverrides(f);
     }},
    {"setUserOverrides", 4, true, Kind::kSet,
     [](IDebugManager& m, int32_t u, const Blob& b, bool* f, NullableBlob*) {
       return m.setUserOverrides(u, b, f);
     }},
    {"getUserOverrides", 5, true, Kind::kGet,
     [](IDebugManager& m, int32_t u, const Blob&, bool*, NullableBlob* o) {
       return m.getUserOverrides(u, o);
     }},
    {"clearUserOverrides", 6, true, Kind::kClear,
     [](IDebugManager& m, int32_t u, const Blob&, bool* f, NullableBlob*) {
       return m.clearUserOverrides(u, f);
     }},
    {"setCombinedOverrides", 7, true, Kind::kSet,
     [](IDebugManager& m, int32_t u, const Blob& b, bool* f, NullableBlob*) {
       return m.setCombinedOverrides(u, b, f);
     }},
    {"getCombinedOverrides", 8, true, Kind::kGet,
     [](IDebugManager& m, int32_t u, const Blob&, bool*, NullableBlob* o) {
       return m.getCombinedOverrides(u, o);
     }},
    {"clearCombinedOverrides", 9, true, Kind::kClear,
     [](IDebugManager& m, int32_t u, const Blob&, bool* f, NullableBlob*) {
       return m.clearCombinedOverrides(u, f);
     }},
};

// Without this GoogleTest would print a row as a dump of its raw bytes.
void PrintTo(const Method& m, std::ostream* os) { *os << m.name; }

// What FakeManager should have recorded for a row. Inputs the method does not take are dropped:
// for user 1234 and blob {9, 8}, getOverrides expects neither, clearUserOverrides only the user,
// and setUserOverrides both.
Received expectedCall(const Method& m, int32_t user, const Blob& overrides) {
  return {m.name, m.per_user ? std::optional<int32_t>(user) : std::nullopt,
          m.kind == Kind::kSet ? std::optional<Blob>(overrides) : std::nullopt};
}

class ManagerMethodTest : public ::testing::TestWithParam<Method> {
 protected:
  // Runs after the members below are built, so whatever making the binder and the proxy left in
  // the log is not counted.
  void SetUp() override { ABinderHost_resetObservationForTesting(); }

  // The order of these members matters, since each is initialised from the one before it. They are
  // destroyed in reverse, the proxy first.
  std::shared_ptr<FakeManager> fake = ndk::SharedRefBase::create<FakeManager>();
  ndk::SpAIBinder remote = remoteOf(fake->asBinder());
  std::shared_ptr<IDebugManager> proxy = IDebugManager::fromBinder(remote);
};

TEST_P(ManagerMethodTest, CarriesInputsAndResultWithItsCodeAndFlags) {
  const Method& m = GetParam();
  ASSERT_NE(proxy, nullptr);
  ASSERT_TRUE(proxy->isRemote());
  struct Case {
    int32_t user;
    Blob overrides;
    bool flag;
    NullableBlob blob;
  };
  // Together the rows cover both ends of the user id range, an empty and a filled input blob, and
  // the three states of a get result: absent, present but empty, and filled. Absent and empty must
  // stay distinct across the wire.
  const Case cases[] = {
      {-1, {}, true, std::nullopt},
      {0, allByteValues(), false, Blob{}},
      {INT32_MIN, {0x80}, true, allByteValues()},
      {INT32_MAX, {0x00, 0xff}, false, Blob{0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    // The fake and the log serve all four rows, so both are emptied for each one. Otherwise the
    // expectations of exactly one call and one transaction would fail from the second row on.
    fake->received.clear();
    fake->flag = c.flag;
    fake->blob = c.blob;
    ABinderHost_resetObservationForTesting();
    // Starts as the opposite of the expected answer, so a proxy that never writes its result
    // cannot pass by luck.
    bool flag = !c.flag;
    NullableBlob blob = Blob{0xee};  // differs from every answer

    ndk::ScopedStatus status = m.call(*proxy, c.user, c.overrides, &flag, &blob);

    ASSERT_TRUE(AStatus_isOk(status.get()));
    EXPECT_THAT(fake->received, ElementsAre(expectedCall(m, c.user, c.overrides)));
    if (m.kind == Kind::kGet) {
      EXPECT_EQ(blob, c.blob);
    } else {
      EXPECT_EQ(flag, c.flag);
    }
    std::vector<ABinderHost_Transaction> log = transactions();
    // Must be an ASSERT, because the lines below index log[0].
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].target, remote.get());
    EXPECT_EQ(log[0].code, m.code);
    EXPECT_EQ(log[0].flags, kTwoWayFlags);
  }
}

TEST_P(ManagerMethodTest, ErrorStatusArrivesAsSentAndLeavesTheResult) {
  const Method& m = GetParam();
  fake->service_error = 42;
  // The fake's answers differ from the values the caller starts with, so a result that slipped
  // through beside the error would show.
  fake->flag = false;
  fake->blob = Blob{1};
  bool flag = true;
  NullableBlob blob = Blob{0xee};

  // The rows that take no user or no blob ignore the 3 and the {7}.
  ndk::ScopedStatus status = m.call(*proxy, 3, {7}, &flag, &blob);

  EXPECT_EQ(AStatus_getExceptionCode(status.get()), EX_SERVICE_SPECIFIC);
  EXPECT_EQ(AStatus_getServiceSpecificError(status.get()), 42);
  EXPECT_EQ(fake->received.size(), 1u);
  // An error leaves the caller's variables as they were: still true, and still the single byte
  // 0xee.
  EXPECT_TRUE(flag);
  EXPECT_EQ(blob, Blob{0xee});
}

TEST_P(ManagerMethodTest, ResultLeftAloneByTheImplementationArrivesEmpty) {
  const Method& m = GetParam();
  // The fake answers OK but never writes through its out-pointer, so what arrives is the value the
  // result had before the call: false for a flag, absent for a blob. The caller's true and 0xee
  // must be overwritten by it.
  fake->leaves_result_alone = true;
  bool flag = true;
  NullableBlob blob = Blob{0xee};

  ndk::ScopedStatus status = m.call(*proxy, 3, {7}, &flag, &blob);

  ASSERT_TRUE(AStatus_isOk(status.get()));
  if (m.kind == Kind::kGet) {
    EXPECT_EQ(blob, std::nullopt);
  } else {
    EXPECT_FALSE(flag);
  }
}

// The proxy's request and its reading of the reply, against a bare server.
TEST_P(ManagerMethodTest, ProxyWritesInputsInOrderAndReadsTheReply) {
  const Method& m = GetParam();
  transaction_code_t code = 0;
  // Stays absent unless the server really reads a user id, which is also what the global methods
  // expect.
  std::optional<int32_t> user;
  NullableBlob overrides;
  bool request_consumed = false;
  // The handler captures the locals above by reference, so they are declared before the server and
  // outlive it.
  RawServer server(IDebugManager::descriptor,
                   [&](transaction_code_t c, const AParcel* in, AParcel* out) {
                     code = c;
                     // Reads in wire order, the user id before the blob. A proxy that wrote them
                     // the other way round would fail here.
                     if (m.per_user) {
                       int32_t value = 0;
                       if (AParcel_readInt32(in, &value) == STATUS_OK) user = value;
                     }
                     if (m.kind == Kind::kSet) {
                       EXPECT_EQ(readRawBytes(in, &overrides), STATUS_OK);
                     }
                     // Taken after the last expected input, so anything more that the proxy
                     // appended would show.
                     request_consumed = fullyRead(in);
                     // The status header goes ahead of the result. If writing it fails, that code
                     // becomes the outcome of the transaction.
                     if (binder_status_t rc = writeOkHeader(out); rc != STATUS_OK) return rc;
                     if (m.kind == Kind::kGet) {
                       const int8_t bytes[] = {1, 2, 3};
                       return AParcel_writeByteArray(out, bytes, 3);
                     }
                     return AParcel_writeBool(out, true);
                   });
  {
    // The inner block releases the proxy before the server is destroyed.
    std::shared_ptr<IDebugManager> bare = IDebugManager::fromBinder(server.remote());
    ASSERT_NE(bare, nullptr);
    bool flag = false;
    NullableBlob blob;

    ndk::ScopedStatus status = m.call(*bare, -77, allByteValues(), &flag, &blob);

    ASSERT_TRUE(AStatus_isOk(status.get()));
    EXPECT_EQ(code, m.code);
    EXPECT_EQ(user, m.per_user ? std::optional<int32_t>(-77) : std::nullopt);
    EXPECT_EQ(overrides, m.kind == Kind::kSet ? NullableBlob(allByteValues()) : std::nullopt);
    EXPECT_TRUE(request_consumed);
    if (m.kind == Kind::kGet) {
      // The extra parentheses keep the macro from splitting its arguments at the commas inside the
      // braces.
      EXPECT_EQ(blob, (Blob{1, 2, 3}));
    } else {
      EXPECT_TRUE(flag);
    }
  }
}

// The handler's reading of a hand-made request and the reply it writes.
TEST_P(ManagerMethodTest, HandlerReadsInputsAndWritesHeaderThenResult) {
  const Method& m = GetParam();
  fake->flag = true;
  fake->blob = Blob{4, 5};
  Parcel reply;

  binder_status_t rc = rawTransact(
      remote, IDebugManager::descriptor, m.code,
      [&](AParcel* in) {
        // Builds the request by hand with only the inputs the method has, in the order the proxy
        // test reads them.
        if (m.per_user) AParcel_writeInt32(in, 1234);
        if (m.kind == Kind::kSet) {
          const int8_t bytes[] = {9, 8};
          AParcel_writeByteArray(in, bytes, 2);
        }
        return STATUS_OK;
      },
      &reply);

  ASSERT_EQ(rc, STATUS_OK);
  EXPECT_THAT(fake->received, ElementsAre(expectedCall(m, 1234, Blob{9, 8})));
  bool ok = false;
  // The header has to be read first, since the result sits behind it in the same parcel.
  ASSERT_EQ(readHeader(reply.get(), &ok), STATUS_OK);
  EXPECT_TRUE(ok);
  if (m.kind == Kind::kGet) {
    NullableBlob blob;
    ASSERT_EQ(readRawBytes(reply.get(), &blob), STATUS_OK);
    EXPECT_EQ(blob, (Blob{4, 5}));
  } else {
    bool flag = false;
    ASSERT_EQ(AParcel_readBool(reply.get(), &flag), STATUS_OK);
    EXPECT_TRUE(flag);
  }
  // Nothing may follow the result.
  EXPECT_TRUE(fullyRead(reply.get()));
}

TEST_P(ManagerMethodTest, HandlerSendsOnlyTheHeaderAfterAnError) {
  const Method& m = GetParam();
  fake->service_error = 5;
  Parcel reply;

  binder_status_t rc = rawTransact(
      remote, IDebugManager::descriptor, m.code,
      [&](AParcel* in) {
        if (m.per_user) AParcel_writeInt32(in, 1);
        // Length 0 makes a blob that is present but empty, so the request is valid and reaches the
        // implementation. Length -1 would mark it absent, and a set method would refuse it before
        // the fake could answer with its error.
        if (m.kind == Kind::kSet) AParcel_writeByteArray(in, nullptr, 0);
        return STATUS_OK;
      },
      &reply);

  // The transaction itself succeeds; the error travels inside the reply, in its header.
  ASSERT_EQ(rc, STATUS_OK);
  bool ok = true;
  ASSERT_EQ(readHeader(reply.get(), &ok), STATUS_OK);
  EXPECT_FALSE(ok);
  // The fake's result is not sent after the error, so the header is all there is to read.
  EXPECT_TRUE(fullyRead(reply.get()));
}

INSTANTIATE_TEST_SUITE_P(AllMethods, ManagerMethodTest, ::testing::ValuesIn(kMethods),
                         [](const ::testing::TestParamInfo<Method>& info) {
                           // GoogleTest wants unique names of letters, digits and underscores
                           // here, which the method names satisfy.
                           return std::string(info.param.name);
                         });

// For tests that run once rather than per method. They send hand-made requests to the remote
// binder, so no proxy is needed.
class ManagerHandlerTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeManager> fake = ndk::SharedRefBase::create<FakeManager>();
  ndk::SpAIBinder remote = remoteOf(fake->asBinder());
};

TEST_F(ManagerHandlerTest, UnknownCodesGetUnknownTransactionWithoutACall) {
  // The codes 0 and 10 lie right next to the valid range of 1 to 9, so an off-by-one in the
  // dispatch would show.
  for (transaction_code_t code : {0u, 10u, 16777213u}) {
    SCOPED_TRACE(code);
    Parcel reply;
    EXPECT_EQ(rawTransact(remote, IDebugManager::descriptor, code, writeNothing, &reply),
              STATUS_UNKNOWN_TRANSACTION);
  }
  EXPECT_THAT(fake->received, IsEmpty());
}

// A request whose inputs cannot be read fails with the reader's code, without a call. For
// the set methods that includes a blob marked absent.
TEST_F(ManagerHandlerTest, UnreadableInputsAreRefusedWithoutACall) {
  for (const Method& m : kMethods) {
    // This skips getOverrides and clearOverrides, for which an empty request is already complete.
    if (!m.per_user && m.kind != Kind::kSet) continue;  // nothing to read
    SCOPED_TRACE(m.name);
    Parcel reply;
    // An empty request fails at the first input: the user id for the per-user methods, the blob
    // for setOverrides.
    EXPECT_EQ(rawTransact(remote, IDebugManager::descriptor, m.code, writeNothing, &reply),
              STATUS_NOT_ENOUGH_DATA);
    if (m.kind == Kind::kSet) {
      binder_status_t rc = rawTransact(
          remote, IDebugManager::descriptor, m.code,
          [&](AParcel* in) {
            // A valid user id comes first, so that the absent blob is what makes the request fail.
            if (m.per_user) AParcel_writeInt32(in, 1);
            return AParcel_writeByteArray(in, nullptr, -1);
          },
          &reply);
      EXPECT_NE(rc, STATUS_OK);
    }
  }
  EXPECT_THAT(fake->received, IsEmpty());
}

// The wire answers 4 and the hash whatever the implementation's own meta methods say.
TEST_F(ManagerHandlerTest, MetaTransactionsAreAnsweredByTheHandler) {
  Parcel reply;
  ASSERT_EQ(rawTransact(remote, IDebugManager::descriptor, kVersionCode, writeNothing, &reply),
            STATUS_OK);
  bool ok = false;
  ASSERT_EQ(readHeader(reply.get(), &ok), STATUS_OK);
  EXPECT_TRUE(ok);
  int32_t version = 0;
  ASSERT_EQ(AParcel_readInt32(reply.get(), &version), STATUS_OK);
  // The fake's own getInterfaceVersion would have said 99, and its getInterfaceHash "local".
  EXPECT_EQ(version, 4);

  ASSERT_EQ(rawTransact(remote, IDebugManager::descriptor, kHashCode, writeNothing, &reply),
            STATUS_OK);
  ASSERT_EQ(readHeader(reply.get(), &ok), STATUS_OK);
  EXPECT_TRUE(ok);
  std::optional<std::string> hash;
  ASSERT_EQ(readRawString(reply.get(), &hash), STATUS_OK);
  EXPECT_EQ(hash, kHash);
  EXPECT_TRUE(fullyRead(reply.get()));
}

}  // namespace
