#include "transport/lane.h"

#include <sys/socket.h>

#include <cstring>

#include "transport/frame_codec.h"

namespace binder_host {

bool Lane::carries(const Frame& frame, size_t head_size) {
  const bool two_way_call = frame.kind == FrameKind::kTransaction && frame.isTwoWay();
  return (two_way_call || frame.kind == FrameKind::kReply) && frame.objects.empty() &&
         frame.fds.empty() && frame.data.shared() == nullptr &&
         head_size + frame.data.size() <= kMaxLaneFrameBytes;
}

Fault Lane::send(std::span<const uint8_t> head, std::span<const uint8_t> data) {
  size_t done = 0;
  if (Fault fault = sendFrameBytesNow(socket_.get(), head, data, {}, -1, &done);
      fault != Fault::kNone) {
    return fault;
  }
  // At most one frame waits in a lane at a time, so a socket that cannot take one whole is
  // one the peer does not read.
  return done == head.size() + data.size() ? Fault::kNone : Fault::kStalled;
}

Fault Lane::sendMoved(uint64_t reply_tag) {
  Frame notice;
  notice.kind = FrameKind::kLaneMoved;
  notice.reply_tag = reply_tag;
  std::vector<uint8_t> head;
  if (encodeHead(notice, FrameLimits::process(), &head) != STATUS_OK) return Fault::kIoError;
  return send(head, {});
}

Fault Lane::receive(Wait wait, const FrameLimits& limits, DeadlineTimer::Clock::duration deadline,
                    Frame* frame, bool* got) {
  *got = false;
  for (;;) {
    if (have_ >= kFrameHeaderSize) {
      FrameHeader header;
      if (Fault fault = parseHeader(
              std::span<const uint8_t, kFrameHeaderSize>(rx_.data(), kFrameHeaderSize), limits,
              &header);
          fault != Fault::kNone) {
        return fault;
      }
      // Checked before anything more is read: a lane holds one small frame, never more.
      if (header.inSegment() || header.fd_count != 0) return Fault::kWrongDescriptorCount;
      const size_t size = header.headSize() + size_t{header.data_size};
      if (size > kMaxLaneFrameBytes) return Fault::kOversizedFrame;
      if (have_ >= size) {
        const size_t head_size = header.headSize();
        Fault fault = decodeFrame(std::span<const uint8_t>(rx_.data(), head_size),
                                  ByteBuffer::copyOf({rx_.data() + head_size, header.data_size}),
                                  {}, limits, frame);
        std::memmove(rx_.data(), rx_.data() + size, have_ - size);
        have_ -= size;
        partial_since_ = {};
        if (fault != Fault::kNone) return fault;
        const bool lane_kind = frame->kind == FrameKind::kLaneMoved ||
                               frame->kind == FrameKind::kReply ||
                               (frame->kind == FrameKind::kTransaction && frame->isTwoWay());
        if (!lane_kind || !frame->objects.empty()) return Fault::kUnexpectedFrame;
        *got = true;
        return Fault::kNone;
      }
    }
    Wait how = wait;
    int stall_ms = 0;
    if (have_ > 0) {
      const auto now = DeadlineTimer::Clock::now();
      if (partial_since_ == DeadlineTimer::Clock::time_point{}) partial_since_ = now;
      // The rest of a frame begun: only a thread of our own waits for it, up to the frame's
      // deadline; a pool thread takes what has come and goes.
      how = Wait::kNo;
      if (wait == Wait::kForever) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            partial_since_ + deadline - now);
        if (left.count() <= 0) return Fault::kTimedOut;
        how = Wait::kStall;
        stall_ms = static_cast<int>(left.count());
      }
    }
    Fault fault = Fault::kNone;
    const size_t n =
        receiveBytes(socket_.get(), rx_.data() + have_, rx_.size() - have_, how, stall_ms,
                     &rx_fds_, &fault);
    if (!rx_fds_.empty()) return Fault::kWrongDescriptorCount;
    if (fault != Fault::kNone) return fault;
    if (n == 0) return Fault::kNone;  // nothing more now (kNo)
    have_ += n;
  }
}

void Lane::shutDown() noexcept { ::shutdown(socket_.get(), SHUT_RDWR); }

}  // namespace binder_host
