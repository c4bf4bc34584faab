// What the three interfaces share, run on each: registration with the platform, the served
// object's binder and lifetime, interface references, the default implementation, the meta
// answers and their caches, and the two locks under concurrent callers.
#include <aidl/com/orvane/face/debug/IDebugHost.h>
#include <aidl/com/orvane/face/debug/IDebugManager.h>
#include <aidl/com/orvane/face/debug/IStreamCallback.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "interfaces/interface_test_support.h"

namespace {

namespace debug = ::aidl::com::orvane::face::debug;
using namespace facedebug_test;

// Shared by all stub methods below. They leave their out-parameters untouched, as these tests look
// at the frame around the methods and not at their results.
ndk::ScopedStatus ok() { return ndk::ScopedStatus(AStatus_newOk()); }

// Served objects that answer OK and note their destruction.
class Destructible {
 public:
  // The flag must outlive the object, since the destructor writes to it. Null means that nobody is
  // watching.
  explicit Destructible(bool* destroyed) : destroyed_(destroyed) {}
  ~Destructible() {
    if (destroyed_ != nullptr) *destroyed_ = true;
  }

 private:
  bool* destroyed_;
};

// Destructible is a private base, there only for its destructor, which sets the flag when the stub
// is destroyed.
class ManagerStub : public debug::BnDebugManager, Destructible {
 public:
  // The default argument lets tests that do not follow the lifetime create the stub without
  // arguments.
  explicit ManagerStub(bool* destroyed = nullptr) : Destructible(destroyed) {}
  using Blob = std::vector<uint8_t>;
  using NullableBlob = std::optional<Blob>;
  ndk::ScopedStatus setOverrides(const Blob&, bool*) override { return ok(); }
  ndk::ScopedStatus getOverrides(NullableBlob*) override { return ok(); }
  ndk::ScopedStatus clearOverrides(bool*) override { return ok(); }
  ndk::ScopedStatus setUserOverrides(int32_t, const Blob&, bool*) override { return ok(); }
  ndk::ScopedStatus getUserOverrides(int32_t, NullableBlob*) override { return ok(); }
  ndk::ScopedStatus clearUserOverrides(int32_t, bool*) override { return ok(); }
  ndk::ScopedStatus setCombinedOverrides(int32_t, const Blob&, bool*) override { return ok(); }
  ndk::ScopedStatus getCombinedOverrides(int32_t, NullableBlob*) override { return ok(); }
  ndk::ScopedStatus clearCombinedOverrides(int32_t, bool*) override { return ok(); }
};

class HostStub : public debug::BnDebugHost, Destructible {
 public:
  explicit HostStub(bool* destroyed = nullptr) : Destructible(destroyed) {}
  // The callback is ignored and no reference to it is kept, so this stub does not prolong the life
  // of a callback.
  ndk::ScopedStatus registerCallback(const std::shared_ptr<debug::IStreamCallback>&) override {
    return ok();
  }
  ndk::ScopedStatus unregister() override { return ok(); }
  ndk::ScopedStatus consumeLatentStreams(const std::shared_ptr<debug::IStreamCallback>&) override {
    return ok();
  }
};

class CallbackStub : public debug::BnStreamCallback, Destructible {
 public:
  explicit CallbackStub(bool* destroyed = nullptr) : Destructible(destroyed) {}
  ndk::ScopedStatus onData(const ndk::ScopedFileDescriptor&) override { return ok(); }
  ndk::ScopedStatus onComplete() override { return ok(); }
  ndk::ScopedStatus onStop(debug::Status) override { return ok(); }
  ndk::ScopedStatus onStart() override { return ok(); }
};

// Bundles one interface's types with the values expected of it, as the type parameter of
// InterfaceFrameTest. A further interface needs a stub, a struct like this one and an entry in
// AllInterfaces.
struct Manager {
  using Interface = debug::IDebugManager;
  using Default = debug::IDebugManagerDefault;
  using Proxy = debug::BpDebugManager;
  using Stub = ManagerStub;
  // Spelled out rather than taken from the interface, so the test has something independent to
  // compare the interface's own constant with.
  static constexpr const char* kDescriptor = "com.orvane.face.debug.IDebugManager";
  // The order is the contract: the name at index i belongs to transaction code i + 1.
  // "clearOverrides" at index 2 has code 3, and "clearCombinedOverrides" at index 8 has code 9.
  static std::vector<std::string> methodNames() {
    return {"setOverrides",         "getOverrides",         "clearOverrides",
            "setUserOverrides",     "getUserOverrides",     "clearUserOverrides",
            "setCombinedOverrides", "getCombinedOverrides", "clearCombinedOverrides"};
  }
};

struct Host {
  using Interface = debug::IDebugHost;
  using Default = debug::IDebugHostDefault;
  using Proxy = debug::BpDebugHost;
  using Stub = HostStub;
  static constexpr const char* kDescriptor = "com.orvane.face.debug.IDebugHost";
  // Three names, so codes 1 to 3 must be named and code 4 must not be.
  static std::vector<std::string> methodNames() {
    return {"registerCallback", "unregister", "consumeLatentStreams"};
  }
};

struct Callback {
  using Interface = debug::IStreamCallback;
  using Default = debug::IStreamCallbackDefault;
  using Proxy = debug::BpStreamCallback;
  using Stub = CallbackStub;
  static constexpr const char* kDescriptor = "com.orvane.face.debug.IStreamCallback";
  // Here "onStart" comes last and has code 4, although its name suggests the beginning of a
  // stream.
  static std::vector<std::string> methodNames() {
    return {"onData", "onComplete", "onStop", "onStart"};
  }
};

// T is one of the three structs above. The test bodies reach these aliases and the static helpers
// through TestFixture, because names from a dependent base class are not found unqualified.
template <typename T>
class InterfaceFrameTest : public ::testing::Test {
 protected:
  using Interface = typename T::Interface;
  using Default = typename T::Default;
  using Proxy = typename T::Proxy;
  using Stub = typename T::Stub;

  // The counts below are exact, so each test has to begin with an empty log and counters at zero.
  void SetUp() override { ABinderHost_resetObservationForTesting(); }
  // The default implementation is a static that outlives the test. setDefaultImpl refuses null, so
  // the member is reset directly; otherwise a repeated run would find the old default where it
  // expects none.
  void TearDown() override { Interface::default_impl.reset(); }

  // Binders created since the last reset, read from the host's count of AIBinder_new calls.
  static uint64_t binderCount() { return ABinderHost_callCountForTesting("AIBinder_new"); }
  static size_t countOf(transaction_code_t code) {
    size_t n = 0;
    // The comparison adds 1 for a matching transaction and 0 for any other.
    for (const ABinderHost_Transaction& t : transactions()) n += t.code == code;
    return n;
  }
};

using AllInterfaces = ::testing::Types<Manager, Host, Callback>;
// Each TYPED_TEST below runs three times, once per struct, with that struct as TypeParam.
TYPED_TEST_SUITE(InterfaceFrameTest, AllInterfaces);

TYPED_TEST(InterfaceFrameTest, RegistersItsClassWithDescriptorAndMethodNames) {
  using Interface = typename TestFixture::Interface;
  auto stub = ndk::SharedRefBase::create<typename TestFixture::Stub>();
  ndk::SpAIBinder binder = stub->asBinder();

  const AIBinder_Class* clazz = AIBinder_getClass(binder.get());
  // Must be an ASSERT, because the class is used right away to look up its descriptor and function
  // names.
  ASSERT_NE(clazz, nullptr);
  EXPECT_STREQ(AIBinder_Class_getDescriptor(clazz), TypeParam::kDescriptor);
  EXPECT_STREQ(Interface::descriptor, TypeParam::kDescriptor);
  const std::vector<std::string> names = TypeParam::methodNames();
  // Walks the codes from 1 upwards and checks each against the name at the same place in
  // methodNames().
  for (size_t i = 0; i < names.size(); ++i) {
    const char* name =
        ABinderHost_functionNameForTesting(clazz, static_cast<transaction_code_t>(i + 1));
    ASSERT_NE(name, nullptr) << "code " << i + 1;
    EXPECT_EQ(name, names[i]);
  }
  // The code right after the last method must have no name, for instance 10 for Manager and 5 for
  // Callback. A method added to the interface but not to the list would show here.
  EXPECT_EQ(
      ABinderHost_functionNameForTesting(clazz, static_cast<transaction_code_t>(names.size() + 1)),
      nullptr);
  EXPECT_TRUE(ABinderHost_isVintfStableForTesting(binder.get()));
}

TYPED_TEST(InterfaceFrameTest, StubAndDefaultAnswerLocally) {
  using Interface = typename TestFixture::Interface;
  auto stub = ndk::SharedRefBase::create<typename TestFixture::Stub>();
  auto fallback = ndk::SharedRefBase::create<typename TestFixture::Default>();
  int32_t version = 0;
  std::string hash;

  EXPECT_TRUE(AStatus_isOk(stub->getInterfaceVersion(&version).get()));
  EXPECT_TRUE(AStatus_isOk(stub->getInterfaceHash(&hash).get()));
  EXPECT_EQ(version, 4);
  EXPECT_EQ(hash, kHash);
  EXPECT_EQ(Interface::hash, kHash);
  EXPECT_EQ(Interface::version, 4);
  EXPECT_FALSE(stub->isRemote());

  // The variables still hold the stub's 4 and its hash, so the default implementation has to
  // overwrite both for the checks below to pass.
  EXPECT_TRUE(AStatus_isOk(fallback->getInterfaceVersion(&version).get()));
  EXPECT_TRUE(AStatus_isOk(fallback->getInterfaceHash(&hash).get()));
  EXPECT_EQ(version, 0);
  EXPECT_EQ(hash, "");
  EXPECT_FALSE(fallback->isRemote());
  // The default implementation has no binder, which is why the parcel test below reads it back as
  // null.
  EXPECT_EQ(fallback->asBinder().get(), nullptr);
}

// A stub that does not override dump answers OK and writes nothing, also through the session.
TYPED_TEST(InterfaceFrameTest, DumpReachesTheObject) {
  auto stub = ndk::SharedRefBase::create<typename TestFixture::Stub>();
  ndk::SpAIBinder remote = remoteOf(stub->asBinder());
  std::shared_ptr<typename TestFixture::Interface> proxy =
      TestFixture::Interface::fromBinder(remote);
  Pipe pipe;

  // Dumps once through the proxy and once on the object's own binder; both must reach the same
  // stub.
  EXPECT_EQ(proxy->dump(pipe.write_end.get(), nullptr, 0), STATUS_OK);
  EXPECT_EQ(AIBinder_dump(stub->asBinder().get(), pipe.write_end.get(), nullptr, 0), STATUS_OK);

  // The write end is closed before reading. While a writer is open, an empty pipe has no end of
  // file, and a blocking read would wait for data that never comes.
  pipe.write_end.reset();
  EXPECT_EQ(readSome(pipe.read_end.get()), "");
}

TYPED_TEST(InterfaceFrameTest, AsBinderGivesOneLiveBinderAndANewOneAfterItDied) {
  using Interface = typename TestFixture::Interface;
  auto stub = ndk::SharedRefBase::create<typename TestFixture::Stub>();

  ndk::SpAIBinder first = stub->asBinder();
  ndk::SpAIBinder again = stub->asBinder();
  EXPECT_EQ(first.get(), again.get());
  EXPECT_EQ(TestFixture::binderCount(), 1u);

  // A weak handle shows whether the binder is alive without keeping it so.
  AIBinder_Weak* weak = AIBinder_Weak_new(first.get());
  first.reset();
  again.reset();
  // With both strong references gone the promotion fails, which proves that the stub does not
  // itself keep its binder alive.
  EXPECT_EQ(AIBinder_Weak_promote(weak), nullptr);
  // The weak handle is a plain pointer owned by this test and has to be deleted by hand.
  AIBinder_Weak_delete(weak);

  ndk::SpAIBinder renewed = stub->asBinder();
  ASSERT_NE(renewed.get(), nullptr);
  // The count goes from 1 to 2, so this is a new binder. It still leads back to the same stub.
  EXPECT_EQ(TestFixture::binderCount(), 2u);
  EXPECT_EQ(Interface::fromBinder(renewed), stub);
}

TYPED_TEST(InterfaceFrameTest, ObjectLivesWhileARemoteEndHoldsItsBinder) {
  // Declared before the stub, whose destructor writes to it.
  bool destroyed = false;
  auto stub = ndk::SharedRefBase::create<typename TestFixture::Stub>(&destroyed);
  ndk::SpAIBinder remote = remoteOf(stub->asBinder());
  // From here on only the remote end keeps the object alive, through the binder it holds.
  stub.reset();
  ASSERT_FALSE(destroyed);

  std::shared_ptr<typename TestFixture::Interface> proxy =
      TestFixture::Interface::fromBinder(remote);
  int32_t version = 0;
  EXPECT_TRUE(AStatus_isOk(proxy->getInterfaceVersion(&version).get()));
  EXPECT_EQ(version, 4);

  // Dropping the proxy is not enough, since this test's own remote reference still holds the
  // binder. The object goes when that last reference does.
  proxy.reset();
  EXPECT_FALSE(destroyed);
  remote.reset();
  EXPECT_TRUE(destroyed);
}

TYPED_TEST(InterfaceFrameTest, FromBinderGivesTheObjectAProxyOrNull) {
  using Interface = typename TestFixture::Interface;
  using Proxy = typename TestFixture::Proxy;
  auto stub = ndk::SharedRefBase::create<typename TestFixture::Stub>();
  ndk::SpAIBinder local = stub->asBinder();
  ndk::SpAIBinder remote = remoteOf(local);
  // Serves the same descriptor with a class of its own, not the one the interface registered.
  RawServer same_descriptor(TypeParam::kDescriptor, [](auto, auto, auto) { return STATUS_OK; });
  RawServer other_descriptor("com.orvane.face.debug.IOther",
                             [](auto, auto, auto) { return STATUS_OK; });

  // In its own process a served object is returned as itself, without a proxy around it.
  EXPECT_EQ(Interface::fromBinder(local), stub);

  std::shared_ptr<Interface> first = Interface::fromBinder(remote);
  std::shared_ptr<Interface> second = Interface::fromBinder(remote);
  ASSERT_NE(dynamic_cast<Proxy*>(first.get()), nullptr);
  ASSERT_NE(dynamic_cast<Proxy*>(second.get()), nullptr);
  // Proxies are not shared: each call makes a new one for the same binder. A cache kept inside one
  // proxy therefore does not help the next.
  EXPECT_NE(first, second);
  EXPECT_TRUE(first->isRemote());
  EXPECT_EQ(first->asBinder().get(), remote.get());

  // A class registered elsewhere under the same descriptor: the binder cannot take this
  // interface's class, yet it stands for the interface.
  std::shared_ptr<Interface> foreign = Interface::fromBinder(same_descriptor.local());
  ASSERT_NE(dynamic_cast<Proxy*>(foreign.get()), nullptr);
  // A proxy does not imply a remote binder. This one wraps a local object, because the foreign
  // class rules out returning the object directly.
  EXPECT_FALSE(foreign->isRemote());

  // A different descriptor gives null for the local and for the remote binder alike, just as a
  // null binder does.
  EXPECT_EQ(Interface::fromBinder(other_descriptor.local()), nullptr);
  EXPECT_EQ(Interface::fromBinder(other_descriptor.remote()), nullptr);
  EXPECT_EQ(Interface::fromBinder(ndk::SpAIBinder()), nullptr);
}

TYPED_TEST(InterfaceFrameTest, ReferencesTravelThroughParcelsAsBinders) {
  using Interface = typename TestFixture::Interface;
  auto stub = ndk::SharedRefBase::create<typename TestFixture::Stub>();
  std::shared_ptr<Interface> fallback = ndk::SharedRefBase::create<typename TestFixture::Default>();
  Parcel parcel(AParcel_create());

  // A null reference and an implementation without a binder are both written as a null binder, so
  // neither of these writes creates one.
  ASSERT_EQ(Interface::writeToParcel(parcel.get(), nullptr), STATUS_OK);
  ASSERT_EQ(Interface::writeToParcel(parcel.get(), fallback), STATUS_OK);
  EXPECT_EQ(TestFixture::binderCount(), 0u);
  ASSERT_EQ(Interface::writeToParcel(parcel.get(), stub), STATUS_OK);  // makes its binder
  EXPECT_EQ(TestFixture::binderCount(), 1u);
  ASSERT_EQ(Interface::writeToParcel(parcel.get(), stub), STATUS_OK);  // the same binder
  EXPECT_EQ(TestFixture::binderCount(), 1u);

  // Reading starts at the current position, which is behind the four references just written, so
  // the parcel is rewound first.
  ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
  // Starts non-null, so the first read has to clear it.
  std::shared_ptr<Interface> read = stub;
  ASSERT_EQ(Interface::readFromParcel(parcel.get(), &read), STATUS_OK);
  EXPECT_EQ(read, nullptr);
  ASSERT_EQ(Interface::readFromParcel(parcel.get(), &read), STATUS_OK);
  EXPECT_EQ(read, nullptr);
  // The parcel stays in this process, so the binder resolves to the stub itself and not to a
  // proxy.
  ASSERT_EQ(Interface::readFromParcel(parcel.get(), &read), STATUS_OK);
  EXPECT_EQ(read, stub);
  ASSERT_EQ(Interface::readFromParcel(parcel.get(), &read), STATUS_OK);
  EXPECT_EQ(read, stub);

  // Past the end: the read fails and the caller's reference stays.
  read = fallback;
  EXPECT_NE(Interface::readFromParcel(parcel.get(), &read), STATUS_OK);
  EXPECT_EQ(read, fallback);
}

TYPED_TEST(InterfaceFrameTest, SetDefaultImplReplacesAndRefusesNull) {
  using Interface = typename TestFixture::Interface;
  std::shared_ptr<Interface> first = ndk::SharedRefBase::create<typename TestFixture::Default>();
  std::shared_ptr<Interface> second = ndk::SharedRefBase::create<typename TestFixture::Default>();

  // Nothing has been set yet. This relies on TearDown having cleared what earlier tests set.
  EXPECT_FALSE(Interface::setDefaultImpl(nullptr));
  EXPECT_EQ(Interface::getDefaultImpl(), nullptr);
  EXPECT_TRUE(Interface::setDefaultImpl(first));
  // The refusal must also leave the current default in place, which the next line checks.
  EXPECT_FALSE(Interface::setDefaultImpl(nullptr));
  EXPECT_EQ(Interface::getDefaultImpl(), first);
  EXPECT_TRUE(Interface::setDefaultImpl(second));
  EXPECT_EQ(Interface::getDefaultImpl(), second);

  // After the replacement the local variable should be the only owner left. If the interface still
  // held the old default, the weak pointer would not expire.
  std::weak_ptr<Interface> replaced = first;
  first.reset();
  EXPECT_TRUE(replaced.expired());
}

TYPED_TEST(InterfaceFrameTest, ProxyAsksAServedObjectForVersionAndHashOnce) {
  auto stub = ndk::SharedRefBase::create<typename TestFixture::Stub>();
  ndk::SpAIBinder remote = remoteOf(stub->asBinder());
  std::shared_ptr<typename TestFixture::Interface> proxy =
      TestFixture::Interface::fromBinder(remote);
  // The first round fills the proxy's caches and the second must be answered from them. The
  // variables are fresh in each round, so a cached answer has to be written out as well.
  for (int i = 0; i < 2; ++i) {
    int32_t version = 0;
    std::string hash;
    EXPECT_TRUE(AStatus_isOk(proxy->getInterfaceVersion(&version).get()));
    EXPECT_TRUE(AStatus_isOk(proxy->getInterfaceHash(&hash).get()));
    EXPECT_EQ(version, 4);
    EXPECT_EQ(hash, kHash);
  }
  // Two rounds but one transaction per question. Asking again each time would give 2.
  EXPECT_EQ(TestFixture::countOf(kVersionCode), 1u);
  EXPECT_EQ(TestFixture::countOf(kHashCode), 1u);
}

constexpr int kThreads = 16;

TYPED_TEST(InterfaceFrameTest, ConcurrentHashCallersShareOneTransaction) {
  auto stub = ndk::SharedRefBase::create<typename TestFixture::Stub>();
  ndk::SpAIBinder remote = remoteOf(stub->asBinder());
  std::shared_ptr<typename TestFixture::Interface> proxy =
      TestFixture::Interface::fromBinder(remote);
  // Sized before the threads start, so no element moves while they run and each thread writes only
  // its own.
  std::vector<std::string> hashes(kThreads);
  std::vector<char> oks(kThreads);  // not vector<bool>: each thread writes its own element
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value, because the loop changes its variable while the threads run.
    threads.emplace_back([&, t] {
      bool all_ok = true;
      // With 16 threads this makes 320 calls in all, which must share a single transaction.
      for (int i = 0; i < 20; ++i)
        all_ok &= AStatus_isOk(proxy->getInterfaceHash(&hashes[t]).get());
      oks[t] = all_ok;
    });
  }
  // Joining makes the threads' writes visible here; the results must not be read before.
  for (std::thread& thread : threads) thread.join();

  for (int t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(oks[t]);
    EXPECT_EQ(hashes[t], kHash);
  }
  EXPECT_EQ(TestFixture::countOf(kHashCode), 1u);
}

TYPED_TEST(InterfaceFrameTest, ConcurrentAsBinderCallersGetOneBinder) {
  auto stub = ndk::SharedRefBase::create<typename TestFixture::Stub>();
  // Holds every returned reference until the end. If a thread dropped its binder at once, the
  // binder could die and be renewed between two calls, and the count below could exceed 1.
  std::vector<ndk::SpAIBinder> binders(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] { binders[t] = stub->asBinder(); });
  }
  for (std::thread& thread : threads) thread.join();

  // Two threads that both found no binder and each made one would show up here as differing
  // pointers, and below as a count above 1.
  for (const ndk::SpAIBinder& binder : binders) EXPECT_EQ(binder.get(), binders[0].get());
  EXPECT_EQ(TestFixture::binderCount(), 1u);
}

}  // namespace
