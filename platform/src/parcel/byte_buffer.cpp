// The parcel's and the frame's byte storage: a vector of its own or shared memory.
#include "parcel/byte_buffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/copy_bytes.h"
#include "base/poison.h"
#include "base/thread_shelf.h"

namespace binder_host {
namespace {

// A small vector that waits on its thread's shelf for the next buffer; its storage is poisoned
// meanwhile under AddressSanitizer, so that a use of a dropped parcel's bytes is still reported.
class Spare {
 public:
  Spare() = default;
  explicit Spare(std::vector<uint8_t>&& bytes) noexcept : bytes_(std::move(bytes)) {
    poisonBytes(bytes_.data(), bytes_.capacity());
  }
  // The storage stays where it is, and poisoned, as it moves between slots.
  Spare(Spare&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  Spare& operator=(Spare&& other) noexcept {
    bytes_.swap(other.bytes_);
    return *this;
  }
  ~Spare() { unpoisonBytes(bytes_.data(), bytes_.capacity()); }

  size_t capacity() const { return bytes_.capacity(); }
  std::vector<uint8_t> take() noexcept {
    unpoisonBytes(bytes_.data(), bytes_.capacity());
    return std::move(bytes_);
  }

 private:
  std::vector<uint8_t> bytes_;
};

using SpareBuffers = ThreadShelf<Spare, ByteBuffer::kSpareBuffers, ByteBuffer>;

}  // namespace

ByteBuffer::ByteBuffer(std::unique_ptr<SharedBytes> shared, size_t size) noexcept
    : shared_(std::move(shared)),
      shared_size_(shared_ != nullptr ? std::min(size, shared_->capacity()) : 0) {}

ByteBuffer::ByteBuffer(const ByteBuffer& other) : vector_(other.data(), other.data() + other.size()) {}

ByteBuffer ByteBuffer::copyOf(std::span<const uint8_t> bytes) {
  ByteBuffer copy;
  if (bytes.empty()) return copy;
  if (bytes.size() < kMinLarge) {
    copy.growSmall(bytes.size());
    copy.vector_.assign(bytes.begin(), bytes.end());
    return copy;
  }
  copy.vector_ = BufferPool::take(bytes.size());
  copyBytes(copy.vector_.data(), bytes.data(), bytes.size());
  return copy;
}

ByteBuffer& ByteBuffer::operator=(const ByteBuffer& other) {
  if (this != &other) *this = ByteBuffer(other);
  return *this;
}

void ByteBuffer::releaseLarge() noexcept {
  BufferPool::give(std::move(vector_));
  std::vector<uint8_t>().swap(vector_);
  shared_.reset();
  shared_size_ = 0;
}

void ByteBuffer::releaseStorage() noexcept {
  if (holdsLarge()) {
    releaseLarge();
    return;
  }
  if (vector_.capacity() == 0) return;
  if (vector_.capacity() <= kMaxSpare) {
    vector_.clear();
    Spare spare(std::move(vector_));
    if (SpareBuffers::put(spare)) return;
    vector_ = spare.take();
  }
  std::vector<uint8_t>().swap(vector_);
}

void ByteBuffer::reset() noexcept {
  if (holdsStorage()) releaseStorage();
}

void ByteBuffer::growSmall(size_t size) {
  std::vector<uint8_t> grown;
  Spare spare;
  if (size <= kMaxSpare &&
      SpareBuffers::take([size](const Spare& s) { return s.capacity() >= size; }, &spare)) {
    // A buffer's first storage, as every parcel and frame of a call takes it: nothing to
    // carry over, nothing to hand back.
    if (vector_.capacity() == 0) {
      vector_ = spare.take();
      return;
    }
    grown = spare.take();
  } else {
    grown.reserve(std::max({size, kFirstCapacity, 2 * vector_.capacity()}));
  }
  grown.assign(vector_.begin(), vector_.end());
  releaseStorage();
  vector_ = std::move(grown);
}

uint8_t* ByteBuffer::mutableShared(SharedBytesSource* source) {
  if (!shared_->writable()) {
    const size_t size = shared_size_;
    moveTo(size >= kMinLarge ? size + kLargeSlack : size, size, source);
  }
  return shared_ != nullptr ? shared_->base() : vector_.data();
}

void ByteBuffer::resizeSlow(size_t size, SharedBytesSource* source) {
  const bool read_only = shared_ != nullptr && !shared_->writable();
  if (read_only || size > capacity()) {
    if (size >= kMinLarge) {
      moveTo(size + kLargeSlack, size, source);
      return;
    }
    if (shared_ != nullptr) {
      moveTo(size, size, source);
      return;
    }
  }
  if (shared_ != nullptr) {
    shared_size_ = size;
    return;
  }
  vector_.resize(size);
}

void ByteBuffer::moveTo(size_t capacity, size_t size, SharedBytesSource* source) {
  const size_t old_size = this->size();
  capacity = std::max({capacity, size, old_size});
  const size_t kept = std::min(size, old_size);
  const uint8_t* from = data();
  std::unique_ptr<SharedBytes> shared;
  if (source != nullptr && capacity >= kMinLarge) shared = source->take(capacity);
  if (shared != nullptr) {
    if (kept != 0) copyBytes(shared->base(), from, kept);
    reset();
    shared_ = std::move(shared);
    shared_size_ = size;
    return;
  }
  // A recycled buffer keeps its old bytes, and so does the new storage past the bytes kept:
  // the caller overwrites them before they are read.
  std::vector<uint8_t> own =
      capacity >= kMinLarge ? BufferPool::take(capacity) : std::vector<uint8_t>(capacity);
  if (kept != 0) copyBytes(own.data(), from, kept);
  own.resize(size);  // never past the capacity taken: nothing is filled
  reset();
  vector_ = std::move(own);
}

std::unique_ptr<SharedBytes> ByteBuffer::releaseShared() noexcept {
  shared_size_ = 0;
  return std::move(shared_);
}

bool operator==(const ByteBuffer& a, std::span<const uint8_t> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace binder_host
