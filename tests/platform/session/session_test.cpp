// The session's tables and faults, driven directly: two sessions joined by a loopback link,
// and frames forged as a faulty peer would send them.
#include <gtest/gtest.h>

#include <semaphore>
#include <thread>

#include "binder/binder.h"
#include "platform/raw_class.h"
#include "session/session.h"
#include "transport/loopback_link.h"

namespace binder_host {
namespace {

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() { LoopbackLink::join(server_, client_); }

  // Exports `binder` from the server and imports it on the client, as a reply would.
  StrongRef sendToClient(AIBinder* binder) {
    AParcel carrier;
    carrier.binders.push_back(StrongRef::retain(binder));
    Frame frame;
    EXPECT_EQ(server_->encode(std::move(carrier), &frame), STATUS_OK);
    AParcel arrived;
    binder_status_t status = STATUS_OK;
    EXPECT_EQ(client_->decode(std::move(frame), &arrived, &status), Fault::kNone);
    EXPECT_EQ(status, STATUS_OK);
    return std::move(arrived.binders.at(0));
  }

  // What the server does with a frame the client end "sent".
  Fault forge(Frame frame) {
    std::unique_ptr<IncomingCall> decoded;
    const Fault fault = server_->accept(std::move(frame), &decoded);
    if (fault != Fault::kNone) server_->close(fault);
    return fault;
  }

  static Frame release(uint64_t id, uint64_t count) {
    Frame frame;
    frame.kind = FrameKind::kRelease;
    frame.target = id;
    frame.count = count;
    return frame;
  }

  std::shared_ptr<Session> server_ = Session::create();
  std::shared_ptr<Session> client_ = Session::create();
  raw::Served served_;
  raw::Binder local_ = raw::newBinder(&served_);
};

TEST_F(SessionTest, HonestReleaseDropsTheExportAndTheObject) {
  StrongRef remote = sendToClient(local_.get());
  ASSERT_TRUE(remote);
  EXPECT_EQ(server_->exportsForTesting().sizeForTesting(), 1u);
  local_.reset();
  EXPECT_EQ(served_.destroyed.load(), 0);  // the export keeps it
  remote.reset();                          // the client's last reference: it releases
  EXPECT_EQ(server_->exportsForTesting().sizeForTesting(), 0u);
  EXPECT_EQ(served_.destroyed.load(), 1);
  EXPECT_FALSE(server_->isClosed());
}

TEST_F(SessionTest, SendsAreCountedSoAReleaseInFlightCannotKillAResend) {
  StrongRef first = sendToClient(local_.get());
  const auto id = server_->exportsForTesting().idOf(local_.get());
  ASSERT_TRUE(id.has_value());
  // Two sends, one release of one: the object stays exported.
  StrongRef second = sendToClient(local_.get());
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(forge(release(*id, 1)), Fault::kNone);
  EXPECT_EQ(server_->exportsForTesting().sizeForTesting(), 1u);
}

struct FaultRow {
  const char* name;
  uint64_t id_offset;  // added to the real export id
  uint64_t count;
  Fault expected;
};

class SessionFaultTest : public SessionTest, public ::testing::WithParamInterface<FaultRow> {};

TEST_P(SessionFaultTest, FaultyReleaseClosesTheLinkAndNamesTheFault) {
  StrongRef remote = sendToClient(local_.get());
  const auto id = server_->exportsForTesting().idOf(local_.get());
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(forge(release(*id + GetParam().id_offset, GetParam().count)), GetParam().expected);
  EXPECT_TRUE(server_->isClosed());
  EXPECT_EQ(server_->fault(), GetParam().expected);
  // Closing dropped the export, and the client's import is dead.
  local_.reset();
  EXPECT_EQ(served_.destroyed.load(), 1);
  EXPECT_FALSE(AIBinder_isAlive(remote.get()));
}

INSTANTIATE_TEST_SUITE_P(
    Releases, SessionFaultTest,
    ::testing::Values(FaultRow{"ReleaseOfZero", 0, 0, Fault::kZeroRelease},
                      FaultRow{"OverRelease", 0, 2, Fault::kOverRelease},
                      FaultRow{"UnknownId", 1000, 1, Fault::kUnknownObject}),
    [](const auto& info) { return info.param.name; });

TEST_F(SessionTest, ReleaseAfterCloseIsNoFault) {
  StrongRef remote = sendToClient(local_.get());
  const auto id = server_->exportsForTesting().idOf(local_.get());
  server_->onLinkFailed(Fault::kClosed);
  EXPECT_EQ(forge(release(*id, 1)), Fault::kNone);
  EXPECT_EQ(server_->fault(), Fault::kClosed);
}

TEST_F(SessionTest, CallOnAnUnknownTargetClosesTheLink) {
  Frame call;
  call.kind = FrameKind::kTransaction;
  call.target = 77;
  EXPECT_EQ(forge(std::move(call)), Fault::kUnknownObject);
  EXPECT_TRUE(server_->isClosed());
}

TEST_F(SessionTest, ObjectNamedAsTheReceiversOwnButNeverExportedIsAFault) {
  Frame call;
  call.kind = FrameKind::kTransaction;
  StrongRef remote = sendToClient(local_.get());
  call.target = *server_->exportsForTesting().idOf(local_.get());
  ObjectRef forged;
  forged.kind = ObjectRef::Kind::kReceiverExport;
  forged.id = 999;
  call.objects.push_back(forged);
  EXPECT_EQ(forge(std::move(call)), Fault::kUnknownObject);
}

// A re-import while the old RemoteBinder is on its way out makes a new one, and each
// releases only its own sends.
TEST_F(SessionTest, ReimportWhileTheOldBinderIsDying) {
  StrongRef first = sendToClient(local_.get());
  // The old binder's last reference goes on one thread while the object arrives again on
  // another, so some rounds import while the old one is between its last reference and
  // leaving the table. However the race falls, the sends balance.
  AIBinder_Weak* weak = AIBinder_Weak_new(first.get());
  for (int i = 0; i < 200; ++i) {
    std::thread dropper([&] { first.reset(); });
    StrongRef again = sendToClient(local_.get());
    dropper.join();
    first = std::move(again);
  }
  AIBinder_Weak_delete(weak);
  first.reset();
  EXPECT_EQ(server_->exportsForTesting().sizeForTesting(), 0u);
  EXPECT_FALSE(server_->isClosed());
  local_.reset();
  EXPECT_EQ(served_.destroyed.load(), 1);
}

TEST_F(SessionTest, CloseKillsImportsAndFiresTheirRecipients) {
  StrongRef remote = sendToClient(local_.get());
  static std::atomic<int> fired{0};
  AIBinder_DeathRecipient* recipient =
      AIBinder_DeathRecipient_new([](void*) { fired.fetch_add(1); });
  ASSERT_EQ(AIBinder_linkToDeath(remote.get(), recipient, nullptr), STATUS_OK);
  client_->onLinkFailed(Fault::kPeerGone);
  for (int i = 0; i < 2000 && fired.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(AIBinder_linkToDeath(remote.get(), recipient, nullptr), STATUS_DEAD_OBJECT);
  AIBinder_DeathRecipient_delete(recipient);
}

// One-way calls into a handler that never returns queue behind it up to a bound; past it the
// peer is cut off instead of growing the queue without end.
TEST_F(SessionTest, OneWayFloodIntoAStuckHandlerClosesTheLink) {
  static std::mutex gate;
  static std::atomic<int> ran{0};
  AIBinder_Class* stuck = AIBinder_Class_define(
      "test.session.IStuck", [](void* a) { return a; }, [](void*) {},
      [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t {
        ran.fetch_add(1);
        std::lock_guard wait(gate);
        return STATUS_OK;
      });
  ran = 0;
  raw::Binder local(AIBinder_new(stuck, nullptr));
  StrongRef remote = sendToClient(local.get());
  auto oneWay = [&] {
    AParcel* in = nullptr;
    ASSERT_EQ(AIBinder_prepareTransaction(remote.get(), &in), STATUS_OK);
    AParcel* out = nullptr;
    (void)AIBinder_transact(remote.get(), FIRST_CALL_TRANSACTION, &in, &out, FLAG_ONEWAY);
  };
  ASSERT_TRUE(AIBinder_associateClass(remote.get(), stuck));
  std::unique_lock closed_gate(gate);
  std::thread first(oneWay);  // runs the handler on its own thread and blocks there
  while (ran.load() == 0) std::this_thread::yield();
  for (int i = 0; i < kMaxWaitingOneWayCalls + 1 && !server_->isClosed(); ++i) oneWay();
  EXPECT_TRUE(server_->isClosed());
  EXPECT_EQ(server_->fault(), Fault::kFlooded);
  closed_gate.unlock();
  first.join();
}

// The other bounds on what one peer leaves waiting, bytes and descriptors: each cuts the peer
// off long before the count would, and what it left waiting behind the stuck handler is freed
// with the link, while the handler is still stuck. The parameter: calls carry a descriptor
// (else a 64 KiB array).
class OneWayBoundTest : public SessionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(OneWayBoundTest, FloodIsCutOffAndWhatWaitedIsFreed) {
  static std::mutex gate;
  static std::atomic<int> ran{0};
  static AIBinder_Class* stuck = AIBinder_Class_define(
      "test.session.IStuckCarrier", [](void* a) { return a; }, [](void*) {},
      [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t {
        ran.fetch_add(1);
        std::lock_guard wait(gate);
        return STATUS_OK;
      });
  ran = 0;
  const bool with_fd = GetParam();
  raw::Binder local(AIBinder_new(stuck, nullptr));
  StrongRef remote = sendToClient(local.get());
  ASSERT_TRUE(AIBinder_associateClass(remote.get(), stuck));
  const int fds_before = raw::openFdCount();
  raw::Pipe pipe;
  const std::vector<int8_t> block(64u << 10, 1);
  auto oneWay = [&] {
    AParcel* in = nullptr;
    ASSERT_EQ(AIBinder_prepareTransaction(remote.get(), &in), STATUS_OK);
    if (with_fd) {
      ASSERT_EQ(AParcel_writeParcelFileDescriptor(in, pipe.writeEnd()), STATUS_OK);
    } else {
      ASSERT_EQ(AParcel_writeByteArray(in, block.data(), static_cast<int32_t>(block.size())),
                STATUS_OK);
    }
    AParcel* out = nullptr;
    (void)AIBinder_transact(remote.get(), FIRST_CALL_TRANSACTION, &in, &out, FLAG_ONEWAY);
  };
  std::unique_lock closed_gate(gate);
  std::thread first(oneWay);  // blocks in the handler
  while (ran.load() == 0) std::this_thread::yield();
  // 64 KiB calls pass the 8 MiB bound after 128; descriptors pass theirs after 1024.
  int sent = 0;
  for (; sent < kMaxWaitingOneWayCalls && !server_->isClosed(); ++sent) oneWay();
  EXPECT_TRUE(server_->isClosed());
  EXPECT_EQ(server_->fault(), Fault::kFlooded);
  EXPECT_LE(sent, with_fd ? 1025 : 129);
  // The handler is still stuck, yet the waiting calls' descriptors are closed: the pipe's two
  // and the running call's own are all that is left.
  EXPECT_LE(raw::openFdCount(), fds_before + 3);
  closed_gate.unlock();
  first.join();
}

INSTANTIATE_TEST_SUITE_P(Carrying, OneWayBoundTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Descriptors" : "Bytes"; });

// What a served one-way call counted against its peer is given back: a steady stream of
// large calls, never more than two waiting at once, stays far below the byte bound however
// many bytes pass in all.
TEST_F(SessionTest, ServedOneWayCallsGiveTheirBytesBack) {
  static std::counting_semaphore<> tokens{0};
  static std::atomic<int> started{0};
  static std::atomic<int> finished{0};
  static AIBinder_Class* gated = AIBinder_Class_define(
      "test.session.IGated", [](void* a) { return a; }, [](void*) {},
      [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t {
        started.fetch_add(1);
        // Bounded, so that a failing test still ends.
        (void)tokens.try_acquire_for(std::chrono::seconds(10));
        finished.fetch_add(1);
        return STATUS_OK;
      });
  raw::Binder local(AIBinder_new(gated, nullptr));
  StrongRef remote = sendToClient(local.get());
  ASSERT_TRUE(AIBinder_associateClass(remote.get(), gated));
  const std::vector<int8_t> block(1u << 20, 1);
  auto oneWay = [&]() -> binder_status_t {
    AParcel* in = nullptr;
    if (AIBinder_prepareTransaction(remote.get(), &in) != STATUS_OK) return STATUS_UNKNOWN_ERROR;
    if (AParcel_writeByteArray(in, block.data(), static_cast<int32_t>(block.size())) != STATUS_OK) {
      AParcel_delete(in);
      return STATUS_UNKNOWN_ERROR;
    }
    AParcel* out = nullptr;
    return AIBinder_transact(remote.get(), FIRST_CALL_TRANSACTION, &in, &out, FLAG_ONEWAY);
  };
  auto reached = [this](const std::atomic<int>& counter, int value) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (counter.load() < value && !server_->isClosed() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return counter.load() >= value;
  };
  constexpr int kCalls = 40;  // 40 MiB in all, five times the bound
  started = 0;
  finished = 0;
  while (tokens.try_acquire()) {
  }
  // The first call runs the binder's queue on this thread until the queue is empty; each next
  // call is queued before the running one is let go, so the queue never empties early.
  std::thread first([&] { EXPECT_EQ(oneWay(), STATUS_OK); });
  ASSERT_TRUE(reached(started, 1));
  int sent = 1;
  for (; sent < kCalls && !server_->isClosed(); ++sent) {
    EXPECT_EQ(oneWay(), STATUS_OK) << sent;
    tokens.release();
    if (!reached(started, sent + 1)) break;
  }
  tokens.release(kCalls);
  first.join();
  EXPECT_FALSE(server_->isClosed()) << "cut off after " << sent << " calls";
  EXPECT_EQ(sent, kCalls);
  EXPECT_EQ(finished.load(), kCalls);
}

}  // namespace
}  // namespace binder_host
