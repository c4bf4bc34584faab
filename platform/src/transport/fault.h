// Why a link closed. Every fault but kNone closes the link at both ends; all but the first few
// are something only a broken or hostile peer can cause.
#pragma once

#include <cstdint>

namespace binder_host {

enum class Fault : uint8_t {
  kNone = 0,
  kClosed,               // this end closed the link on purpose
  kPeerGone,             // the peer closed the connection or its process exited
  kIoError,              // a system call on the connection failed
  kTimedOut,             // the peer stopped reading, or stopped in the middle of a frame
  kMalformedFrame,       // a field of a frame is out of range or the frame is cut short
  kOversizedFrame,       // a length beyond the limits, refused before anything was allocated
  kWrongDescriptorCount, // the descriptors that came do not match what the frame declares
  kTruncatedControl,     // descriptors were cut off in transit (MSG_CTRUNC)
  kUnknownObject,        // an object id that the receiver never exported or no longer does
  kZeroRelease,          // a release of no sends
  kOverRelease,          // a release of more sends than were made
  kUnexpectedFrame,      // a reply nobody waits for, or a frame of the wrong kind here
  kFlooded,              // more one-way calls waiting to run than any honest peer sends
  kBadSegment,           // a shared segment that is not sealed as agreed, too large, unknown,
                         // or named beyond its size
  kStalled,              // the peer stopped reading: what waited for it passed the bounds
};

const char* describe(Fault fault) noexcept;

}  // namespace binder_host
