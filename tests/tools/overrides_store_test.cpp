// The overrides store: families kept apart, clear reports what it did, and a change that
// cannot be saved is not made.
#include "facedebugd/overrides_store.h"

#include <gtest/gtest.h>

namespace facedebugd {
namespace {

TEST(OverridesStoreTest, FamiliesAndIdsAreKeptApart) {
  OverridesStore store;
  std::string error;
  ASSERT_TRUE(store.set(Family::kGlobal, 7, {1}, &error));
  ASSERT_TRUE(store.set(Family::kUser, 7, {2}, &error));
  ASSERT_TRUE(store.set(Family::kCombined, 7, {3}, &error));
  ASSERT_TRUE(store.set(Family::kUser, -7, {}, &error));
  EXPECT_EQ(store.get(Family::kGlobal, 0), Blob{1});  // the id means nothing for global
  EXPECT_EQ(store.get(Family::kUser, 7), Blob{2});
  EXPECT_EQ(store.get(Family::kCombined, 7), Blob{3});
  EXPECT_EQ(store.get(Family::kUser, -7), Blob{});
  EXPECT_EQ(store.get(Family::kCombined, -7), std::nullopt);

  bool cleared = false;
  ASSERT_TRUE(store.clear(Family::kUser, 7, &cleared, &error));
  EXPECT_TRUE(cleared);
  ASSERT_TRUE(store.clear(Family::kUser, 7, &cleared, &error));
  EXPECT_FALSE(cleared);
  EXPECT_EQ(store.get(Family::kCombined, 7), Blob{3});
}

TEST(OverridesStoreTest, EveryChangeIsSavedBeforeItIsReported) {
  std::vector<OverridesState> saved;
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
  EXPECT_EQ(saved[1], OverridesState{});
}

TEST(OverridesStoreTest, AChangeThatCannotBeSavedIsUndone) {
  bool fail = false;
  OverridesStore store({}, [&](const OverridesState&) {
    return fail ? std::string("disk full") : std::string();
  });
  std::string error;
  ASSERT_TRUE(store.set(Family::kUser, 1, {1}, &error));
  fail = true;
  EXPECT_FALSE(store.set(Family::kUser, 1, {2}, &error));
  EXPECT_EQ(error, "disk full");
  bool cleared = true;
  EXPECT_FALSE(store.clear(Family::kUser, 1, &cleared, &error));
  EXPECT_FALSE(cleared);
  EXPECT_EQ(store.get(Family::kUser, 1), Blob{1});
}

}  // namespace
}  // namespace facedebugd
