// A link's shared segments: the ones it lends and the ones it borrows.
#include "transport/segment_table.h"

#include <algorithm>
#include <bit>
#include <new>
#include <utility>

namespace binder_host {
namespace {

// Rounded up to an eighth of the size's power of two (whole pages at least), so that calls of
// about the same size find the segment the last one left.
size_t segmentSize(size_t size) {
  const size_t step = std::max<size_t>(size_t{64} << 10, std::bit_floor(size) / 8);
  return (size + step - 1) / step * step;
}

}  // namespace

// One of our segments, taken by a buffer; back to idle when the buffer lets go of it unless
// it was lent to the peer.
class SegmentTable::Lease final : public SharedBytes {
 public:
  Lease(std::shared_ptr<OwnSegment> segment, SegmentTable* owner, uint32_t id)
      : SharedBytes(segment->base(), segment->size(), true),
        segment_(std::move(segment)),
        table_(owner->weak_from_this()),
        owner_(owner),
        id_(id) {}
  ~Lease() override {
    if (lent_) return;
    if (std::shared_ptr<SegmentTable> table = table_.lock()) table->giveBack(id_);
  }

  const SegmentTable* owner() const { return owner_; }
  uint32_t id() const { return id_; }
  void markLent() { lent_ = true; }

 private:
  const std::shared_ptr<OwnSegment> segment_;
  const std::weak_ptr<SegmentTable> table_;
  const SegmentTable* const owner_;
  const uint32_t id_;
  bool lent_ = false;
};

// A range of a peer's segment; its end is the notice that this end let go.
class SegmentTable::Piece final : public SharedBytes {
 public:
  Piece(std::shared_ptr<PeerSegment> segment, std::weak_ptr<SegmentTable> table, uint32_t id,
        uint64_t offset, uint64_t size)
      // Never written through: the mapping is read-only, and a buffer copies before writing.
      : SharedBytes(const_cast<uint8_t*>(segment->base()) + offset, static_cast<size_t>(size),
                    false),
        segment_(std::move(segment)),
        table_(std::move(table)),
        id_(id) {}
  ~Piece() override {
    if (std::shared_ptr<SegmentTable> table = table_.lock()) table->pieceGone(id_);
  }

 private:
  const std::shared_ptr<PeerSegment> segment_;
  const std::weak_ptr<SegmentTable> table_;
  const uint32_t id_;
};

SegmentTable::SegmentTable(uint64_t max_bytes, std::function<void(uint32_t)> send_free)
    : max_bytes_(max_bytes), send_free_(std::move(send_free)) {}

SegmentTable::~SegmentTable() = default;

std::unique_ptr<SharedBytes> SegmentTable::take(size_t size) noexcept {
  try {
    std::lock_guard lock(mutex_);
    if (closed_) return nullptr;
    size_t best = own_.size();
    for (size_t i = 0; i < own_.size(); ++i) {
      if (own_[i].state != State::kIdle || own_[i].segment->size() < size) continue;
      if (best == own_.size() || own_[i].segment->size() < own_[best].segment->size()) best = i;
    }
    if (best == own_.size()) {
      const size_t rounded = segmentSize(size);
      if (own_.size() >= kMaxSegments || rounded > max_bytes_ - own_bytes_) return nullptr;
      std::shared_ptr<OwnSegment> segment = OwnSegment::create(rounded);
      if (segment == nullptr) return nullptr;
      own_.push_back(Own{std::move(segment)});
      own_bytes_ += rounded;
      best = own_.size() - 1;
    }
    auto lease = std::make_unique<Lease>(own_[best].segment, this, static_cast<uint32_t>(best + 1));
    own_[best].state = State::kTaken;
    return lease;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void SegmentTable::giveBack(uint32_t id) noexcept {
  std::lock_guard lock(mutex_);
  if (closed_ || id == 0 || id > own_.size()) return;
  own_[id - 1].state = State::kIdle;
}

SegmentTable::Lending SegmentTable::lendable(const ByteBuffer& data, bool descriptor_fits) const {
  const auto* lease = dynamic_cast<const Lease*>(data.shared());
  if (lease == nullptr || lease->owner() != this) return {};
  std::lock_guard lock(mutex_);
  if (closed_) return {};
  const Own& own = own_[lease->id() - 1];
  if (own.peer_has_fd) return Lending{lease->id(), -1};
  if (!descriptor_fits) return {};
  return Lending{lease->id(), own.segment->fd()};
}

std::unique_ptr<SharedBytes> SegmentTable::lend(ByteBuffer& data) noexcept {
  std::unique_ptr<SharedBytes> shared = data.releaseShared();
  auto* lease = static_cast<Lease*>(shared.get());
  lease->markLent();
  std::lock_guard lock(mutex_);
  if (closed_) return shared;
  Own& own = own_[lease->id() - 1];
  own.state = State::kLent;
  own.peer_has_fd = true;
  return shared;
}

Fault SegmentTable::freed(uint32_t id) {
  std::lock_guard lock(mutex_);
  if (closed_) return Fault::kNone;
  if (id == 0 || id > own_.size() || own_[id - 1].state != State::kLent) return Fault::kBadSegment;
  own_[id - 1].state = State::kIdle;
  return Fault::kNone;
}

Fault SegmentTable::addPeerSegment(uint32_t id, UniqueFd fd) {
  std::lock_guard lock(mutex_);
  if (closed_) return Fault::kNone;
  if (id == 0 || peer_.size() >= kMaxSegments || peer_.count(id) != 0) return Fault::kBadSegment;
  std::shared_ptr<PeerSegment> segment;
  if (Fault fault = PeerSegment::map(std::move(fd), max_bytes_ - peer_bytes_, &segment);
      fault != Fault::kNone) {
    return fault;
  }
  peer_bytes_ += segment->size();
  peer_.emplace(id, std::move(segment));
  return Fault::kNone;
}

Fault SegmentTable::piece(uint32_t id, uint64_t offset, uint64_t size, ByteBuffer* data) {
  std::lock_guard lock(mutex_);
  auto found = peer_.find(id);
  if (found == peer_.end()) return closed_ ? Fault::kClosed : Fault::kBadSegment;
  const uint64_t segment_size = found->second->size();
  if (size == 0 || offset > segment_size || size > segment_size - offset) {
    return Fault::kBadSegment;
  }
  *data = ByteBuffer(std::make_unique<Piece>(found->second, weak_from_this(), id, offset, size),
                     static_cast<size_t>(size));
  return Fault::kNone;
}

void SegmentTable::pieceGone(uint32_t id) noexcept {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
  }
  try {
    send_free_(id);
  } catch (...) {
    // Out of memory: the peer keeps the segment until the link closes, and lends others.
  }
}

void SegmentTable::close() noexcept {
  std::vector<Own> own;
  std::unordered_map<uint32_t, std::shared_ptr<PeerSegment>> peer;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    own.swap(own_);
    peer.swap(peer_);
    own_bytes_ = 0;
    peer_bytes_ = 0;
  }
}

size_t SegmentTable::ownCountForTesting() const {
  std::lock_guard lock(mutex_);
  return own_.size();
}

size_t SegmentTable::peerCountForTesting() const {
  std::lock_guard lock(mutex_);
  return peer_.size();
}

}  // namespace binder_host
