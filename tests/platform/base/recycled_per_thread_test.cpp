// Objects that keep a few deleted ones' memory per thread: the next object of the class on the
// same thread gets it, no more than the bound is kept, and an object of a derived, larger class
// never takes or leaves a block.
#include "base/recycled_per_thread.h"

#include <gtest/gtest.h>

#include <new>
#include <thread>
#include <vector>

namespace binder_host {
namespace {

struct Thing : RecycledPerThread<Thing, 2> {
  virtual ~Thing() = default;
  char bytes[40] = {};
};
struct Bigger final : Thing {
  char more[64] = {};
};

TEST(RecycledPerThreadTest, TheNextObjectOnTheThreadTakesTheLastOnesMemory) {
  std::thread([] {
    auto* first = new Thing;
    const void* memory = first;
    delete first;
    EXPECT_EQ(Thing::keptForTesting(), 1u);
    // Would get that memory back from the allocator, had the delete freed it.
    void* unrelated = ::operator new(sizeof(Thing));
    auto* second = new (std::nothrow) Thing;
    EXPECT_EQ(static_cast<const void*>(second), memory);
    EXPECT_NE(unrelated, memory);
    EXPECT_EQ(Thing::keptForTesting(), 0u);
    delete second;
    ::operator delete(unrelated);
  }).join();
}

TEST(RecycledPerThreadTest, KeepsAtMostItsBound) {
  std::thread([] {
    std::vector<Thing*> things;
    for (int i = 0; i < 5; ++i) things.push_back(new Thing);
    for (Thing* t : things) delete t;
    EXPECT_EQ(Thing::keptForTesting(), 2u);
  }).join();
}

TEST(RecycledPerThreadTest, ADerivedObjectOfAnotherSizeGetsPlainMemory) {
  std::thread([] {
    delete new Thing;  // one block kept
    Thing* bigger = new Bigger;
    EXPECT_EQ(Thing::keptForTesting(), 1u);  // not taken for the larger object
    delete bigger;                           // through the base: the dynamic size is passed
    EXPECT_EQ(Thing::keptForTesting(), 1u);  // nor kept
  }).join();
}

TEST(RecycledPerThreadTest, AKeptBlockIsPoisonedUnderAddressSanitizer) {
#if defined(BINDER_POISONS_KEPT_MEMORY)
  std::thread([] {
    auto* thing = new Thing;
    char* memory = thing->bytes;
    delete thing;
    ASSERT_EQ(Thing::keptForTesting(), 1u);
    EXPECT_TRUE(__asan_address_is_poisoned(memory));  // a use after delete is reported
    thing = new Thing;
    EXPECT_EQ(thing->bytes, memory);
    EXPECT_FALSE(__asan_address_is_poisoned(memory));
    delete thing;
  }).join();
#else
  GTEST_SKIP() << "not built with AddressSanitizer";
#endif
}

}  // namespace
}  // namespace binder_host
