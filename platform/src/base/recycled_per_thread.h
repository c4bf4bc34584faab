// A base that gives a class an operator new and delete which keep the memory of a few deleted
// objects per thread for the next ones (see thread_shelf.h): for objects that every call makes
// and drops, such as parcels and decoded frames.
//
// Example:
//   struct Parcel : RecycledPerThread<Parcel> { ... };
//   auto* p = new Parcel;  // the memory of a Parcel this thread deleted, if it kept one
//   delete p;              // kept for this thread's next Parcel, up to kKept; else freed
//
// Only objects of exactly sizeof(T) are kept (a class derived from T gets plain memory). Under
// AddressSanitizer a kept block is poisoned until it is taken again, so that a use after
// delete is still reported.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

#include "base/poison.h"
#include "base/thread_shelf.h"

namespace binder_host {

template <typename T, size_t kKept = 4>
class RecycledPerThread {
 public:
  static void* operator new(std::size_t size) {
    if (void* block = takeBlock(size)) return block;
    return ::operator new(size);
  }
  static void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (void* block = takeBlock(size)) return block;
    return ::operator new(size, std::nothrow);
  }
  static void operator delete(void* block, std::size_t size) noexcept {
    if (block == nullptr) return;
    if (size == sizeof(T)) {
      Block kept(block);
      poison(block);
      if (Shelf::put(kept)) return;
      static_cast<void>(kept.release());  // freed below
      unpoison(block);
    }
    ::operator delete(block);
  }
  // Only for a throwing constructor of a nothrow new: the block goes back as any would.
  static void operator delete(void* block, const std::nothrow_t&) noexcept {
    ::operator delete(block);
  }

  // Blocks this thread keeps now.
  static size_t keptForTesting() noexcept { return Shelf::countForTesting(); }

 private:
  // Owns one kept block of sizeof(T) bytes.
  class Block {
   public:
    Block() = default;
    explicit Block(void* memory) noexcept : memory_(memory) {}
    Block(Block&& other) noexcept : memory_(std::exchange(other.memory_, nullptr)) {}
    Block& operator=(Block&& other) noexcept {
      std::swap(memory_, other.memory_);
      return *this;
    }
    ~Block() {
      if (memory_ == nullptr) return;
      unpoison(memory_);
      ::operator delete(memory_);
    }
    [[nodiscard]] void* release() noexcept { return std::exchange(memory_, nullptr); }

   private:
    void* memory_ = nullptr;
  };
  using Shelf = ThreadShelf<Block, kKept, T>;

  static void* takeBlock(std::size_t size) noexcept {
    if (size != sizeof(T)) return nullptr;
    Block block;
    if (!Shelf::take([](const Block&) { return true; }, &block)) return nullptr;
    void* memory = block.release();
    unpoison(memory);
    return memory;
  }
  static void poison(void* block) noexcept { poisonBytes(block, sizeof(T)); }
  static void unpoison(void* block) noexcept { unpoisonBytes(block, sizeof(T)); }
};

}  // namespace binder_host
