// The proxy's call path, on BpDebugManager against a bare server that answers whatever the
// test scripts: platform failures at each step, the fallback to the default implementation,
// and the version and hash caches.
#include <aidl/com/orvane/face/debug/IDebugManager.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "interfaces/interface_test_support.h"

namespace {

using ::aidl::com::orvane::face::debug::IDebugManager;
using ::aidl::com::orvane::face::debug::IDebugManagerDefault;
using namespace facedebug_test;

using NullableBlob = std::optional<std::vector<uint8_t>>;

// A default implementation that answers clearUserOverrides and the meta methods itself.
class AnsweringDefault : public IDebugManagerDefault {
 public:
  // Records each userId the fallback is given, so a test can show both that the fallback ran and
  // that it got the caller's own argument.
  std::vector<int32_t> cleared;
  ndk::ScopedStatus clearUserOverrides(int32_t userId, bool* result) override {
    cleared.push_back(userId);
    *result = true;
    // No server handler in these tests sends 9, so a caller that sees 9 together with a true
    // result knows that both the status and the out value came from here.
    return serviceError(9);
  }
};

// Members are initialised in declaration order, which matters here: the server's lambda reads
// answer and server_calls, and proxy needs server.remote(). Moving proxy above server would use a
// server that does not exist yet.
class ProxyCallTest : public ::testing::Test {
 protected:
  // Runs after the member initialisers, so the transaction log starts empty even if building the
  // proxy had left something in it.
  void SetUp() override { ABinderHost_resetObservationForTesting(); }
  // default_impl cannot be set back to null through setDefaultImpl.
  void TearDown() override {
    ABinderHost_resetObservationForTesting();
    // default_impl is static and outlives the fixture. Left set, it would answer in a later test
    // that expects an unknown transaction to come back without a fallback.
    IDebugManager::default_impl.reset();
  }

  // What the server answers; by default an OK header and `true`.
  RawServer::Handler answer = [](transaction_code_t, const AParcel*, AParcel* out) {
    // The proxy reads the status header before the value, so the handler must write them in that
    // order. What the handler returns becomes the result of the transaction itself, which is
    // separate from the status in the header.
    if (binder_status_t rc = writeOkHeader(out); rc != STATUS_OK) return rc;
    return AParcel_writeBool(out, true);
  };
  std::atomic<int> server_calls{0};  // the server may run on several threads
  // The lambda looks up answer at each call, so a test can assign a new handler after the proxy
  // was built. Nothing guards that assignment, so it has to happen while no call is running.
  RawServer server{IDebugManager::descriptor,
                   [this](transaction_code_t code, const AParcel* in, AParcel* out) {
                     ++server_calls;
                     return answer(code, in, out);
                   }};
  std::shared_ptr<IDebugManager> proxy = IDebugManager::fromBinder(server.remote());
};

// The rows follow the order of the call: prepare, write the integer, write the bytes, transact,
// read the header, read the result. The two booleans say how far the call gets before the injected
// failure ends it.
TEST_F(ProxyCallTest, EachFailingStepEndsTheCallWithItsCode) {
  struct Case {
    const char* function;
    binder_status_t code;
    bool transacts;
    bool reaches_server;
  };
  const Case cases[] = {
      {"AIBinder_prepareTransaction", STATUS_NO_MEMORY, false, false},
      {"AParcel_writeInt32", STATUS_NO_MEMORY, false, false},
      {"AParcel_writeByteArray", STATUS_BAD_VALUE, false, false},
      {"AIBinder_transact", STATUS_DEAD_OBJECT, true, false},
      {"AParcel_readStatusHeader", STATUS_BAD_TYPE, true, true},
      {"AParcel_readBool", STATUS_NOT_ENOUGH_DATA, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    ABinderHost_resetObservationForTesting();
    server_calls = 0;
    // ASSERT rather than EXPECT: if the failure could not be armed, the call would succeed and the
    // checks below would say nothing about the step.
    ASSERT_TRUE(ABinderHost_failCallForTesting(c.function, c.code, 1));
    bool flag = false;

    ndk::ScopedStatus status = proxy->setUserOverrides(3, {1, 2}, &flag);

    EXPECT_EQ(AStatus_getExceptionCode(status.get()), EX_TRANSACTION_FAILED);
    EXPECT_EQ(codeOf(status), c.code);
    // The server answers true, so a flag that is still false shows that the reply's value did not
    // get through, even in the two rows where the server ran.
    EXPECT_FALSE(flag);
    // The log counts attempts, not deliveries. The AIBinder_transact row therefore expects one
    // transaction here and zero server calls on the next line.
    EXPECT_EQ(transactions().size(), c.transacts ? 1u : 0u);
    EXPECT_EQ(server_calls.load(), c.reaches_server ? 1 : 0);
  }
}

TEST_F(ProxyCallTest, UnknownTransactionWithoutDefaultIsReturned) {
  answer = [](transaction_code_t, const AParcel*, AParcel*) { return STATUS_UNKNOWN_TRANSACTION; };
  bool flag = false;

  ndk::ScopedStatus status = proxy->clearUserOverrides(5, &flag);

  EXPECT_EQ(codeOf(status), STATUS_UNKNOWN_TRANSACTION);
  EXPECT_FALSE(flag);
  // One transaction means that the proxy did not try again after the refusal.
  EXPECT_EQ(transactions().size(), 1u);
}

// The server refuses the call with 5, the proxy then calls the fallback with the same 5, and the
// fallback records it, writes true and answers error 9. Each of these values is checked below.
TEST_F(ProxyCallTest, UnknownTransactionFallsBackToTheDefaultWithTheCallersArguments) {
  answer = [](transaction_code_t, const AParcel*, AParcel*) { return STATUS_UNKNOWN_TRANSACTION; };
  // The test keeps its own reference, so it can still read cleared after the call.
  auto fallback = ndk::SharedRefBase::create<AnsweringDefault>();
  ASSERT_TRUE(IDebugManager::setDefaultImpl(fallback));
  bool flag = false;

  ndk::ScopedStatus status = proxy->clearUserOverrides(5, &flag);

  EXPECT_EQ(AStatus_getServiceSpecificError(status.get()), 9);
  EXPECT_TRUE(flag);
  EXPECT_EQ(fallback->cleared, std::vector<int32_t>{5});
  EXPECT_EQ(server_calls.load(), 1);
}

// Only STATUS_UNKNOWN_TRANSACTION selects the fallback: a dead or failing transport is the
// caller's to hear, not something a default implementation may answer for.
TEST_F(ProxyCallTest, TransportFailureIsReturnedWithoutFallback) {
  auto fallback = ndk::SharedRefBase::create<AnsweringDefault>();
  ASSERT_TRUE(IDebugManager::setDefaultImpl(fallback));
  for (binder_status_t code : {STATUS_DEAD_OBJECT, STATUS_FAILED_TRANSACTION, STATUS_NO_MEMORY}) {
    SCOPED_TRACE(code);
    ASSERT_TRUE(ABinderHost_failCallForTesting("AIBinder_transact", code, 1));
    bool flag = false;

    ndk::ScopedStatus status = proxy->clearUserOverrides(5, &flag);

    EXPECT_EQ(codeOf(status), code);
    EXPECT_FALSE(flag);
  }
  EXPECT_TRUE(fallback->cleared.empty());
  // The injected failure ends the transaction before delivery. Together with the empty cleared
  // list this shows that neither side answered and that the code came from the transport.
  EXPECT_EQ(server_calls.load(), 0);
}

TEST_F(ProxyCallTest, DefaultClassAnswersUnknownTransactionAndLeavesTheResult) {
  answer = [](transaction_code_t, const AParcel*, AParcel*) { return STATUS_UNKNOWN_TRANSACTION; };
  ASSERT_TRUE(IDebugManager::setDefaultImpl(ndk::SharedRefBase::create<IDebugManagerDefault>()));
  // Starts with a value, so that a default which emptied the optional or wrote another blob would
  // be noticed.
  NullableBlob blob = std::vector<uint8_t>{7};

  ndk::ScopedStatus status = proxy->getUserOverrides(5, &blob);

  EXPECT_EQ(codeOf(status), STATUS_UNKNOWN_TRANSACTION);
  EXPECT_EQ(blob, std::vector<uint8_t>{7});
}

// Only the transaction's own result selects the fallback, not an error in the reply.
TEST_F(ProxyCallTest, ErrorInTheStatusHeaderIsReturnedAsSentWithoutFallback) {
  auto fallback = ndk::SharedRefBase::create<AnsweringDefault>();
  ASSERT_TRUE(IDebugManager::setDefaultImpl(fallback));
  struct Case {
    const char* name;
    // A factory rather than a ready status, because each AStatus has one owner that deletes it:
    // one is made for the server's reply and another for the expected value.
    std::function<AStatus*()> make;
  };
  // The first row carries the very code that selects the fallback, but inside the header. The
  // handler returns the result of writing that header, which is STATUS_OK, so the transaction
  // counts as answered and the code goes to the caller.
  const Case cases[] = {
      {"unknown transaction", [] { return AStatus_fromStatus(STATUS_UNKNOWN_TRANSACTION); }},
      {"service error", [] { return AStatus_fromServiceSpecificError(77); }},
      {"exception", [] { return AStatus_fromExceptionCode(EX_ILLEGAL_ARGUMENT); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Holds c by reference, so this handler may be called only during the current pass; the next
    // pass assigns a new one before its call.
    answer = [&](transaction_code_t, const AParcel*, AParcel* out) {
      ndk::ScopedStatus error(c.make());
      return AParcel_writeStatusHeader(out, error.get());
    };
    ndk::ScopedStatus expected(c.make());
    bool flag = false;

    ndk::ScopedStatus status = proxy->clearUserOverrides(5, &flag);

    // All three accessors are compared because each row shows in a different one: 77 is visible in
    // the service-specific error, for example, and STATUS_UNKNOWN_TRANSACTION in the status code.
    EXPECT_EQ(AStatus_getExceptionCode(status.get()), AStatus_getExceptionCode(expected.get()));
    EXPECT_EQ(AStatus_getServiceSpecificError(status.get()),
              AStatus_getServiceSpecificError(expected.get()));
    EXPECT_EQ(codeOf(status), codeOf(expected));
    EXPECT_FALSE(flag);
  }
  EXPECT_TRUE(fallback->cleared.empty());
}

// A default that, in the middle of its own fallback call, is replaced and so released by
// default_impl: the fallback's own reference keeps it alive until the call is over.
TEST_F(ProxyCallTest, DefaultReplacedDuringItsFallbackLivesUntilTheCallEnds) {
  answer = [](transaction_code_t, const AParcel*, AParcel*) { return STATUS_UNKNOWN_TRANSACTION; };
  class SelfReplacing : public IDebugManagerDefault {
   public:
    // The flags live in the test and are reached by pointer, since a member of the object could
    // not be read once the object is gone.
    SelfReplacing(bool* destroyed, bool* destroyed_during_call)
        : destroyed_(destroyed), destroyed_during_call_(destroyed_during_call) {}
    ~SelfReplacing() override { *destroyed_ = true; }
    ndk::ScopedStatus clearOverrides(bool* result) override {
      // Drops the reference held by default_impl while this method is still running. Without
      // another reference the object would be destroyed here, and the next lines would use freed
      // members.
      IDebugManager::setDefaultImpl(ndk::SharedRefBase::create<IDebugManagerDefault>());
      *destroyed_during_call_ = *destroyed_;
      *result = true;
      return ndk::ScopedStatus(AStatus_newOk());
    }

   private:
    bool* destroyed_;
    bool* destroyed_during_call_;
  };
  bool destroyed = false;
  // Starts as true, so the test also fails if the fallback never runs and never writes it.
  bool destroyed_during_call = true;
  auto replaced = ndk::SharedRefBase::create<SelfReplacing>(&destroyed, &destroyed_during_call);
  ASSERT_TRUE(IDebugManager::setDefaultImpl(replaced));
  replaced.reset();  // default_impl is now its only owner
  bool flag = false;

  ndk::ScopedStatus status = proxy->clearOverrides(&flag);

  EXPECT_TRUE(AStatus_isOk(status.get()));
  EXPECT_TRUE(flag);
  EXPECT_FALSE(destroyed_during_call);
  EXPECT_TRUE(destroyed);  // released once the fallback was over
}

// Fallbacks on several threads while another thread keeps replacing the default. Meant for
// the ThreadSanitizer build, which reports any unguarded access to default_impl.
TEST_F(ProxyCallTest, ConcurrentFallbacksAndReplacementsAreSafe) {
  answer = [](transaction_code_t, const AParcel*, AParcel*) { return STATUS_UNKNOWN_TRANSACTION; };
  ASSERT_TRUE(IDebugManager::setDefaultImpl(ndk::SharedRefBase::create<IDebugManagerDefault>()));
  constexpr int kCallers = 8;
  constexpr int kCalls = 200;
  // Each thread adds to its own element and the test reads them after the joins, so the counters
  // need no lock.
  std::vector<int> unknown(kCallers, 0);
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    // t is captured by value because the loop changes it while the threads run; the other
    // variables are shared by reference.
    callers.emplace_back([&, t] {
      std::shared_ptr<IDebugManager> own = IDebugManager::fromBinder(server.remote());
      for (int i = 0; i < kCalls; ++i) {
        bool flag = false;
        unknown[t] += codeOf(own->clearOverrides(&flag)) == STATUS_UNKNOWN_TRANSACTION;
      }
    });
  }
  // Each replacement is of the same class, so a caller gets STATUS_UNKNOWN_TRANSACTION whichever
  // instance answers. Every thread must therefore count exactly 200.
  for (int i = 0; i < kCalls; ++i) {
    IDebugManager::setDefaultImpl(ndk::SharedRefBase::create<IDebugManagerDefault>());
  }
  for (std::thread& caller : callers) caller.join();

  for (int t = 0; t < kCallers; ++t) EXPECT_EQ(unknown[t], kCalls);
}

// --- Version and hash caches ----------------------------------------------------------------

// Answers the meta transactions with the given values, after checking that they carry no
// argument.
RawServer::Handler metaAnswer(int32_t version, std::string hash) {
  // Captures copies, because the handler is stored and called after the parameters of metaAnswer
  // are gone.
  return [version, hash](transaction_code_t code, const AParcel* in, AParcel* out) {
    EXPECT_TRUE(fullyRead(in));
    if (binder_status_t rc = writeOkHeader(out); rc != STATUS_OK) return rc;
    if (code == kVersionCode) return AParcel_writeInt32(out, version);
    if (code == kHashCode) {
      return AParcel_writeString(out, hash.data(), static_cast<int32_t>(hash.size()));
    }
    // The cast gives this return the same type as the others; a lambda without a declared return
    // type needs them to agree.
    return static_cast<binder_status_t>(STATUS_UNKNOWN_TRANSACTION);
  };
}

// A proxy takes -1 to mean that it has not asked yet. An answer of 7 or 0 is kept, so three calls
// cost one transaction; an answer of -1 still looks unasked, so three calls cost three.
TEST_F(ProxyCallTest, VersionIsAskedOnceUnlessTheAnswerIsTheMarker) {
  struct Case {
    int32_t answer;
    size_t transactions_for_three_calls;
  };
  for (const Case& c : {Case{7, 1}, Case{0, 1}, Case{-1, 3}}) {
    SCOPED_TRACE(c.answer);
    answer = metaAnswer(c.answer, "unused");
    // The cache belongs to the proxy object, so each row needs a new one. Otherwise the 7 kept in
    // the first row would answer the others.
    std::shared_ptr<IDebugManager> fresh = IDebugManager::fromBinder(server.remote());
    ABinderHost_resetObservationForTesting();
    for (int i = 0; i < 3; ++i) {
      // 12345 is none of the answers, so an out value left unwritten on a cached call would show.
      int32_t version = 12345;
      ndk::ScopedStatus status = fresh->getInterfaceVersion(&version);
      ASSERT_TRUE(AStatus_isOk(status.get()));
      EXPECT_EQ(version, c.answer);
    }
    std::vector<ABinderHost_Transaction> log = transactions();
    // ASSERT, because the lines below read log[0].
    ASSERT_EQ(log.size(), c.transactions_for_three_calls);
    EXPECT_EQ(log[0].code, kVersionCode);
    EXPECT_EQ(log[0].flags, kTwoWayFlags);
  }
}

// Works like the version cache, except that the marker is the text "-1": a server that really
// answers this text is asked again at each call.
TEST_F(ProxyCallTest, HashIsAskedOnceUnlessTheAnswerIsTheMarker) {
  struct Case {
    const char* answer;
    size_t transactions_for_three_calls;
  };
  for (const Case& c : {Case{kHash, 1}, Case{"", 1}, Case{"-1", 3}}) {
    SCOPED_TRACE(c.answer);
    answer = metaAnswer(4, c.answer);
    std::shared_ptr<IDebugManager> fresh = IDebugManager::fromBinder(server.remote());
    ABinderHost_resetObservationForTesting();
    for (int i = 0; i < 3; ++i) {
      std::string hash = "before";
      ndk::ScopedStatus status = fresh->getInterfaceHash(&hash);
      ASSERT_TRUE(AStatus_isOk(status.get()));
      EXPECT_EQ(hash, c.answer);
    }
    std::vector<ABinderHost_Transaction> log = transactions();
    ASSERT_EQ(log.size(), c.transactions_for_three_calls);
    EXPECT_EQ(log[0].code, kHashCode);
    EXPECT_EQ(log[0].flags, kTwoWayFlags);
  }
}

// Neither a fallback answer nor a failure fills the caches.
TEST_F(ProxyCallTest, CachesStayUnsetAfterFallbackOrFailure) {
  ASSERT_TRUE(IDebugManager::setDefaultImpl(ndk::SharedRefBase::create<IDebugManagerDefault>()));
  answer = [](transaction_code_t, const AParcel*, AParcel*) { return STATUS_UNKNOWN_TRANSACTION; };
  for (int i = 0; i < 2; ++i) {
    // -5 differs from the 0 that the default writes, which shows that the fallback did fill the
    // out value.
    int32_t version = -5;
    std::string hash = "before";
    ndk::ScopedStatus v = proxy->getInterfaceVersion(&version);
    ndk::ScopedStatus h = proxy->getInterfaceHash(&hash);
    ASSERT_TRUE(AStatus_isOk(v.get()));
    ASSERT_TRUE(AStatus_isOk(h.get()));
    EXPECT_EQ(version, 0);
    EXPECT_EQ(hash, "");
  }
  // Two passes with two getters each make four transactions. A version of 0 is kept when the
  // server sends it, so it is the source of the answer, not its value, that keeps it out of the
  // cache here.
  EXPECT_EQ(transactions().size(), 4u);

  // An OK header without the value fails the read; the next call asks again.
  answer = [](transaction_code_t, const AParcel*, AParcel* out) { return writeOkHeader(out); };
  ABinderHost_resetObservationForTesting();
  for (int i = 0; i < 2; ++i) {
    int32_t version = -5;
    ndk::ScopedStatus status = proxy->getInterfaceVersion(&version);
    EXPECT_EQ(codeOf(status), STATUS_NOT_ENOUGH_DATA);
  }
  EXPECT_EQ(transactions().size(), 2u);

  // Once a real answer arrives it is kept.
  answer = metaAnswer(4, kHash);
  ABinderHost_resetObservationForTesting();
  for (int i = 0; i < 2; ++i) {
    int32_t version = 0;
    std::string hash;
    ndk::ScopedStatus v = proxy->getInterfaceVersion(&version);
    ndk::ScopedStatus h = proxy->getInterfaceHash(&hash);
    EXPECT_EQ(version, 4);
    EXPECT_EQ(hash, kHash);
  }
  // The first pass asks once for the version and once for the hash, and the second is answered
  // from the caches. Without them the count would be four.
  EXPECT_EQ(transactions().size(), 2u);
}

}  // namespace
