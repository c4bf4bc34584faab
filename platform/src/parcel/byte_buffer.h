// The bytes of a parcel or a frame: a vector of its own, or memory it shares with another
// process (a segment that a link maps for large payloads).
//
// It reads like a small std::vector<uint8_t>. Reading borrows whatever storage it holds;
// writing goes through mutableData() or resizeForWrite(), which first give a buffer that
// holds another process's read-only bytes storage of its own (copy on write). A writer that
// knows where the bytes will travel names a source of shared memory: a buffer that grows
// large moves into memory from it, so that sending it later copies nothing.
//
// Example:
//   ByteBuffer bytes;
//   bytes.resizeForWrite(16 << 20, link_segments);  // null source: large storage is pooled
//   std::memcpy(bytes.mutableData(), blob, 16 << 20);
//
// Small storage that a buffer lets go of stays with its thread for the next small buffer (a
// few of at most kMaxSpare bytes each, see base/thread_shelf.h), so that the parcels and
// frames of a call repeated on one thread reuse their storage rather than allocate it.
//
// Not thread-safe; moves like a vector (the moved-from buffer is empty).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "parcel/buffer_pool.h"

namespace binder_host {

// Memory that a ByteBuffer holds instead of a vector: lent by a source, or a piece of a peer's
// segment. Destroying it hands it back to whoever lent it.
class SharedBytes {
 public:
  SharedBytes(uint8_t* base, size_t capacity, bool writable)
      : base_(base), capacity_(capacity), writable_(writable) {}
  virtual ~SharedBytes() = default;
  SharedBytes(const SharedBytes&) = delete;
  SharedBytes& operator=(const SharedBytes&) = delete;

  uint8_t* base() const { return base_; }
  size_t capacity() const { return capacity_; }
  // False for bytes mapped read-only from another process: they are never written here.
  bool writable() const { return writable_; }

 private:
  uint8_t* const base_;
  const size_t capacity_;
  const bool writable_;
};

// Where large buffers that will travel to another process take their memory.
class SharedBytesSource {
 public:
  virtual ~SharedBytesSource() = default;
  // Writable memory of at least `size` bytes, contents unspecified; null when there is none to
  // be had within the source's bounds (the caller then uses memory of its own).
  virtual std::unique_ptr<SharedBytes> take(size_t size) noexcept = 0;
};

class ByteBuffer {
 public:
  // Buffers this large move into recycled storage when they grow, rather than doubling
  // into fresh pages (shared memory when the writer names a source).
  static constexpr size_t kMinLarge = kMinPooledBuffer;
  // Room left after a large write, for the small records that usually follow it.
  static constexpr size_t kLargeSlack = 4096;
  // The first storage of a small buffer: the interface token and the arguments or results of
  // a typical call.
  static constexpr size_t kFirstCapacity = 256;
  // The largest storage a thread keeps for its next small buffers, and how many it keeps: a
  // long-lived thread holds no more than this after a larger call.
  static constexpr size_t kMaxSpare = 8192;
  static constexpr size_t kSpareBuffers = 4;

  ByteBuffer() = default;
  ByteBuffer(std::vector<uint8_t> bytes) noexcept  // NOLINT: a vector is a buffer of its own
      : vector_(std::move(bytes)) {}
  ByteBuffer(std::initializer_list<uint8_t> bytes) : vector_(bytes) {}
  // Holds `shared` with `size` bytes of it in use.
  ByteBuffer(std::unique_ptr<SharedBytes> shared, size_t size) noexcept;
  // A copy is always private storage.
  ByteBuffer(const ByteBuffer& other);
  // Private storage holding a copy of `bytes`: a spare buffer of this thread when small.
  // Throws std::bad_alloc.
  static ByteBuffer copyOf(std::span<const uint8_t> bytes);
  ByteBuffer& operator=(const ByteBuffer& other);
  ByteBuffer(ByteBuffer&& other) noexcept
      : vector_(std::move(other.vector_)),
        shared_(std::move(other.shared_)),
        shared_size_(std::exchange(other.shared_size_, 0)) {}
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    if (this == &other) return *this;
    if (holdsStorage()) releaseStorage();
    vector_ = std::move(other.vector_);
    shared_ = std::move(other.shared_);
    shared_size_ = std::exchange(other.shared_size_, 0);
    return *this;
  }
  // Hands storage back: a large vector to the buffer pool, shared memory to its lender, a
  // small vector to this thread's spares (or frees it when they are full).
  ~ByteBuffer() {
    if (holdsStorage()) releaseStorage();
  }

  const uint8_t* data() const { return shared_ != nullptr ? shared_->base() : vector_.data(); }
  size_t size() const { return shared_ != nullptr ? shared_size_ : vector_.size(); }
  size_t capacity() const {
    return shared_ != nullptr ? shared_->capacity() : vector_.capacity();
  }
  bool empty() const { return size() == 0; }
  operator std::span<const uint8_t>() const { return {data(), size()}; }  // NOLINT

  // The bytes, for writing: copies another process's bytes into storage of this process
  // first (shared memory from `source` when large and it has some). Throws std::bad_alloc.
  uint8_t* mutableData(SharedBytesSource* source = nullptr) {
    if (shared_ == nullptr) return vector_.data();
    return mutableShared(source);
  }
  // Sets the size to `size`. Bytes past the old size are unspecified: the caller overwrites
  // every one. A large buffer grows into storage with kLargeSlack to spare: shared memory
  // from `source` when it has some, else a recycled vector. Throws std::bad_alloc (and
  // leaves the buffer as it was).
  void resizeForWrite(size_t size, SharedBytesSource* source = nullptr) {
    // The common case, a small vector of its own, as a vector would; its first storage has
    // room for a typical call's few records, so they take one allocation, not one per doubling.
    if (shared_ == nullptr && (size <= vector_.capacity() || size < kMinLarge)) {
      if (size > vector_.capacity()) growSmall(size);
      vector_.resize(size);
      return;
    }
    resizeSlow(size, source);
  }
  // Empties the buffer and hands its storage back as the destructor does.
  void reset() noexcept;

  // The shared memory held, if any: for a link to recognise its own.
  const SharedBytes* shared() const { return shared_.get(); }
  // Gives up the shared memory held (the buffer is empty afterwards).
  [[nodiscard]] std::unique_ptr<SharedBytes> releaseShared() noexcept;

  friend bool operator==(const ByteBuffer& a, std::span<const uint8_t> b);
  friend bool operator==(const ByteBuffer& a, const ByteBuffer& b) {
    return a == std::span<const uint8_t>(b);
  }
  friend bool operator==(const ByteBuffer& a, const std::vector<uint8_t>& b) {
    return a == std::span<const uint8_t>(b);
  }

 private:
  // Moves the bytes into storage of at least `capacity` bytes, `size` of them in use (the
  // first ones kept as they were).
  void moveTo(size_t capacity, size_t size, SharedBytesSource* source);
  uint8_t* mutableShared(SharedBytesSource* source);
  void resizeSlow(size_t size, SharedBytesSource* source);
  // Vector storage of at least `size` bytes (the bytes kept): a spare of this thread when one
  // is large enough, else new storage with room for the records that usually follow.
  void growSmall(size_t size);
  bool holdsLarge() const { return shared_ != nullptr || vector_.capacity() >= kMinLarge; }
  bool holdsStorage() const { return shared_ != nullptr || vector_.capacity() != 0; }
  void releaseLarge() noexcept;
  // Leaves the buffer empty, with no storage.
  void releaseStorage() noexcept;

  // Exactly one of the two holds the bytes: shared_ when set, else vector_.
  std::vector<uint8_t> vector_;
  std::unique_ptr<SharedBytes> shared_;
  size_t shared_size_ = 0;
};

}  // namespace binder_host
