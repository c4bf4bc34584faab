// The parcel's and the frame's byte storage: a vector of its own or shared memory.
#include "parcel/byte_buffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace binder_host {

ByteBuffer::ByteBuffer(std::vector<uint8_t> bytes) noexcept : vector_(std::move(bytes)) {
  syncVector();
}

ByteBuffer::ByteBuffer(std::unique_ptr<SharedBytes> shared, size_t size) noexcept
    : shared_(std::move(shared)) {
  if (shared_ == nullptr) return;
  begin_ = shared_->base();
  capacity_ = shared_->capacity();
  size_ = std::min(size, capacity_);
}

ByteBuffer::ByteBuffer(const ByteBuffer& other)
    : vector_(other.begin_, other.begin_ + other.size_), source_(other.source_) {
  syncVector();
}

ByteBuffer& ByteBuffer::operator=(const ByteBuffer& other) {
  if (this != &other) *this = ByteBuffer(other);
  return *this;
}

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : vector_(std::move(other.vector_)),
      shared_(std::move(other.shared_)),
      source_(std::move(other.source_)),
      begin_(std::exchange(other.begin_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this == &other) return *this;
  reset();
  vector_ = std::move(other.vector_);
  shared_ = std::move(other.shared_);
  source_ = std::move(other.source_);
  begin_ = std::exchange(other.begin_, nullptr);
  size_ = std::exchange(other.size_, 0);
  capacity_ = std::exchange(other.capacity_, 0);
  return *this;
}

ByteBuffer::~ByteBuffer() { reset(); }

void ByteBuffer::reset() noexcept {
  BufferPool::give(std::move(vector_));
  std::vector<uint8_t>().swap(vector_);
  shared_.reset();
  begin_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

void ByteBuffer::syncVector() noexcept {
  begin_ = vector_.data();
  size_ = vector_.size();
  capacity_ = vector_.capacity();
}

uint8_t* ByteBuffer::mutableData() {
  if (shared_ != nullptr && !shared_->writable()) {
    moveTo(size_ >= kMinLarge ? size_ + kLargeSlack : size_, size_);
  }
  return begin_;
}

void ByteBuffer::resizeForWrite(size_t size) {
  const bool writable = shared_ == nullptr || shared_->writable();
  if (!writable || size > capacity_) {
    if (size >= kMinLarge) {
      moveTo(size + kLargeSlack, size);
      return;
    }
    if (shared_ != nullptr) {
      moveTo(size, size);
      return;
    }
  }
  if (shared_ != nullptr) {
    size_ = size;
    return;
  }
  // Within the capacity a vector only fills the new bytes; past it, it grows by doubling.
  vector_.resize(size);
  syncVector();
}

void ByteBuffer::moveTo(size_t capacity, size_t size) {
  capacity = std::max({capacity, size, size_});
  const size_t kept = std::min(size, size_);
  std::unique_ptr<SharedBytes> shared;
  if (source_ != nullptr && capacity >= kMinLarge) shared = source_->take(capacity);
  if (shared != nullptr) {
    if (kept != 0) std::memcpy(shared->base(), begin_, kept);
    reset();
    shared_ = std::move(shared);
    begin_ = shared_->base();
    capacity_ = shared_->capacity();
    size_ = size;
    return;
  }
  // A recycled buffer keeps its old bytes, and so does the new storage past the bytes kept:
  // the caller overwrites them before they are read.
  std::vector<uint8_t> own =
      capacity >= kMinLarge ? BufferPool::take(capacity) : std::vector<uint8_t>(capacity);
  if (kept != 0) std::memcpy(own.data(), begin_, kept);
  own.resize(size);  // never past the capacity taken: nothing is filled
  reset();
  vector_ = std::move(own);
  syncVector();
}

std::unique_ptr<SharedBytes> ByteBuffer::releaseShared() noexcept {
  if (shared_ == nullptr) return nullptr;
  begin_ = nullptr;
  size_ = 0;
  capacity_ = 0;
  return std::move(shared_);
}

bool operator==(const ByteBuffer& a, std::span<const uint8_t> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace binder_host
