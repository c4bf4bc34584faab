// IDebugHost end to end: one-way calls carrying callback references, null and default
// callbacks, remote and local callbacks on arrival, and the callback's lifetime while a host
// holds it.
#include <aidl/com/orvane/face/debug/IDebugHost.h>
#include <aidl/com/orvane/face/debug/IStreamCallback.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "interfaces/interface_test_support.h"

namespace {

using ::aidl::com::orvane::face::debug::BnDebugHost;
using ::aidl::com::orvane::face::debug::BnStreamCallback;
using ::aidl::com::orvane::face::debug::IDebugHost;
using ::aidl::com::orvane::face::debug::IDebugHostDefault;
using ::aidl::com::orvane::face::debug::IStreamCallback;
using ::aidl::com::orvane::face::debug::IStreamCallbackDefault;
using ::aidl::com::orvane::face::debug::Status;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace facedebug_test;

using CallbackRef = std::shared_ptr<IStreamCallback>;

// A client's callback that notes its calls and its own destruction.
class Receiver : public BnStreamCallback {
 public:
  // The flag belongs to the test, not to this object, because it is read after the object is gone;
  // it must outlive the last reference.
  explicit Receiver(bool* destroyed) : destroyed_(destroyed) {}
  ~Receiver() override { *destroyed_ = true; }
  std::vector<std::string> events;

  // The event is the text read from the descriptor, without a prefix, so "chunk" written to a pipe
  // is noted as "chunk".
  ndk::ScopedStatus onData(const ndk::ScopedFileDescriptor& fd) override {
    events.push_back(readSome(fd.get()));
    return ndk::ScopedStatus(AStatus_newOk());
  }
  ndk::ScopedStatus onComplete() override { return note("complete"); }
  ndk::ScopedStatus onStop(Status s) override {
    return note("stop:" + std::to_string(static_cast<int>(s)));
  }
  ndk::ScopedStatus onStart() override { return note("start"); }

 private:
  ndk::ScopedStatus note(std::string event) {
    events.push_back(std::move(event));
    return ndk::ScopedStatus(AStatus_newOk());
  }
  bool* destroyed_;
};

// Records each call before choosing its answer, so a call shows in `methods` even when the host
// returns an error.
class FakeHost : public BnDebugHost {
 public:
  std::vector<std::string> methods;
  std::vector<CallbackRef> callbacks;  // copies of what arrived, when `keeps`
  std::vector<bool> null_callbacks;    // for each call with a callback: was it null
  // While this is false, the host holds no reference past the end of a call, which the lifetime
  // tests depend on.
  bool keeps = false;
  // Zero answers OK; any other value is returned as a service-specific error by all three methods.
  int32_t service_error = 0;

  ndk::ScopedStatus registerCallback(const CallbackRef& c) override {
    return note("registerCallback", c);
  }
  ndk::ScopedStatus unregister() override {
    methods.push_back("unregister");
    return answer();
  }
  ndk::ScopedStatus consumeLatentStreams(const CallbackRef& c) override {
    return note("consumeLatentStreams", c);
  }

 private:
  ndk::ScopedStatus note(const char* method, const CallbackRef& c) {
    methods.push_back(method);
    null_callbacks.push_back(c == nullptr);
    // The argument is only a reference to the caller's pointer; this copy is what extends the
    // callback's life beyond the call.
    if (keeps) callbacks.push_back(c);
    return answer();
  }
  ndk::ScopedStatus answer() {
    if (service_error != 0) return serviceError(service_error);
    return ndk::ScopedStatus(AStatus_newOk());
  }
};

class DebugHostTest : public ::testing::Test {
 protected:
  // Besides the counts and the transaction log, the reset clears injected failures, so none
  // carries over from an earlier test.
  void SetUp() override { ABinderHost_resetObservationForTesting(); }
  // The default implementation is static state shared by every test in the process; left in place,
  // it could answer unknown transactions in a later one.
  void TearDown() override { IDebugHost::default_impl.reset(); }

  // Declared before `receiver` and `host` because members are destroyed in reverse order: the
  // Receiver's destructor writes to this flag, so the flag must go last.
  bool receiver_destroyed = false;
  std::shared_ptr<Receiver> receiver = ndk::SharedRefBase::create<Receiver>(&receiver_destroyed);
  std::shared_ptr<FakeHost> host = ndk::SharedRefBase::create<FakeHost>();
  ndk::SpAIBinder remote = remoteOf(host->asBinder());
  // Calls on `proxy` go through `remote` to `host`, so a test acts as client on one and inspects
  // the effects on the other.
  std::shared_ptr<IDebugHost> proxy = IDebugHost::fromBinder(remote);
};

// Runs every method against a raw server that decodes the request by hand, so the codes and layout
// are checked without relying on the generated server side. Each row pairs one call with the code
// and argument the server should see.
TEST_F(DebugHostTest, EachCallHasItsCodeOneWayFlagsAndRequest) {
  transaction_code_t code = 0;
  std::string request;
  RawServer server(IDebugHost::descriptor, [&](transaction_code_t c, const AParcel* in, AParcel*) {
    code = c;
    // Cleared on each call so that "unregister", which carries no argument, ends with the empty
    // text its row expects and not the previous row's "binder".
    request.clear();
    if (c == 1 || c == 3) {
      ndk::SpAIBinder binder;
      EXPECT_EQ(AParcel_readStrongBinder(in, binder.outParam()), STATUS_OK);
      request = binder.get() == nullptr ? "null binder" : "binder";
    }
    // Catches anything written after the expected argument, or any payload at all for code 2.
    EXPECT_TRUE(fullyRead(in));
    return STATUS_OK;
  });
  CallbackRef none;
  // A default object has no binder of its own to send, so its row expects the same "null binder"
  // as a null pointer.
  CallbackRef defaults = ndk::SharedRefBase::create<IStreamCallbackDefault>();
  CallbackRef mine = receiver;
  struct Row {
    const char* name;
    transaction_code_t code;
    std::function<ndk::ScopedStatus(IDebugHost&)> call;
    const char* request;
  };
  const Row rows[] = {
      {"registerCallback(receiver)", 1, [&](IDebugHost& h) { return h.registerCallback(mine); },
       "binder"},
      {"registerCallback(null)", 1, [&](IDebugHost& h) { return h.registerCallback(none); },
       "null binder"},
      {"registerCallback(default object)", 1,
       [&](IDebugHost& h) { return h.registerCallback(defaults); }, "null binder"},
      {"unregister", 2, [](IDebugHost& h) { return h.unregister(); }, ""},
      {"consumeLatentStreams(receiver)", 3,
       [&](IDebugHost& h) { return h.consumeLatentStreams(mine); }, "binder"},
      {"consumeLatentStreams(null)", 3, [&](IDebugHost& h) { return h.consumeLatentStreams(none); },
       "null binder"},
  };
  std::shared_ptr<IDebugHost> bare = IDebugHost::fromBinder(server.remote());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Without a reset per row the log would grow with each call, and the size check of 1 would
    // fail from the second row on.
    ABinderHost_resetObservationForTesting();

    ndk::ScopedStatus status = row.call(*bare);

    EXPECT_TRUE(AStatus_isOk(status.get()));
    EXPECT_EQ(code, row.code);
    EXPECT_EQ(request, row.request);
    std::vector<ABinderHost_Transaction> log = transactions();
    // Fatal, because the next lines index the first entry.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].code, row.code);
    EXPECT_EQ(log[0].flags, kOneWayFlags);
  }
}

TEST_F(DebugHostTest, NullAndDefaultCallbacksArriveAsNull) {
  EXPECT_TRUE(AStatus_isOk(proxy->registerCallback(nullptr).get()));
  EXPECT_TRUE(AStatus_isOk(
      proxy->consumeLatentStreams(ndk::SharedRefBase::create<IStreamCallbackDefault>()).get()));
  EXPECT_TRUE(AStatus_isOk(proxy->unregister().get()));

  EXPECT_THAT(host->methods, ElementsAre("registerCallback", "consumeLatentStreams", "unregister"));
  // Two entries for three calls: unregister takes no callback and adds none.
  EXPECT_THAT(host->null_callbacks, ElementsAre(true, true));
}

// One-way: the host's answer never reaches the client.
TEST_F(DebugHostTest, HostErrorsStayWithTheHost) {
  host->service_error = 3;
  EXPECT_TRUE(AStatus_isOk(proxy->registerCallback(receiver).get()));
  EXPECT_TRUE(AStatus_isOk(proxy->unregister().get()));
  EXPECT_TRUE(AStatus_isOk(proxy->consumeLatentStreams(receiver).get()));
  // The OK statuses alone would also fit calls that never arrived; three recorded methods show
  // that the host ran and its error 3 was dropped on the way back.
  EXPECT_EQ(host->methods.size(), 3u);
}

// A callback from the other end arrives as a proxy, a new one per call, for the one binder.
TEST_F(DebugHostTest, RemoteCallbackArrivesAsANewProxyPerCall) {
  host->keeps = true;
  ASSERT_TRUE(AStatus_isOk(proxy->registerCallback(receiver).get()));
  ASSERT_TRUE(AStatus_isOk(proxy->registerCallback(receiver).get()));

  ASSERT_EQ(host->callbacks.size(), 2u);
  // References into the host's vector: another registerCallback while they are in use could
  // reallocate it and leave them dangling.
  const CallbackRef& first = host->callbacks[0];
  const CallbackRef& second = host->callbacks[1];
  // Compares the proxy objects, which differ, while the binder comparison below shows that both
  // lead to the same receiver.
  EXPECT_NE(first, second);
  EXPECT_TRUE(first->isRemote());
  EXPECT_TRUE(second->isRemote());
  EXPECT_EQ(first->asBinder().get(), second->asBinder().get());

  EXPECT_TRUE(AStatus_isOk(first->onStart().get()));
  EXPECT_TRUE(AStatus_isOk(second->onStop(Status::kTimeout).get()));
  // One event came through each proxy, and both reached the same object; kTimeout has the value 2,
  // hence "stop:2".
  EXPECT_THAT(receiver->events, ElementsAre("start", "stop:2"));
}

// A callback that lives on the host's side comes back as that very object.
TEST_F(DebugHostTest, LocalCallbackArrivesAsItself) {
  host->keeps = true;
  bool destroyed = false;
  auto local = ndk::SharedRefBase::create<Receiver>(&destroyed);
  // Wraps the local object as a client would see it, so the call below sends a proxy and not the
  // object itself.
  CallbackRef from_client = IStreamCallback::fromBinder(remoteOf(local->asBinder()));
  ASSERT_TRUE(from_client->isRemote());

  ASSERT_TRUE(AStatus_isOk(proxy->registerCallback(from_client).get()));

  ASSERT_EQ(host->callbacks.size(), 1u);
  EXPECT_EQ(host->callbacks[0].get(), local.get());
  EXPECT_FALSE(host->callbacks[0]->isRemote());

  // The host's copy, the client's proxy and the test's own pointer each keep the object alive, so
  // the flag is set only once all three are gone.
  host->callbacks.clear();
  from_client.reset();
  local.reset();
  EXPECT_TRUE(destroyed);
}

TEST_F(DebugHostTest, HostThatKeepsTheCallbackKeepsTheClientsObjectAlive) {
  host->keeps = true;
  ASSERT_TRUE(AStatus_isOk(proxy->registerCallback(receiver).get()));
  // Stays valid after the reset below only because the proxy kept by the host holds the object; it
  // must not be used once `callbacks` is cleared.
  Receiver* object = receiver.get();
  receiver.reset();
  ASSERT_FALSE(receiver_destroyed);

  Pipe pipe;
  // Written before the call so that onData finds the 5 bytes waiting in the pipe.
  ASSERT_EQ(write(pipe.write_end.get(), "chunk", 5), 5);
  EXPECT_TRUE(AStatus_isOk(host->callbacks[0]->onData(pipe.read_end).get()));
  EXPECT_THAT(object->events, ElementsAre("chunk"));

  // Drops the last reference, so the destructor has run by the time the flag is checked.
  host->callbacks.clear();
  EXPECT_TRUE(receiver_destroyed);
}

// With `keeps` false the fixture's pointer is the sole owner once the call returns, so a reference
// left behind by the transaction would show as a flag still false.
TEST_F(DebugHostTest, CallbackTheHostDoesNotCopyIsReleasedWithTheCall) {
  ASSERT_TRUE(AStatus_isOk(proxy->consumeLatentStreams(receiver).get()));
  receiver.reset();
  EXPECT_TRUE(receiver_destroyed);
}

TEST_F(DebugHostTest, UnknownCodeGetsUnknownTransaction) {
  Parcel reply;
  // The interface uses codes 1 to 3, so 4 is the first one past its methods.
  EXPECT_EQ(rawTransact(remote, IDebugHost::descriptor, 4, writeNothing, &reply),
            STATUS_UNKNOWN_TRANSACTION);
  EXPECT_THAT(host->methods, IsEmpty());
}

// Sent two-way so that the handler's result comes back: between two ends a one-way call
// returns once delivered. The handler serves the code alike either way.
TEST_F(DebugHostTest, UnreadableCallbackIsRefusedWithoutACall) {
  Parcel reply;
  // Code 1 expects a binder, and here the request holds no argument at all; the next case puts the
  // integer 5 where code 3 expects its binder.
  EXPECT_NE(rawTransact(remote, IDebugHost::descriptor, 1, writeNothing, &reply), STATUS_OK);
  EXPECT_NE(rawTransact(
                remote, IDebugHost::descriptor, 3,
                [](AParcel* in) { return AParcel_writeInt32(in, 5); }, &reply),
            STATUS_OK);
  // The argument is read before the method is called, so a failed read must leave no trace in the
  // host.
  EXPECT_THAT(host->methods, IsEmpty());
}

// One-way calls fall back too, with the caller's own callback. The proxy talks to the bare
// server's local binder: only there does a one-way call return the handler's result.
TEST_F(DebugHostTest, UnknownOneWayCallFallsBackToTheDefault) {
  RawServer server(IDebugHost::descriptor, [](transaction_code_t, const AParcel*, AParcel*) {
    return STATUS_UNKNOWN_TRANSACTION;
  });
  // Overrides registerCallback alone; unregister keeps the inherited default, so the two calls
  // below show both a custom answer and the stock one.
  struct KeepingDefault : IDebugHostDefault {
    CallbackRef seen;
    ndk::ScopedStatus registerCallback(const CallbackRef& c) override {
      seen = c;
      return serviceError(8);
    }
  };
  auto fallback = ndk::SharedRefBase::create<KeepingDefault>();
  ASSERT_TRUE(IDebugHost::setDefaultImpl(fallback));
  {
    std::shared_ptr<IDebugHost> bare = IDebugHost::fromBinder(server.local());
    ASSERT_NE(bare, nullptr);
    ndk::ScopedStatus registered = bare->registerCallback(receiver);
    ndk::ScopedStatus unregistered = bare->unregister();

    // The server only ever returns an unknown transaction, so an error of 8 can have come from
    // nowhere but the fallback.
    EXPECT_EQ(AStatus_getServiceSpecificError(registered.get()), 8);
    EXPECT_EQ(codeOf(unregistered), STATUS_UNKNOWN_TRANSACTION);
  }
  // The very same pointer, not a proxy for it: the fallback is called directly with the caller's
  // argument.
  EXPECT_EQ(fallback->seen, receiver);
  // The static default keeps this object until TearDown, and the object would keep the receiver
  // with it.
  fallback->seen.reset();
}

}  // namespace
