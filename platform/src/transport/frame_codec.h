// The wire form of a Frame, the same for the loopback and the Unix socket:
//
//   header (kFrameHeaderSize bytes, host byte order: both ends share one machine)
//     u32 magic "BFRM"  u8 kind  u8 version  u16 frame_flags
//     u32 table_size    u32 data_size         u32 fd_count
//     u32 code          u32 flags             i32 status
//     u64 target        u64 count             u64 reply_tag   u64 route_tag
//   segment reference (kSegmentRefSize bytes, only with kFrameInSegment)
//     u32 segment id (not 0)  u32 zero  u64 offset
//   table (table_size bytes)
//     u32 object count, then per object: u8 kind, u8 vintf, u16 zero, u32 descriptor length,
//       u64 id, the descriptor's bytes padded to 4
//     u32 argument count, then per argument: u32 length, the bytes padded to 4
//   data (data_size bytes): the parcel's bytes as they are; with kFrameInSegment none follow,
//     they lie at the offset in the sender's shared segment (a transaction's or a reply's only)
//   descriptors (fd_count), beside the bytes (SCM_RIGHTS on a socket); with kFrameNewSegment
//     the segment's own descriptor comes first, before those
//
// frame_flags: kFrameInSegment, and kFrameNewSegment (only with it); no other bit is set.
//
// reply_tag: the sender's id for a request, unique in its process (transaction_id.h); a reply
// repeats it. A one-way transaction carries one too, which only traces read.
//
// kHello: the accepting end's first frame carries the root object and its process identity
// (one object, one argument); the connecting end answers with a kHello of neither. In both,
// `count` is the sender's BINDER_TRANSACTION_LIMIT, so that each end sends the other no more
// than the lower of the two (0: not said). The accepting end's `code` has kHelloTakesLanes
// set when it serves lanes (lane.h).
//
// kLaneOpen carries one descriptor (the receiver's end of the lane) and nothing else;
// kLaneMoved, on a lane only, a reply_tag and nothing else.
//
// The decoder checks every field against FrameLimits before it allocates anything for it, and
// a frame whose table is not consumed exactly is malformed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/limits.h"
#include "transport/fault.h"
#include "transport/frame.h"

namespace binder_host {

inline constexpr size_t kFrameHeaderSize = 64;
inline constexpr size_t kSegmentRefSize = 16;
inline constexpr uint16_t kFrameInSegment = 1;
inline constexpr uint16_t kFrameNewSegment = 2;
inline constexpr transaction_code_t kHelloTakesLanes = 1;

// The fixed fields of a header, as parsed.
struct FrameHeader {
  FrameKind kind = FrameKind::kTransaction;
  uint16_t frame_flags = 0;
  uint32_t table_size = 0;
  uint32_t data_size = 0;
  uint32_t fd_count = 0;

  bool inSegment() const { return (frame_flags & kFrameInSegment) != 0; }
  // The header, the segment reference if any, and the table.
  size_t headSize() const {
    return kFrameHeaderSize + (inSegment() ? kSegmentRefSize : 0) + size_t{table_size};
  }
  // The bytes that follow the head on the wire.
  size_t inlineDataSize() const { return inSegment() ? 0 : data_size; }
  // The descriptors that come with the frame, the segment's included.
  uint32_t descriptorCount() const {
    return fd_count + ((frame_flags & kFrameNewSegment) != 0 ? 1 : 0);
  }
};

// Writes the header and table of `frame` into *head (replacing what it held). The data and the
// descriptors travel as they are. STATUS_FAILED_TRANSACTION when the frame exceeds `limits`:
// the sender refuses what the receiver would.
[[nodiscard]] binder_status_t encodeHead(const Frame& frame, const FrameLimits& limits,
                                         std::vector<uint8_t>* head);

// Checks the header in `bytes` (kFrameHeaderSize of them) against `limits`.
[[nodiscard]] Fault parseHeader(std::span<const uint8_t, kFrameHeaderSize> bytes,
                                const FrameLimits& limits, FrameHeader* header);

// The segment reference of a frame whose header (parsed into `header`) says it has one;
// `head` holds at least the header and the reference.
[[nodiscard]] Fault parseSegmentRef(std::span<const uint8_t> head, const FrameHeader& header,
                                    SegmentRef* ref);

// Decodes a whole frame: `head` is the header, segment reference and table, `data` and `fds`
// what came with them (taken over, and closed on a fault): the bytes that followed, or the
// piece of the segment that the reference names; the parcel's descriptors without the
// segment's. Checks that the sizes and counts match the header, and the rules of each kind
// (descriptor counts of dumps and shell commands, no parcel where none belongs). Overwrites
// *frame, which is left empty on a fault.
[[nodiscard]] Fault decodeFrame(std::span<const uint8_t> head, ByteBuffer data,
                                std::vector<UniqueFd> fds, const FrameLimits& limits,
                                Frame* frame);

}  // namespace binder_host
