// The shared-memory segments of one link, both ways: the ones this end lends its peer (ids
// chosen here) and the ones the peer lends this end (ids chosen there).
//
// Lending: a parcel that will travel over the link takes its large storage from the table
// (take(), as its SharedBytesSource). When the link writes it, lend() hands the segment to the
// peer: the frame names it by id, and carries its descriptor the first time. The segment stays
// the peer's until its notice that it let go (freed()); only then is it taken again. When every
// segment is held and the bounds allow no new one, take() gives nothing and the parcel keeps
// its bytes in memory of its own, which travel inline. A segment nobody has taken for kIdleMs
// is dropped (by the segment sweeper), and the peer told to unmap it too, so that an idle link
// gives its memory back.
//
// Borrowing: the peer's descriptors are checked and mapped once (addPeerSegment()); a frame's
// data is a read-only piece of one (piece()). When that piece is let go, the table sends the
// peer a kSegmentFree notice; the peer's kSegmentDrop unmaps the segment (dropPeerSegment()).
//
// Both ends keep the same bounds per link, so an honest sender never passes what its receiver
// accepts: kMaxSegments segments and `max_bytes` bytes in all.
//
// Thread-safe. close() (on link close) drops everything the table holds; pieces and leases
// still held by parcels keep their mappings until they go.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/limits.h"
#include "base/mutex.h"
#include "base/unique_fd.h"
#include "parcel/byte_buffer.h"
#include "transport/fault.h"
#include "transport/frame.h"
#include "transport/shared_segment.h"

namespace binder_host {

class SegmentTable final : public SharedBytesSource,
                           public std::enable_shared_from_this<SegmentTable> {
 public:
  using Clock = std::chrono::steady_clock;
  // Sends a notice (kSegmentFree or kSegmentDrop) naming segment `id` to the peer: in order
  // with the frames sent after it, and without waiting for the peer to read.
  using SendNotice = std::function<void(FrameKind kind, uint32_t id)>;

  // What the link needs to send a buffer from a segment.
  struct Lending {
    uint32_t id = 0;   // 0: the buffer is not one of this table's segments
    int fd = -1;       // the segment's descriptor when the peer does not have it yet, else -1
  };

  SegmentTable(uint64_t max_bytes, SendNotice send_notice);
  ~SegmentTable() override;

  // SharedBytesSource: a segment of ours that nobody holds (the smallest that fits), else a
  // new one within the bounds.
  std::unique_ptr<SharedBytes> take(size_t size) noexcept override;

  // Whether `data` can go by reference: a segment of this table, whose descriptor must still
  // fit in the frame (`descriptor_fits`) when the peer does not have it. Changes nothing.
  [[nodiscard]] Lending lendable(const ByteBuffer& data, bool descriptor_fits) const;
  // Hands the segment in `data` (lendable() said so) to the peer; `data` is empty afterwards.
  // Call in the order the frames are written, so that the descriptor goes with the first.
  // The result keeps the segment (and the descriptor lendable() gave) open until the frame
  // is written; dropping it does not take the segment back from the peer.
  [[nodiscard]] std::unique_ptr<SharedBytes> lend(ByteBuffer& data) noexcept;
  // The peer's notice that it let go of segment `id`. kBadSegment unless it held it.
  [[nodiscard]] Fault freed(uint32_t id);
  // Drops the segments nobody has taken since `now` - kIdleMs, telling the peer of those it
  // has. True while idle segments remain, to be swept later.
  bool sweep(Clock::time_point now) noexcept;

  // A segment of the peer, with the descriptor that came for it (taken over). kBadSegment for
  // an id in use, a descriptor that fails the checks, or one beyond the bounds.
  [[nodiscard]] Fault addPeerSegment(uint32_t id, UniqueFd fd);
  // The bytes [offset, offset + size) of the peer's segment `id`, read-only, into *data.
  // kBadSegment for an unknown id or a range beyond the segment.
  [[nodiscard]] Fault piece(uint32_t id, uint64_t offset, uint64_t size, ByteBuffer* data);
  // The peer's notice that it dropped segment `id`: unmapped once no piece holds it.
  [[nodiscard]] Fault dropPeerSegment(uint32_t id);

  // Lowers the bound on bytes to `max_bytes` when that is lower: once the peer has said it
  // accepts less, before any segment is made.
  void limitBytes(uint64_t max_bytes);

  void close() noexcept;

  // For tests: the segments this end has made, and the peer's it has mapped.
  size_t ownCountForTesting() const;
  size_t peerCountForTesting() const;

 private:
  class Lease;
  class Piece;
  enum class State : uint8_t { kIdle, kTaken, kLent, kDropping };
  struct Own {
    std::shared_ptr<OwnSegment> segment;
    State state = State::kIdle;
    bool peer_has_fd = false;
    Clock::time_point idle_since;
  };

  void giveBack(uint32_t id) noexcept;
  void pieceGone(uint32_t id) noexcept;
  // `own` is idle from now on.
  void becameIdle(Own& own) BINDER_REQUIRES(mutex_);

  const SendNotice send_notice_;

  mutable Mutex mutex_{LockLevel::kSegmentTable};
  uint64_t max_bytes_ BINDER_GUARDED_BY(mutex_);  // only ever lowered
  bool closed_ BINDER_GUARDED_BY(mutex_) = false;
  bool swept_ BINDER_GUARDED_BY(mutex_) = false;  // the sweeper has this table
  std::map<uint32_t, Own> own_ BINDER_GUARDED_BY(mutex_);
  uint32_t next_id_ BINDER_GUARDED_BY(mutex_) = 1;  // never reused on one link
  uint64_t own_bytes_ BINDER_GUARDED_BY(mutex_) = 0;
  std::unordered_map<uint32_t, std::shared_ptr<PeerSegment>> peer_ BINDER_GUARDED_BY(mutex_);
  uint64_t peer_bytes_ BINDER_GUARDED_BY(mutex_) = 0;
};

}  // namespace binder_host
