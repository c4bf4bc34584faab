/*
 * Turns a Frame into the head bytes that precede its data on the wire, and turns received head
 * bytes back into a checked Frame. A head is a fixed header, a segment reference when the data
 * lies in a shared segment, then a table of objects and arguments. encodeHead sizes the table
 * before Writer fills it; decoding runs parseHeader, parseSegmentRef and Reader in that order,
 * then checkShape for what the frame's kind allows. The two directions share nothing but the
 * layout and the limits, so a field moved in one must move in the other.
 */
#include "transport/frame_codec.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <string>

namespace binder_host {
namespace {

// Fields are copied in host byte order, so these bytes read B, F, R, M in memory on a
// little-endian machine, and both ends must share a byte order.
constexpr uint32_t kMagic = 0x4d524642;  // "BFRM"
// parseHeader accepts exactly this value, so two ends with different versions cannot exchange a
// single frame.
constexpr uint8_t kVersion = 1;

// Rounds up to a multiple of 4: 0 stays 0, 5 becomes 8, 8 stays 8. The 64-bit type keeps a 32-bit
// length near its maximum from wrapping to a small size.
constexpr uint64_t padded(uint64_t n) { return (n + 3) & ~uint64_t{3}; }

// Writes into room sized beforehand: one resize per frame, not one per field.
class Writer {
 public:
  // Holds no end pointer and checks no bounds: the puts that follow must add up to exactly the
  // size the head was given.
  explicit Writer(uint8_t* at) : at_(at) {}
  template <typename T>
  void put(T value) {
    // Copied rather than assigned through a cast pointer, since a field need not lie at an address
    // aligned for its type.
    std::memcpy(at_, &value, sizeof(T));
    at_ += sizeof(T);
  }
  // Writes no length: the caller puts the unpadded length first, because the reader cannot tell
  // padding from content.
  void putBytes(const std::string& bytes) {
    const size_t size = padded(bytes.size());
    if (!bytes.empty()) std::memcpy(at_, bytes.data(), bytes.size());
    // The head may be reused storage, so without this the padding would carry bytes of an earlier
    // frame to the peer.
    std::memset(at_ + bytes.size(), 0, size - bytes.size());
    at_ += size;
  }

 private:
  uint8_t* at_;
};

// Keeps at_ at or below the size of bytes_, so the subtraction in each bounds check cannot wrap. A
// read that fails returns false and moves nothing.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  template <typename T>
  [[nodiscard]] bool get(T* value) {
    if (bytes_.size() - at_ < sizeof(T)) return false;
    std::memcpy(value, bytes_.data() + at_, sizeof(T));
    at_ += sizeof(T);
    return true;
  }
  [[nodiscard]] bool getBytes(uint32_t length, std::string* out) {
    // Padded in 64 bits before the comparison: a length of 0xffffffff becomes 0x100000000 and is
    // refused instead of wrapping to 0.
    const uint64_t size = padded(length);
    if (bytes_.size() - at_ < size) return false;
    out->assign(reinterpret_cast<const char*>(bytes_.data() + at_), length);
    at_ += size;
    return true;
  }
  size_t left() const { return bytes_.size() - at_; }

 private:
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
};

Fault checkShape(const Frame& frame);

// Relies on the enumerators being contiguous. A kind added after kLaneMoved needs this upper bound
// moved and a case in checkShape.
bool knownKind(uint8_t kind) {
  return kind >= static_cast<uint8_t>(FrameKind::kTransaction) &&
         kind <= static_cast<uint8_t>(FrameKind::kLaneMoved);
}

}  // namespace

// Writes only the sizes of the data and descriptors, not their contents. Every failure returns
// before the resize, so `head` is then left as it was.
binder_status_t encodeHead(const Frame& frame, const FrameLimits& limits,
                           std::vector<uint8_t>* head) {
  if (frame.data.size() > limits.max_data || frame.fds.size() > limits.max_fds ||
      frame.objects.size() > limits.max_objects || frame.args.size() > limits.max_args) {
    return STATUS_FAILED_TRANSACTION;
  }
  const bool in_segment = frame.segment.id != 0;
  uint16_t frame_flags = 0;
  if (in_segment) {
    frame_flags = kFrameInSegment | (frame.segment.new_segment ? kFrameNewSegment : 0);
    // The segment's own descriptor travels beside the parcel's and counts against the same limit:
    // with max_fds at 4, a frame with four descriptors fits only if its segment is not new.
    if (frame.fds.size() + (frame.segment.new_segment ? 1 : 0) > limits.max_fds) {
      return STATUS_FAILED_TRANSACTION;
    }
  }
  // The table's size first, checking each entry's limits, so that the whole head is sized once.
  uint64_t table_size = 4 + 4;  // the object and argument counts
  for (const ObjectRef& ref : frame.objects) {
    if (ref.descriptor.size() > limits.max_descriptor) return STATUS_FAILED_TRANSACTION;
    // The fixed part of an entry is 1 + 1 + 2 + 4 + 8 = 16 bytes, so a 5-byte descriptor makes an
    // entry of 16 + 8 = 24. This sum must match the puts in the object loop below.
    table_size += 16 + padded(ref.descriptor.size());
  }
  for (const std::string& arg : frame.args) {
    if (arg.size() > limits.max_arg) return STATUS_FAILED_TRANSACTION;
    table_size += 4 + padded(arg.size());
  }
  if (table_size > limits.max_table) return STATUS_FAILED_TRANSACTION;
  // Every byte is written below: a reused head keeps its storage and needs no clearing.
  head->resize(kFrameHeaderSize + (in_segment ? kSegmentRefSize : 0) +
               static_cast<size_t>(table_size));
  Writer w(head->data());
  // The order of these puts is the layout: parseHeader and decodeInto read by fixed offset, with
  // the table size at 8, the code at 20, the target at 32 and the route tag at 56.
  w.put(kMagic);
  w.put(static_cast<uint8_t>(frame.kind));
  w.put(kVersion);
  w.put(frame_flags);
  w.put(static_cast<uint32_t>(table_size));
  w.put(static_cast<uint32_t>(frame.data.size()));
  // Leaves out a new segment's descriptor, which the header flag announces; decodeInto compares
  // this count with the parcel's descriptors alone.
  w.put(static_cast<uint32_t>(frame.fds.size()));
  w.put(frame.code);
  w.put(frame.flags);
  w.put(frame.status);
  w.put(frame.target);
  w.put(frame.count);
  w.put(frame.reply_tag);
  w.put(frame.route_tag);
  if (in_segment) {
    w.put(frame.segment.id);
    // Fills the gap before the 8-byte offset; parseSegmentRef refuses a frame where it is not
    // zero.
    w.put(uint32_t{0});
    w.put(frame.segment.offset);
  }

  w.put(static_cast<uint32_t>(frame.objects.size()));
  for (const ObjectRef& ref : frame.objects) {
    w.put(static_cast<uint8_t>(ref.kind));
    w.put(static_cast<uint8_t>(ref.vintf_stable ? 1 : 0));
    w.put(uint16_t{0});
    w.put(static_cast<uint32_t>(ref.descriptor.size()));
    w.put(ref.id);
    w.putBytes(ref.descriptor);
  }
  w.put(static_cast<uint32_t>(frame.args.size()));
  for (const std::string& arg : frame.args) {
    w.put(static_cast<uint32_t>(arg.size()));
    w.putBytes(arg);
  }
  return STATUS_OK;
}

// Needs only the fixed header, so the declared sizes can be judged before the rest of the frame is
// at hand. `header` is written only on success.
Fault parseHeader(std::span<const uint8_t, kFrameHeaderSize> bytes, const FrameLimits& limits,
                  FrameHeader* header) {
  uint32_t magic = 0;
  uint8_t kind = 0;
  uint8_t version = 0;
  uint16_t frame_flags = 0;
  std::memcpy(&magic, bytes.data(), 4);
  std::memcpy(&kind, bytes.data() + 4, 1);
  std::memcpy(&version, bytes.data() + 5, 1);
  std::memcpy(&frame_flags, bytes.data() + 6, 2);
  if (magic != kMagic || version != kVersion || !knownKind(kind)) return Fault::kMalformedFrame;
  FrameHeader h;
  h.kind = static_cast<FrameKind>(kind);
  h.frame_flags = frame_flags;
  // Unknown bits are refused rather than ignored, and a new segment may not be announced by a
  // frame that does not use one.
  if ((frame_flags & ~(kFrameInSegment | kFrameNewSegment)) != 0 ||
      (frame_flags == kFrameNewSegment)) {
    return Fault::kMalformedFrame;
  }
  std::memcpy(&h.table_size, bytes.data() + 8, 4);
  std::memcpy(&h.data_size, bytes.data() + 12, 4);
  std::memcpy(&h.fd_count, bytes.data() + 16, 4);
  // The smallest table holds the two counts.
  if (h.table_size < 8) return Fault::kMalformedFrame;
  if (h.table_size > limits.max_table || h.data_size > limits.max_data ||
      h.descriptorCount() > limits.max_fds) {
    return Fault::kOversizedFrame;
  }
  // Only a parcel's data may lie in a segment, and never none of it.
  if (h.inSegment() && ((h.kind != FrameKind::kTransaction && h.kind != FrameKind::kReply) ||
                        h.data_size == 0)) {
    return Fault::kMalformedFrame;
  }
  *header = h;
  return Fault::kNone;
}

// `head` is the whole head, header included, and the reference starts right after the header.
// `ref` is written only on success.
Fault parseSegmentRef(std::span<const uint8_t> head, const FrameHeader& header,
                      SegmentRef* ref) {
  if (!header.inSegment() || head.size() < kFrameHeaderSize + kSegmentRefSize) {
    return Fault::kMalformedFrame;
  }
  SegmentRef r;
  uint32_t zero = 0;
  std::memcpy(&r.id, head.data() + kFrameHeaderSize, 4);
  std::memcpy(&zero, head.data() + kFrameHeaderSize + 4, 4);
  std::memcpy(&r.offset, head.data() + kFrameHeaderSize + 8, 8);
  // Id 0 means inline data in a SegmentRef, so it cannot name a segment here.
  if (r.id == 0 || zero != 0) return Fault::kMalformedFrame;
  r.new_segment = (header.frame_flags & kFrameNewSegment) != 0;
  *ref = r;
  return Fault::kNone;
}

namespace {

// decodeFrame() into `f` itself, field by field, rather than into a frame of its own moved
// out at the end: the receiving path decodes every frame, and each move and destruction of a
// whole frame costs as much as decoding a small one. Every field is written, whatever `f`
// held; on a fault, `f` holds part of the frame.
Fault decodeInto(std::span<const uint8_t> head, ByteBuffer& data, std::vector<UniqueFd>& fds,
                 const FrameLimits& limits, Frame& f) {
  // Must come before first<kFrameHeaderSize>(), which is undefined on a shorter span.
  if (head.size() < kFrameHeaderSize) return Fault::kMalformedFrame;
  FrameHeader header;
  if (Fault fault = parseHeader(head.first<kFrameHeaderSize>(), limits, &header);
      fault != Fault::kNone) {
    return fault;
  }
  // Both sizes must match exactly, for data in a segment as well: the caller passes a buffer of
  // the declared size either way.
  if (head.size() != header.headSize() || data.size() != header.data_size) {
    return Fault::kMalformedFrame;
  }
  if (fds.size() != header.fd_count) return Fault::kWrongDescriptorCount;

  f.kind = header.kind;
  // Reset because `f` may hold an earlier frame, and parseSegmentRef runs only when this one uses
  // a segment.
  f.segment = SegmentRef{};
  f.keep_alive.clear();
  size_t table_at = kFrameHeaderSize;
  if (header.inSegment()) {
    if (Fault fault = parseSegmentRef(head, header, &f.segment); fault != Fault::kNone) {
      return fault;
    }
    table_at += kSegmentRefSize;
  }
  std::memcpy(&f.code, head.data() + 20, 4);
  std::memcpy(&f.flags, head.data() + 24, 4);
  std::memcpy(&f.status, head.data() + 28, 4);
  std::memcpy(&f.target, head.data() + 32, 8);
  std::memcpy(&f.count, head.data() + 40, 8);
  std::memcpy(&f.reply_tag, head.data() + 48, 8);
  std::memcpy(&f.route_tag, head.data() + 56, 8);

  Reader r(head.subspan(table_at));
  uint32_t object_count = 0;
  if (!r.get(&object_count)) return Fault::kMalformedFrame;
  // Each entry takes at least 16 bytes, so a count the table cannot hold is refused before
  // anything is reserved for it.
  if (object_count > limits.max_objects) return Fault::kOversizedFrame;
  // With 100 bytes left, a count of 10 would need 160 and is refused. The product is taken in 64
  // bits so that a large count cannot wrap.
  if (uint64_t{object_count} * 16 > r.left()) return Fault::kMalformedFrame;
  // Entries left from an earlier frame stay in place, so the loop must assign every field of each
  // one.
  f.objects.resize(object_count);
  for (ObjectRef& ref : f.objects) {
    uint8_t kind = 0;
    uint8_t vintf = 0;
    uint16_t reserved = 0;
    uint32_t length = 0;
    if (!r.get(&kind) || !r.get(&vintf) || !r.get(&reserved) || !r.get(&length) ||
        !r.get(&ref.id)) {
      return Fault::kMalformedFrame;
    }
    // Checked before the cast below, so `ref.kind` only ever holds a named enumerator.
    if (kind > static_cast<uint8_t>(ObjectRef::Kind::kReceiverExport) || vintf > 1 ||
        reserved != 0) {
      return Fault::kMalformedFrame;
    }
    ref.kind = static_cast<ObjectRef::Kind>(kind);
    ref.vintf_stable = vintf != 0;
    if (length > limits.max_descriptor) return Fault::kOversizedFrame;
    // Only a sender's export announces a descriptor and stability. encodeHead writes these fields
    // as they are, so a sender must leave them at their defaults for the other kinds.
    if (ref.kind != ObjectRef::Kind::kSenderExport && (length != 0 || vintf != 0)) {
      return Fault::kMalformedFrame;
    }
    if (ref.kind == ObjectRef::Kind::kNull && ref.id != 0) return Fault::kMalformedFrame;
    if (!r.getBytes(length, &ref.descriptor)) return Fault::kMalformedFrame;
  }
  uint32_t arg_count = 0;
  if (!r.get(&arg_count)) return Fault::kMalformedFrame;
  if (arg_count > limits.max_args) return Fault::kOversizedFrame;
  if (uint64_t{arg_count} * 4 > r.left()) return Fault::kMalformedFrame;
  f.args.resize(arg_count);
  for (std::string& arg : f.args) {
    uint32_t length = 0;
    if (!r.get(&length)) return Fault::kMalformedFrame;
    if (length > limits.max_arg) return Fault::kOversizedFrame;
    if (!r.getBytes(length, &arg)) return Fault::kMalformedFrame;
  }
  // The table must be used up exactly; bytes after the last argument mean the counts and the size
  // disagree.
  if (r.left() != 0) return Fault::kMalformedFrame;
  // Moved only once the table has parsed, and before checkShape, which looks at the data and
  // descriptors in `f`.
  f.data = std::move(data);
  f.fds = std::move(fds);
  return checkShape(f);
}

}  // namespace

// Takes `data` and `fds` by value, so they are consumed whatever the outcome. After a fault
// `*frame` is a default Frame, not its earlier contents.
Fault decodeFrame(std::span<const uint8_t> head, ByteBuffer data,
                  std::vector<UniqueFd> fds, const FrameLimits& limits, Frame* frame) {
  const Fault fault = decodeInto(head, data, fds, limits, *frame);
  // What was taken over is closed now, as the caller expects, not when it drops the frame.
  if (fault != Fault::kNone) *frame = Frame{};
  return fault;
}

namespace {

Fault checkShape(const Frame& frame) {
  // Descriptors are left out because dumps, shell commands and lane openings carry them without a
  // parcel; each case judges them itself.
  const bool has_parcel = !frame.data.empty() || !frame.objects.empty();
  switch (frame.kind) {
    case FrameKind::kTransaction:
      return frame.args.empty() ? Fault::kNone : Fault::kMalformedFrame;
    case FrameKind::kReply:
      if (!frame.args.empty()) return Fault::kMalformedFrame;
      // A failed reply carries its status alone: no data, objects or descriptors.
      return frame.status == STATUS_OK || (!has_parcel && frame.fds.empty())
                 ? Fault::kNone
                 : Fault::kMalformedFrame;
    case FrameKind::kDump:
    case FrameKind::kShellCommand: {
      // `count` says which of the slots (one for a dump; in, out, err for a shell command)
      // carry a descriptor; the others had none to send.
      const uint64_t slots = frame.kind == FrameKind::kDump ? 1 : 3;
      // Bits beyond the slots are refused: a dump's count may be 0 or 1, a shell command's 0 to 7.
      if (has_parcel || frame.count >= (uint64_t{1} << slots)) return Fault::kMalformedFrame;
      // One descriptor per set bit: a shell command with count 5, binary 101, must bring exactly
      // two.
      return static_cast<size_t>(std::popcount(frame.count)) == frame.fds.size()
                 ? Fault::kNone
                 : Fault::kWrongDescriptorCount;
    }
    case FrameKind::kLaneOpen:
      if (has_parcel || !frame.args.empty()) return Fault::kMalformedFrame;
      return frame.fds.size() == 1 ? Fault::kNone : Fault::kWrongDescriptorCount;
    // These notices speak through the header fields alone. Whether `target` and `count` make sense
    // is not judged here.
    case FrameKind::kRelease:
    case FrameKind::kObjectDied:
    case FrameKind::kSegmentFree:
    case FrameKind::kSegmentDrop:
    case FrameKind::kLaneMoved:
      if (has_parcel || !frame.args.empty()) return Fault::kMalformedFrame;
      return frame.fds.empty() ? Fault::kNone : Fault::kWrongDescriptorCount;
    case FrameKind::kHello:
      // The accepting end's (the root object and its identity), or the connecting end's
      // answer (neither); `count` carries the sender's BINDER_TRANSACTION_LIMIT in both.
      if (!frame.data.empty() || frame.objects.size() != frame.args.size() ||
          frame.objects.size() > 1) {
        return Fault::kMalformedFrame;
      }
      return frame.fds.empty() ? Fault::kNone : Fault::kWrongDescriptorCount;
    case FrameKind::kLookup:
      if (has_parcel || frame.args.size() != 1) return Fault::kMalformedFrame;
      return frame.fds.empty() ? Fault::kNone : Fault::kWrongDescriptorCount;
  }
  // The switch has no default, so a kind without a case ends here and is refused.
  return Fault::kMalformedFrame;
}

}  // namespace

// Returns string literals, never null, so the caller frees nothing and may keep the pointer.
const char* describe(Fault fault) noexcept {
  switch (fault) {
    case Fault::kNone: return "no fault";
    case Fault::kClosed: return "closed by this end";
    case Fault::kPeerGone: return "peer gone";
    case Fault::kIoError: return "i/o error";
    case Fault::kTimedOut: return "peer timed out";
    case Fault::kStalled: return "peer stopped reading";
    case Fault::kMalformedFrame: return "malformed frame";
    case Fault::kOversizedFrame: return "oversized frame";
    case Fault::kWrongDescriptorCount: return "wrong descriptor count";
    case Fault::kTruncatedControl: return "descriptors truncated";
    case Fault::kUnknownObject: return "unknown object id";
    case Fault::kZeroRelease: return "release of zero sends";
    case Fault::kOverRelease: return "release of more sends than made";
    case Fault::kUnexpectedFrame: return "unexpected frame";
    case Fault::kFlooded: return "too many one-way calls waiting";
    case Fault::kBadSegment: return "bad shared segment";
  }
  return "unknown fault";
}

}  // namespace binder_host
