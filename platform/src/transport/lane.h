// One calling thread's own socket to the peer, beside its link's main socket, so that the
// replies of many threads of one process do not all come through one reader.
//
// A thread of the connecting end that makes a two-way call while another of its threads
// already waits on the same link opens a lane: a socket pair, whose other end goes to the peer
// in a kLaneOpen frame on the main socket. The peer says kLaneMoved with reply_tag 0 on the
// lane when it takes it, or closes it (too many lanes, too few descriptors). From then on the
// thread's plain two-way calls (no objects, no descriptors, no shared segment, small) go out
// on the lane, the peer reads them there on a pool thread and answers on the lane, and the
// thread waits on the lane itself: the peer's send wakes it with no hand-off.
//
// What must keep its order with other frames never travels on a lane: objects (a release
// notice on the main socket could overtake a frame naming the object), one-way calls (order
// per binder), notices and shared segments. When the answer to a lane call, or a call nested
// in it, is not plain, the peer sends it on the main socket and kLaneMoved with the call's
// reply_tag on the lane: the thread then goes on as any caller on the main socket.
//
// A lane carries one call at a time, so each end buffers at most one frame of a lane, of at
// most kMaxLaneFrameBytes. Reading and writing follow the main socket's rules: the peer sends
// a frame whole within kStallTimeoutMs of its first byte, or is cut off; a write never waits.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>

#include "base/limits.h"
#include "base/unique_fd.h"
#include "runtime/deadline_timer.h"
#include "transport/fault.h"
#include "transport/frame.h"
#include "transport/socket_io.h"

namespace binder_host {

class Lane {
 public:
  explicit Lane(UniqueFd socket) : socket_(std::move(socket)) {}
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  int fd() const { return socket_.get(); }

  // Whether `frame` may travel on a lane: a two-way call or a reply without objects,
  // descriptors or shared data, of at most kMaxLaneFrameBytes in all.
  static bool carries(const Frame& frame, size_t head_size);

  // Writes `head` and `data` whole without waiting; kStalled when the socket cannot take them
  // now (a peer that does not read a lane that holds at most one frame), kPeerGone when the
  // other end has closed.
  [[nodiscard]] Fault send(std::span<const uint8_t> head, std::span<const uint8_t> data);
  // A notice on the lane: kLaneMoved for `reply_tag`.
  [[nodiscard]] Fault sendMoved(uint64_t reply_tag);

  // Reads toward the next frame: waits for its first byte as `wait` says (kForever; kLinger as
  // long as the socket's receive timeout; kNo not at all), then, with kForever only, for the
  // rest up to `deadline` after the frame was first found incomplete. *got says whether *frame
  // is a whole frame now; kPeerGone once the other end has closed. A frame that a lane may not
  // carry is a faulty peer.
  [[nodiscard]] Fault receive(Wait wait, const FrameLimits& limits,
                              DeadlineTimer::Clock::duration deadline, Frame* frame, bool* got);
  // When the frame being read was first found incomplete (the epoch: none is).
  DeadlineTimer::Clock::time_point partialSince() const { return partial_since_; }

  // Wakes a thread blocked in receive() or send() for good: the link has failed.
  void shutDown() noexcept;

 private:
  const UniqueFd socket_;
  std::array<uint8_t, kMaxLaneFrameBytes> rx_{};
  size_t have_ = 0;
  std::deque<UniqueFd> rx_fds_;  // never kept: any descriptor on a lane is a fault
  DeadlineTimer::Clock::time_point partial_since_{};
};

}  // namespace binder_host
