// The overrides store: families kept apart, clear reports what it did, and a change that
// cannot be saved is not made.
#include "facedebugd/overrides_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace facedebugd {
namespace {

TEST(OverridesStoreTest, FamiliesAndIdsAreKeptApart) {
  OverridesStore store;
  std::string error;
  // Id 7 goes into all three families with different bytes. If they shared one map, the last write
  // would win and the user lookup would return {3} instead of {2}.
  ASSERT_TRUE(store.set(Family::kGlobal, 7, {1}, &error));
  ASSERT_TRUE(store.set(Family::kUser, 7, {2}, &error));
  ASSERT_TRUE(store.set(Family::kCombined, 7, {3}, &error));
  // An empty blob is a real entry, and a negative id is accepted. get() must then return an empty
  // Blob, while nullopt is kept for an id that has no entry.
  ASSERT_TRUE(store.set(Family::kUser, -7, {}, &error));
  EXPECT_EQ(store.get(Family::kGlobal, 0), Blob{1});  // the id means nothing for global
  EXPECT_EQ(store.get(Family::kUser, 7), Blob{2});
  EXPECT_EQ(store.get(Family::kCombined, 7), Blob{3});
  EXPECT_EQ(store.get(Family::kUser, -7), Blob{});
  EXPECT_EQ(store.get(Family::kCombined, -7), std::nullopt);

  bool cleared = false;
  ASSERT_TRUE(store.clear(Family::kUser, 7, &cleared, &error));
  EXPECT_TRUE(cleared);
  // Clearing an absent entry still succeeds: the return value tells whether the call worked, and
  // `cleared` whether something was removed. It is still true from the first clear, so the store
  // has to write the false.
  ASSERT_TRUE(store.clear(Family::kUser, 7, &cleared, &error));
  EXPECT_FALSE(cleared);
  EXPECT_EQ(store.get(Family::kCombined, 7), Blob{3});
}

TEST(OverridesStoreTest, EveryChangeIsSavedBeforeItIsReported) {
  std::vector<OverridesState> saved;
  // The callback returns an empty string for a successful save and the error text otherwise. It
  // copies each state, so later changes to the store cannot alter what was recorded.
  OverridesStore store({}, [&](const OverridesState& state) {
    saved.push_back(state);
    return std::string();
  });
  std::string error;
  bool cleared = false;
  ASSERT_TRUE(store.set(Family::kCombined, 3, {4}, &error));
  ASSERT_TRUE(store.clear(Family::kGlobal, 0, &cleared, &error));  // nothing to clear: no save
  ASSERT_TRUE(store.clear(Family::kCombined, 3, &cleared, &error));
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0].combined.at(3), Blob{4});
  // Clearing removes the map entry instead of leaving an empty blob behind, so the saved state
  // equals a default one.
  EXPECT_EQ(saved[1], OverridesState{});
}

TEST(OverridesStoreTest, AChangeThatCannotBeSavedIsUndone) {
  bool fail = false;
  OverridesStore store({}, [&](const OverridesState&) {
    return fail ? std::string("disk full") : std::string();
  });
  std::string error;
  ASSERT_TRUE(store.set(Family::kUser, 1, {1}, &error));
  // The save callback captures `fail` by reference, so saves succeed up to here and fail from the
  // next change on.
  fail = true;
  EXPECT_FALSE(store.set(Family::kUser, 1, {2}, &error));
  EXPECT_EQ(error, "disk full");
  // Starts as true so that the check below proves the failed clear reset it.
  bool cleared = true;
  EXPECT_FALSE(store.clear(Family::kUser, 1, &cleared, &error));
  EXPECT_FALSE(cleared);
  EXPECT_EQ(store.get(Family::kUser, 1), Blob{1});
}

TEST(OverridesStoreTest, AChangeThatWouldGrowTheStatePastItsBoundIsRefusedUnmade) {
  // The empty state's payload is 9 bytes; a user entry adds 8 and its bytes.
  constexpr uint64_t kBound = 9 + 8 + 10;
  ASSERT_EQ(encodedPayloadSize(OverridesState{}), 9u);
  int saves = 0;
  OverridesStore store({}, [&](const OverridesState&) { ++saves; return std::string(); }, kBound);
  std::string error;
  OverridesStore::Refusal refusal = OverridesStore::Refusal::kNone;
  ASSERT_TRUE(store.set(Family::kUser, 1, Blob(10), &error, &refusal));  // exactly the bound
  // A replacement is measured without the entry it replaces: 9 + 8 + 10 = 27 again, not 27 + 18 =
  // 45.
  ASSERT_TRUE(store.set(Family::kUser, 1, Blob(10, 7), &error));         // replaced, same size
  EXPECT_FALSE(store.set(Family::kUser, 1, Blob(11), &error, &refusal));
  EXPECT_EQ(refusal, OverridesStore::Refusal::kTooLarge);
  EXPECT_THAT(error, ::testing::HasSubstr("28 bytes, past the 27 bytes"));
  // The state is already at 27 bytes, so even an empty blob under a new id is refused: 27 + 8 =
  // 35.
  EXPECT_FALSE(store.set(Family::kCombined, 2, {}, &error, &refusal));  // a new entry's 8
  EXPECT_FALSE(store.set(Family::kGlobal, 0, {}, &error, &refusal));    // a global's 4
  // Only the two accepted sets reached the callback; a refused change is never offered for saving.
  EXPECT_EQ(saves, 2);
  EXPECT_EQ(store.get(Family::kUser, 1), Blob(10, 7));
  bool cleared = false;
  // Frees the user entry's 18 bytes, which takes the payload back to 9 and makes room for the
  // global blob.
  ASSERT_TRUE(store.clear(Family::kUser, 1, &cleared, &error));
  ASSERT_TRUE(store.set(Family::kGlobal, 0, Blob(14), &error));  // 9 + 4 + 14
  ASSERT_TRUE(store.set(Family::kGlobal, 0, Blob(14, 1), &error));
  EXPECT_FALSE(store.set(Family::kGlobal, 0, Blob(15), &error));
  // What the store accepts, the state file takes back.
  EXPECT_EQ(encodedPayloadSize(store.snapshot()), encodeState(store.snapshot()).size() - 20);
}

}  // namespace
}  // namespace facedebugd
