// The bytes of a parcel or a frame: a vector of its own, or memory it shares with another
// process (a segment that a link maps for large payloads).
//
// It reads like a small std::vector<uint8_t>. Reading borrows whatever storage it holds;
// writing goes through mutableData() or resizeForWrite(), which first give a buffer that
// holds another process's read-only bytes storage of its own (copy on write). A buffer may
// carry a source of shared memory (set by whoever knows where its bytes will travel): when it
// grows large it moves into memory from that source, so that sending it later copies nothing.
//
// Example:
//   ByteBuffer bytes;
//   bytes.setSource(link_segments);         // may be null: large storage is then pooled
//   bytes.resizeForWrite(16 << 20);          // unspecified bytes, to be overwritten
//   std::memcpy(bytes.mutableData(), blob, 16 << 20);
//
// Not thread-safe; moves like a vector (the moved-from buffer is empty).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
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
  // into fresh pages (shared memory when the buffer has a source).
  static constexpr size_t kMinLarge = BufferPool::kMinPooled;
  // Room left after a large write, for the small records that usually follow it.
  static constexpr size_t kLargeSlack = 4096;

  ByteBuffer() = default;
  ByteBuffer(std::vector<uint8_t> bytes) noexcept;  // NOLINT: a vector is a buffer of its own
  ByteBuffer(std::initializer_list<uint8_t> bytes) : ByteBuffer(std::vector<uint8_t>(bytes)) {}
  // Holds `shared` with `size` bytes of it in use.
  ByteBuffer(std::unique_ptr<SharedBytes> shared, size_t size) noexcept;
  // A copy is always private storage (with the same source).
  ByteBuffer(const ByteBuffer& other);
  ByteBuffer& operator=(const ByteBuffer& other);
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  // Hands large storage back: a vector to the buffer pool, shared memory to its lender.
  ~ByteBuffer();

  const uint8_t* data() const { return begin_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  operator std::span<const uint8_t>() const { return {begin_, size_}; }  // NOLINT

  // The bytes, for writing: copies another process's bytes into private storage first.
  // Throws std::bad_alloc.
  uint8_t* mutableData();
  // Sets the size to `size`. Bytes past the old size are unspecified: the caller overwrites
  // every one. A large buffer grows into recycled or shared storage with kLargeSlack to
  // spare. Throws std::bad_alloc (and leaves the buffer as it was).
  void resizeForWrite(size_t size);
  // Empties the buffer and frees its storage; the source stays.
  void reset() noexcept;

  // The shared memory held, if any: for a link to recognise its own.
  const SharedBytes* shared() const { return shared_.get(); }
  // Gives up the shared memory held (the buffer is empty afterwards).
  [[nodiscard]] std::unique_ptr<SharedBytes> releaseShared() noexcept;

  const std::shared_ptr<SharedBytesSource>& source() const { return source_; }
  void setSource(std::shared_ptr<SharedBytesSource> source) noexcept { source_ = std::move(source); }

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
  void moveTo(size_t capacity, size_t size);
  void syncVector() noexcept;

  // Exactly one of the two holds the bytes: shared_ when set, else vector_.
  std::vector<uint8_t> vector_;
  std::unique_ptr<SharedBytes> shared_;
  std::shared_ptr<SharedBytesSource> source_;
  // The storage in use, kept beside it so that reading costs no branch.
  uint8_t* begin_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace binder_host
