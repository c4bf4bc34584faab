// A few values that a thread sets aside for its own later use: the storage of the objects and
// buffers every call makes and drops, so that a thread that calls again and again reuses what
// its last call let go of instead of going to the allocator each time.
//
// Each thread has its own shelf of at most kKept values per Tag, so taking and putting need no
// lock. A value put on another thread than the one that took it stays with the thread that put
// it; what a thread keeps is bounded by kKept, whatever the pattern. The shelf empties (every
// value destroyed) when its thread ends; a thread that never took from it never keeps anything,
// and one that is ending keeps nothing more.
//
// Example:
//   using Spare = ThreadShelf<std::vector<uint8_t>, 4, struct SpareTag>;
//   std::vector<uint8_t> v;
//   if (!Spare::take([](const auto& k) { return k.capacity() >= 64; }, &v)) v.reserve(64);
//   ...
//   if (!Spare::put(v)) { /* full: v is freed as usual */ }
//
// The storage is a plain, constant-initialised thread_local, readable from any destructor that
// runs while the thread ends (the values sit in raw slots, destroyed by hand); only the first
// take on a thread registers the destructor that empties it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

namespace binder_host {

template <typename Item, size_t kKept, typename Tag>
class ThreadShelf {
  static_assert(kKept > 0 && kKept < 256);

 public:
  // Moves the most recently put value for which `fits(value)` holds into *out and returns
  // true; false, with *out untouched, when none fits. `fits` must not throw.
  template <typename Fits>
  static bool take(Fits&& fits, Item* out) noexcept {
    Storage& s = storage;
    if (s.state == State::kUnused) open(s);
    for (size_t i = s.count; i-- > 0;) {
      Item* kept = slot(s, i);
      if (!fits(static_cast<const Item&>(*kept))) continue;
      *out = std::move(*kept);
      kept->~Item();
      // The last slot fills the gap: order among the others does not matter enough to shift.
      if (i != s.count - 1u) {
        Item* last = slot(s, s.count - 1u);
        ::new (static_cast<void*>(s.slots[i].bytes)) Item(std::move(*last));
        last->~Item();
      }
      --s.count;
      return true;
    }
    return false;
  }

  // Moves `value` onto this thread's shelf and returns true; false, with `value` untouched,
  // when the shelf is full, or this thread never took from it, or is ending.
  static bool put(Item& value) noexcept {
    Storage& s = storage;
    if (s.state != State::kOpen || s.count == kKept) return false;
    ::new (static_cast<void*>(s.slots[s.count].bytes)) Item(std::move(value));
    ++s.count;
    return true;
  }

  // Values on this thread's shelf.
  static size_t countForTesting() noexcept { return storage.count; }

 private:
  static_assert(std::is_nothrow_move_constructible_v<Item> &&
                std::is_nothrow_move_assignable_v<Item>);

  enum class State : uint8_t { kUnused, kOpen, kClosed };
  struct Slot {
    alignas(Item) unsigned char bytes[sizeof(Item)];
  };
  struct Storage {
    Slot slots[kKept];
    uint8_t count;
    State state;
  };
  // Empties the shelf when its thread ends; values put after that are not kept.
  struct Closer {
    ~Closer() {
      Storage& s = storage;
      s.state = State::kClosed;
      while (s.count > 0) slot(s, --s.count)->~Item();
    }
  };

  static Item* slot(Storage& s, size_t i) noexcept {
    return std::launder(reinterpret_cast<Item*>(s.slots[i].bytes));
  }
  static void open(Storage& s) noexcept {
    // Registers the closer for this thread (at most an allocation of the runtime, once).
    static thread_local Closer closer;
    (void)closer;
    s.state = State::kOpen;
  }

  static inline thread_local constinit Storage storage{};
};

}  // namespace binder_host
