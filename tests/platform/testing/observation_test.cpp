// The observation seam keeps nothing until a test installs it, and counts once it has.
#include <binder_host/testing.h>
#include <gtest/gtest.h>

#include "platform/raw_class.h"

namespace {

int32_t addOneOn(AIBinder* binder, int32_t value) {
  raw::Parcel in = raw::request(binder, value);
  AParcel* raw_in = in.release();
  AParcel* out = nullptr;
  EXPECT_EQ(AIBinder_transact(binder, raw::kAddOne, &raw_in, &out, 0), STATUS_OK);
  raw::Parcel reply(out);
  int32_t result = 0;
  EXPECT_EQ(AParcel_readInt32(reply.get(), &result), STATUS_OK);
  return result;
}

// Each test runs in a process of its own, so nothing has installed the observer before this.
TEST(Observation, NothingIsKeptBeforeATestInstallsIt) {
  raw::Served served;
  raw::Binder binder = raw::newBinder(&served);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(addOneOn(binder.get(), i), i + 1);

  // The first look installs the observer: the calls above left no trace.
  EXPECT_EQ(ABinderHost_transactionCountForTesting(), 0u);
  EXPECT_EQ(ABinderHost_callCountForTesting("AIBinder_transact"), 0u);

  EXPECT_EQ(addOneOn(binder.get(), 1), 2);
  EXPECT_EQ(ABinderHost_transactionCountForTesting(), 1u);
  EXPECT_EQ(ABinderHost_callCountForTesting("AIBinder_transact"), 1u);
  ABinderHost_Transaction seen{};
  ASSERT_TRUE(ABinderHost_transactionForTesting(0, &seen));
  EXPECT_EQ(seen.target, binder.get());
  EXPECT_EQ(seen.code, static_cast<transaction_code_t>(raw::kAddOne));
  EXPECT_EQ(seen.result, STATUS_OK);
}

TEST(Observation, ArmingAFailureInstallsTheObserver) {
  raw::Served served;
  raw::Binder binder = raw::newBinder(&served);
  ASSERT_TRUE(ABinderHost_failCallForTesting("AIBinder_transact", STATUS_NO_MEMORY, 1));
  raw::Parcel in = raw::request(binder.get(), 1);
  AParcel* raw_in = in.release();
  AParcel* out = nullptr;
  EXPECT_EQ(AIBinder_transact(binder.get(), raw::kAddOne, &raw_in, &out, 0), STATUS_NO_MEMORY);
  EXPECT_EQ(raw_in, nullptr);
  EXPECT_EQ(served.calls.load(), 0);
  EXPECT_EQ(addOneOn(binder.get(), 1), 2);
}

}  // namespace
