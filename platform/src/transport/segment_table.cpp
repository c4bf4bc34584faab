// A link's shared segments: the ones it lends and the ones it borrows.
#include "transport/segment_table.h"

#include <algorithm>
#include <vector>

#include "transport/segment_sweeper.h"
#include <bit>
#include <new>
#include <utility>

namespace binder_host {
namespace {

// Rounded up to an eighth of the size's power of two (whole pages at least), so that calls of
// about the same size find the segment the last one left.
size_t segmentSize(size_t size) {
  // Steps are 64 KiB for sizes under 1 MiB and grow with the size above that. 5,000,000 bytes has
  // a bit floor of 4,194,304, so the step is 524,288 and the result is ten steps, 5,242,880.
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
  // giveBack() locks the table's mutex_, so a lease that was not lent must not be destroyed while
  // that mutex is held. After lend() the segment returns through freed() instead.
  ~Lease() override {
    if (lent_) return;
    if (std::shared_ptr<SegmentTable> table = table_.lock()) table->giveBack(id_);
  }

  const SegmentTable* owner() const { return owner_; }
  uint32_t id() const { return id_; }
  void markLent() { lent_ = true; }

 private:
  // Keeps the mapping valid for the buffer even after close() has emptied the table.
  const std::shared_ptr<OwnSegment> segment_;
  const std::weak_ptr<SegmentTable> table_;
  // Only compared, never dereferenced, since the table may be gone before the lease.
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
    // The notice goes out here, before segment_ is released. If the table is already gone, none is
    // sent.
    if (std::shared_ptr<SegmentTable> table = table_.lock()) table->pieceGone(id_);
  }

 private:
  const std::shared_ptr<PeerSegment> segment_;
  const std::weak_ptr<SegmentTable> table_;
  const uint32_t id_;
};

// The byte bound applies to each direction separately: own_bytes_ and peer_bytes_ are both
// measured against max_bytes_.
SegmentTable::SegmentTable(uint64_t max_bytes, SendNotice send_notice)
    : send_notice_(std::move(send_notice)), max_bytes_(max_bytes) {}

void SegmentTable::limitBytes(uint64_t max_bytes) {
  MutexLock lock(mutex_);
  if (max_bytes < max_bytes_) max_bytes_ = max_bytes;
}

SegmentTable::~SegmentTable() = default;

std::unique_ptr<SharedBytes> SegmentTable::take(size_t size) noexcept {
  try {
    MutexLock lock(mutex_);
    if (closed_) return nullptr;
    auto best = own_.end();
    for (auto it = own_.begin(); it != own_.end(); ++it) {
      // Lent and dropping segments are passed over too, as the peer may still be reading the
      // former and the latter are about to be erased.
      if (it->second.state != State::kIdle || it->second.segment->size() < size) continue;
      if (best == own_.end() || it->second.segment->size() < best->second.segment->size()) {
        best = it;
      }
    }
    if (best == own_.end()) {
      const size_t rounded = segmentSize(size);
      // limitBytes() may have put max_bytes_ below own_bytes_, so that is tested before the
      // subtraction, which would wrap. With a bound of 1,048,576 and 917,504 in use, 131,072
      // remain and a rounded size of 196,608 is refused. Stopping at UINT32_MAX keeps ids from
      // wrapping to 0, which means no segment.
      if (own_.size() >= kMaxSegments || own_bytes_ > max_bytes_ ||
          rounded > max_bytes_ - own_bytes_ ||
          next_id_ == UINT32_MAX) {
        return nullptr;
      }
      std::shared_ptr<OwnSegment> segment = OwnSegment::create(rounded);
      if (segment == nullptr) return nullptr;
      Own own;
      own.segment = std::move(segment);
      best = own_.emplace(next_id_++, std::move(own)).first;
      // Counted only once the entry is in own_, so an emplace that throws leaves the total right.
      own_bytes_ += rounded;
    }
    auto lease = std::make_unique<Lease>(best->second.segment, this, best->first);
    // Set after the lease exists: if allocating it throws, the entry is not stuck as taken with
    // nobody to give it back.
    best->second.state = State::kTaken;
    return lease;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void SegmentTable::giveBack(uint32_t id) noexcept {
  MutexLock lock(mutex_);
  if (closed_) return;
  if (auto it = own_.find(id); it != own_.end()) becameIdle(it->second);
}

void SegmentTable::becameIdle(Own& own) {
  own.state = State::kIdle;
  own.idle_since = Clock::now();
  // swept_ keeps the table registered with the sweeper at most once. The sweeper's mutex is taken
  // here under mutex_, so the sweeper must call sweep() without holding its own.
  if (swept_) return;
  swept_ = true;
  SegmentSweeper::watch(weak_from_this());
}

SegmentTable::Lending SegmentTable::lendable(const ByteBuffer& data, bool descriptor_fits) const {
  const auto* lease = dynamic_cast<const Lease*>(data.shared());
  // Each table numbers its segments from 1, so a lease from another link could carry an id that
  // exists here; the owner check tells them apart.
  if (lease == nullptr || lease->owner() != this) return {};
  MutexLock lock(mutex_);
  auto it = own_.find(lease->id());
  if (closed_ || it == own_.end()) return {};
  if (it->second.peer_has_fd) return Lending{lease->id(), -1};
  if (!descriptor_fits) return {};
  return Lending{lease->id(), it->second.segment->fd()};
}

std::unique_ptr<SharedBytes> SegmentTable::lend(ByteBuffer& data) noexcept {
  std::unique_ptr<SharedBytes> shared = data.releaseShared();
  // The unchecked cast relies on lendable() having accepted this buffer.
  auto* lease = static_cast<Lease*>(shared.get());
  lease->markLent();
  MutexLock lock(mutex_);
  if (auto it = own_.find(lease->id()); !closed_ && it != own_.end()) {
    // Recorded before the frame is written, so the peer's notice cannot arrive while the segment
    // still counts as taken and be refused.
    it->second.state = State::kLent;
    it->second.peer_has_fd = true;
  }
  return shared;
}

Fault SegmentTable::freed(uint32_t id) {
  MutexLock lock(mutex_);
  if (closed_) return Fault::kNone;
  auto it = own_.find(id);
  // A second notice for the same lending finds the segment no longer lent and is a fault.
  if (it == own_.end() || it->second.state != State::kLent) return Fault::kBadSegment;
  becameIdle(it->second);
  return Fault::kNone;
}

bool SegmentTable::sweep(Clock::time_point now) noexcept {
  const auto cutoff = now - std::chrono::milliseconds(kIdleMs);
  std::vector<uint32_t> told;
  // Declared outside both locked sections, so the references are released, and any unmapping done,
  // after mutex_ is unlocked.
  std::vector<std::shared_ptr<OwnSegment>> unmapped;
  {
    MutexLock lock(mutex_);
    if (closed_) {
      swept_ = false;
      return false;
    }
    for (auto it = own_.begin(); it != own_.end();) {
      Own& own = it->second;
      if (own.state != State::kIdle || own.idle_since > cutoff) {
        ++it;
      } else if (own.peer_has_fd) {
        // Keeps take() from handing the segment out while the lock is released for the notice.
        own.state = State::kDropping;
        try {
          told.push_back(it->first);
        } catch (...) {
          own.state = State::kIdle;
        }
        ++it;
      } else {
        own_bytes_ -= own.segment->size();
        unmapped.push_back(std::move(own.segment));
        it = own_.erase(it);
      }
    }
  }
  // Written before the segment's bytes count as free here: a segment made for them later
  // reaches the peer after the notice, within the bounds it keeps.
  for (uint32_t id : told) {
    try {
      send_notice_(FrameKind::kSegmentDrop, id);
    } catch (...) {
      // Out of memory: the peer keeps the mapping until the link closes.
    }
  }
  MutexLock lock(mutex_);
  for (uint32_t id : told) {
    auto it = own_.find(id);
    // close() may have emptied own_ while the notices were being sent.
    if (it == own_.end()) continue;
    own_bytes_ -= it->second.segment->size();
    unmapped.push_back(std::move(it->second.segment));
    own_.erase(it);
  }
  // Also finds segments that became idle during the sending: becameIdle() saw swept_ set and did
  // not register the table, so the answer here must keep it with the sweeper.
  const bool idle_left = std::any_of(own_.begin(), own_.end(), [](const auto& entry) {
    return entry.second.state == State::kIdle;
  });
  swept_ = idle_left && !closed_;
  return swept_;
}

Fault SegmentTable::addPeerSegment(uint32_t id, UniqueFd fd) {
  MutexLock lock(mutex_);
  if (closed_) return Fault::kNone;
  if (id == 0 || peer_.size() >= kMaxSegments || peer_.count(id) != 0) return Fault::kBadSegment;
  std::shared_ptr<PeerSegment> segment;
  if (peer_bytes_ > max_bytes_) return Fault::kBadSegment;
  // The peer's segment may be no larger than what is left of the bound; map() checks that before
  // mapping.
  if (Fault fault = PeerSegment::map(std::move(fd), max_bytes_ - peer_bytes_, &segment);
      fault != Fault::kNone) {
    return fault;
  }
  peer_bytes_ += segment->size();
  peer_.emplace(id, std::move(segment));
  return Fault::kNone;
}

Fault SegmentTable::dropPeerSegment(uint32_t id) {
  // Declared before the lock so that, if this is the last reference, the unmapping happens after
  // unlocking.
  std::shared_ptr<PeerSegment> dropped;
  MutexLock lock(mutex_);
  if (closed_) return Fault::kNone;
  auto it = peer_.find(id);
  if (it == peer_.end()) return Fault::kBadSegment;
  peer_bytes_ -= it->second->size();
  dropped = std::move(it->second);
  peer_.erase(it);
  return Fault::kNone;
}

Fault SegmentTable::piece(uint32_t id, uint64_t offset, uint64_t size, ByteBuffer* data) {
  MutexLock lock(mutex_);
  auto found = peer_.find(id);
  if (found == peer_.end()) return closed_ ? Fault::kClosed : Fault::kBadSegment;
  const uint64_t segment_size = found->second->size();
  // Written without offset + size, which could wrap. In a segment of 65,536 bytes, offset 65,000
  // leaves 536, so a size of 1,000 is refused.
  if (size == 0 || offset > segment_size || size > segment_size - offset) {
    return Fault::kBadSegment;
  }
  *data = ByteBuffer(std::make_unique<Piece>(found->second, weak_from_this(), id, offset, size),
                     static_cast<size_t>(size));
  return Fault::kNone;
}

void SegmentTable::pieceGone(uint32_t id) noexcept {
  {
    MutexLock lock(mutex_);
    // Only the check needs the lock; the notice is sent after it is released.
    if (closed_) return;
  }
  try {
    send_notice_(FrameKind::kSegmentFree, id);
  } catch (...) {
    // Out of memory: the peer keeps the segment until the link closes, and lends others.
  }
}

void SegmentTable::close() noexcept {
  // The maps are swapped into these locals so that segments are unmapped after mutex_ is released.
  // Calling close() again finds both maps empty.
  std::map<uint32_t, Own> own;
  std::unordered_map<uint32_t, std::shared_ptr<PeerSegment>> peer;
  {
    MutexLock lock(mutex_);
    closed_ = true;
    own.swap(own_);
    peer.swap(peer_);
    own_bytes_ = 0;
    peer_bytes_ = 0;
  }
}

// Counts entries in every state, including those lent or being dropped.
size_t SegmentTable::ownCountForTesting() const {
  MutexLock lock(mutex_);
  return own_.size();
}

size_t SegmentTable::peerCountForTesting() const {
  MutexLock lock(mutex_);
  return peer_.size();
}

}  // namespace binder_host
