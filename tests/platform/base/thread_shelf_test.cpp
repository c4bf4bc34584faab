// A thread's shelf: it hands back the latest value that fits, holds no more than its bound,
// keeps nothing for a thread that never took from it, and destroys what it holds when its
// thread ends. Each case runs on a thread of its own, which starts with an unused shelf.
#include "base/thread_shelf.h"

#include <gtest/gtest.h>

#include <thread>
#include <utility>

namespace binder_host {
namespace {

// A value that counts how many of its live instances were destroyed.
struct Counted {
  Counted() = default;
  Counted(int v, int* destroyed) : value(v), destroyed_(destroyed) {}
  Counted(Counted&& other) noexcept
      : value(other.value), destroyed_(std::exchange(other.destroyed_, nullptr)) {}
  Counted& operator=(Counted&& other) noexcept {
    value = other.value;
    std::swap(destroyed_, other.destroyed_);
    return *this;
  }
  ~Counted() {
    if (destroyed_ != nullptr) ++*destroyed_;
  }
  bool live() const { return destroyed_ != nullptr; }

  int value = 0;

 private:
  int* destroyed_ = nullptr;
};

template <typename Body>
void onNewThread(Body body) {
  std::thread(body).join();
}

TEST(ThreadShelfTest, GivesBackTheLatestValueThatFitsAndHoldsAtMostItsBound) {
  using Shelf = ThreadShelf<Counted, 3, struct BoundTag>;
  int destroyed = 0;
  onNewThread([&] {
    Counted out;
    EXPECT_FALSE(Shelf::take([](const Counted&) { return true; }, &out));  // empty
    for (int v = 1; v <= 3; ++v) {
      Counted c(v, &destroyed);
      EXPECT_TRUE(Shelf::put(c));
      EXPECT_FALSE(c.live());  // moved onto the shelf
    }
    Counted extra(4, &destroyed);
    EXPECT_FALSE(Shelf::put(extra));
    EXPECT_TRUE(extra.live());  // refused, and left as it was
    EXPECT_EQ(Shelf::countForTesting(), 3u);

    ASSERT_TRUE(Shelf::take([](const Counted& c) { return c.value <= 2; }, &out));
    EXPECT_EQ(out.value, 2);
    ASSERT_TRUE(Shelf::take([](const Counted&) { return true; }, &out));
    EXPECT_EQ(out.value, 3);
    ASSERT_TRUE(Shelf::take([](const Counted&) { return true; }, &out));
    EXPECT_EQ(out.value, 1);
    EXPECT_FALSE(Shelf::take([](const Counted&) { return true; }, &out));
    EXPECT_EQ(out.value, 1);  // untouched when nothing fits
  });
  // 1 and 3 were assigned into `out` (each swap handing `out`'s old value back to be
  // destroyed), then `out` and `extra` went with the thread: all four, each once.
  EXPECT_EQ(destroyed, 4);
}

TEST(ThreadShelfTest, AThreadThatNeverTookKeepsNothing) {
  using Shelf = ThreadShelf<Counted, 3, struct NeverTookTag>;
  int destroyed = 0;
  onNewThread([&] {
    Counted c(1, &destroyed);
    EXPECT_FALSE(Shelf::put(c));
    EXPECT_TRUE(c.live());
    EXPECT_EQ(Shelf::countForTesting(), 0u);
  });
  EXPECT_EQ(destroyed, 1);
}

TEST(ThreadShelfTest, WhatAThreadHoldsIsDestroyedWhenItEnds) {
  using Shelf = ThreadShelf<Counted, 4, struct EndTag>;
  int destroyed = 0;
  onNewThread([&] {
    Counted none;
    EXPECT_FALSE(Shelf::take([](const Counted&) { return true; }, &none));
    for (int v = 1; v <= 3; ++v) {
      Counted c(v, &destroyed);
      ASSERT_TRUE(Shelf::put(c));
    }
    EXPECT_EQ(destroyed, 0);
  });
  EXPECT_EQ(destroyed, 3);
  // Another thread's shelf is its own: this one never saw those values.
  EXPECT_EQ(Shelf::countForTesting(), 0u);
}

}  // namespace
}  // namespace binder_host
